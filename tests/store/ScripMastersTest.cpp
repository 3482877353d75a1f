// The scrip masters as the tick builders open and read them: stored forms,
// lookups, and the opening sequence that rebuilds each index at start.
#include <gtest/gtest.h>
#include <unistd.h>

#include "store/CashScrips.h"
#include "store/FOMasters.h"
#include "store/MCXMaster2.h"
#include "store/MasterTesting.h"
#include "store/MasterWriter.h"
#include "store/ScripForms.h"
#include "support/UtilsDir.h"
#include "testing/TempDir.h"

namespace {

const std::string kMasters = TMasterTable::kMastersDir;

std::string Real(const std::string& file) { return MapPath(kMasters + file); }
bool Exists(const std::string& file) { return ::access(Real(file).c_str(), F_OK) == 0; }

TCashScrip Cash(int32_t scrip, const char* exch, const char* symbol, int32_t token) {
  TCashScrip s;
  s.ScripNo = scrip;
  s.Exch = exch;
  s.Series = "EQ";
  s.Symbol = symbol;
  s.ShortName = std::string(symbol) + " LTD";
  s.CompanyNo = scrip / 10;
  s.Token = token;
  s.FlagFO = scrip % 2 == 0;
  s.Active = true;
  return s;
}

TFutScrip Fut(int32_t scrip, int32_t token, int32_t lot, int32_t expiry_day, bool active = true) {
  TFutScrip f;
  f.ScripNo = scrip;
  f.Exch = "NSE";
  f.Series = "FUTSTK";
  f.Symbol = "ACC";
  f.Expiry = ExpiryFromDayNumber(expiry_day);
  f.MarketLot = lot;
  f.BaseScrip = 22;
  f.ContId = scrip + 1;
  f.Token = token;
  f.Active = active;
  return f;
}

TFutScrip Currency(int32_t scrip, int32_t token) {
  TFutScrip f = Fut(scrip, token, 1000, 36000);
  f.Series = "FUTCUR";
  f.Symbol = "USDINR";
  return f;
}

TOptScrip Opt(int32_t scrip, int32_t token, int32_t lot, float strike, const char* type) {
  TOptScrip o;
  o.ScripNo = scrip;
  o.Exch = "NSE";
  o.Series = "OPTIDX";
  o.Symbol = "NIFTY";
  o.OptType = type;
  o.StrikePrice = strike;
  o.Expiry = EncodeDateTime(2024, 5, 30);
  o.MarketLot = lot;
  o.Step = 50;
  o.BaseScrip = 8699;
  o.Token = token;
  o.Active = true;
  return o;
}


bool LogHas(const TFrameMemo& log, const std::string& text) {
  for (const auto& l : log.Lines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace

class Masters : public ::testing::Test {
 protected:
  void SetUp() override {
    TTableBase::InitEngine();
    CheckOrMakeFullPath(kMasters);
  }
  template <typename Rec>
  void Write(const std::string& name, const std::vector<TFieldDef>& fields, const std::vector<TTagDef>& tags,
             const std::vector<Rec>& records, void (*append)(TCbTable&, const Rec&)) {
    std::string error;
    ASSERT_TRUE(WriteMasterTable(kMasters, name, fields, tags,
                                 [&](TCbTable& t) {
                                   for (const Rec& r : records) append(t, r);
                                 },
                                 &error))
        << error;
  }
  void WriteCash(const std::vector<TCashScrip>& records) {
    Write("Cash", TCashScripsTable::FieldDefs(), TCashScripsTable::TagDefs(), records, AppendCashScrip);
  }

  TempDataRoot root;
  OperatorMessages messages;
  TFrameMemo log;
};

TEST_F(Masters, CashTokensAreFoundInTheirReversedForm) {
  WriteCash({Cash(101, "NSE", "ACC", 22), Cash(102, "NSE", "RELIANCE", 2885), Cash(103, "NSE", "BIGTOKEN", 0x12345678),
             Cash(104, "BSE", "500010", 0), Cash(105, "BSE", "HDFC", 0), Cash(106, "BSE", "500325", 777)});
  TCashScripsTable cash;
  ASSERT_TRUE(OpenCashMaster(cash, &log));
  EXPECT_TRUE(LogHas(log, "\\zelvane\\masters\\Cash.dbf 6"));

  // The stored form: the token's bytes reversed, the symbol's bytes complemented.
  ASSERT_TRUE(cash.Data()->Go(2));
  EXPECT_EQ(cash.Data()->Field("INSTID")->AsInt(), static_cast<int32_t>(0x450B0000));
  EXPECT_EQ(cash.Data()->Field("SYMBOL")->Bytes(), InvertText("RELIANCE") + "  ");

  const struct {
    int32_t token;
    bool found;
    int32_t scrip;
    const char* symbol;
  } cases[] = {
      {22, true, 101, "ACC"},   {2885, true, 102, "RELIANCE"}, {0x12345678, true, 103, "BIGTOKEN"},
      {777, true, 106, "500325"},  // a BSE record with a token keeps it
      {0x450B0000, false, 0, ""},  // the stored number itself is not a token
      {23, false, 0, ""},
  };
  for (const auto& c : cases) {
    TCashScrip s;
    EXPECT_EQ(cash.FindByToken(c.token, s), c.found) << c.token;
    EXPECT_EQ(s.ScripNo, c.scrip);
    EXPECT_EQ(s.Token, c.token);
    EXPECT_EQ(s.Symbol, c.symbol);
  }
  TCashScrip s;
  ASSERT_TRUE(cash.FindByToken(2885, s));
  EXPECT_EQ(s.Exch, "NSE");
  EXPECT_EQ(s.Series, "EQ");
  EXPECT_EQ(s.ShortName, "RELIANCE LTD");
  EXPECT_EQ(s.CompanyNo, 10);
  EXPECT_TRUE(s.FlagFO);
  EXPECT_TRUE(s.Active);
}

TEST_F(Masters, FindBySymbolTakesTheExchangeAsGivenAndUpperCasesTheSymbol) {
  WriteCash({Cash(101, "NSE", "ACC", 22), Cash(104, "BSE", "500010", 0), Cash(105, "BSE", "HDFC", 0),
             Cash(106, "BSE", "500325", 777)});
  TCashScripsTable cash;
  ASSERT_TRUE(OpenCashMaster(cash, &log));
  const struct {
    const char* exch;
    const char* symbol;
    int32_t scrip, token;
  } cases[] = {
      {"BSE", "500010", 104, 500010},  // token 0 stored: read from the symbol
      {"BSE", " 500010 ", 104, 500010},
      {"bse", "500010", 0, 0},         // the exchange is not upper-cased
      {"NSE", "acc", 101, 22},         // the symbol is
      {"BSE", "HDFC", 105, 0},         // token 0 and a symbol that is no number
      {"BSE", "500325", 106, 777},
      {"BSE", "50001", 0, 0},
      {"NSE", "500010", 0, 0},
  };
  for (const auto& c : cases) {
    int32_t token = -1;
    EXPECT_EQ(cash.FindBySymbol(c.exch, c.symbol, token), c.scrip) << c.exch << " " << c.symbol;
    EXPECT_EQ(token, c.token) << c.exch << " " << c.symbol;
  }
  // Looking up by symbol leaves the token lookups working: each selects its tag.
  TCashScrip s;
  EXPECT_TRUE(cash.FindByToken(22, s));
}

TEST_F(Masters, FuturesAndOptionsByTokenAndScripNumber) {
  Write("FUTURE", TFutScripsTable::FieldDefs(), TFutScripsTable::TagDefs(),
        std::vector<TFutScrip>{Fut(201, 35001, 250, 36000), Fut(202, 35002, 100000, 0, false),
                               Currency(401, 35001), Currency(402, 40001)},
        AppendFutScrip);
  Write("OPTION", TOptScripsTable::FieldDefs(), TOptScripsTable::TagDefs(),
        std::vector<TOptScrip>{Opt(301, 40001, 25, 22450.5f, "CE"), Opt(302, 40002, 15, 22500, "PE")},
        AppendOptScrip);
  TFutScripsTable fut;
  TOptScripsTable opt;
  OpenFOMasters(fut, opt, &log);
  ASSERT_TRUE(fut.IsOpen() && opt.IsOpen());

  // The currency segment's tokens may equal F&O ones: each is looked for
  // among its own segment's rows only.
  constexpr TNseSegment kFO = TNseSegment::kFO, kCur = TNseSegment::kCurrency;
  const struct {
    int32_t token;
    TNseSegment segment;
    int32_t scrip;
  } tokens[] = {{35001, kFO, 201},  {35002, kFO, 202},  {40001, kFO, 301},  {40002, kFO, 302},
                {40003, kFO, 0},    {0, kFO, 0},        {35001, kCur, 401}, {40001, kCur, 402},
                {35002, kCur, 0},   {40002, kCur, 0}};
  for (const auto& c : tokens)
    EXPECT_EQ(FOScripForToken(fut, opt, c.token, c.segment), c.scrip) << c.token << (c.segment == kCur ? " currency" : "");

  const struct {
    int32_t scrip, lot;
  } lots[] = {{201, 250}, {202, 100000}, {301, 25}, {302, 15}, {999, 1}};
  for (const auto& c : lots) EXPECT_EQ(FOMarketLot(fut, opt, c.scrip), c.lot) << c.scrip;

  TFutScrip f;
  ASSERT_TRUE(fut.FindByScripNo(202, f));
  EXPECT_EQ(f.Expiry, EncodeDateTime(1925, 1, 1));  // day number 0
  EXPECT_FALSE(f.Active);
  EXPECT_EQ(f.Symbol, "ACC");
  EXPECT_EQ(f.ContId, 203);
  ASSERT_TRUE(fut.FindByToken(35001, f));
  EXPECT_EQ(f.Expiry, EncodeDateTime(1925, 1, 1) + 36000);
  EXPECT_TRUE(f.Active);
  EXPECT_EQ(f.Series, "FUTSTK");
  EXPECT_FALSE(fut.FindByScripNo(999, f));
  EXPECT_EQ(f.ScripNo, 999);
  EXPECT_EQ(f.Token, 0);

  TOptScrip o;
  ASSERT_TRUE(opt.FindByToken(40001, o));
  EXPECT_EQ(o.OptType, "CE");
  EXPECT_FLOAT_EQ(o.StrikePrice, 22450.5f);
  EXPECT_EQ(o.Expiry, EncodeDateTime(2024, 5, 30));
  EXPECT_EQ(o.Step, 50);
  EXPECT_EQ(o.BaseScrip, 8699);
  EXPECT_FALSE(opt.FindByToken(35001, o));
  EXPECT_EQ(o.Token, 35001);
  EXPECT_EQ(o.ScripNo, 0);
}

TEST_F(Masters, McxContractsByToken) {
  TMCXMasterRecord gold{220001, "GOLD", EncodeDateTime(2024, 6, 5), 2500001, "GOLD", 1, 100};
  TMCXMasterRecord mini{220002, "CRUDEOILMINI", EncodeDateTime(2024, 6, 19), 2500002, "CRUDEOIL", 2, 0};
  Write("MCXMASTERV4", TMCXMaster2Table::FieldDefs(), TMCXMaster2Table::TagDefs(),
        std::vector<TMCXMasterRecord>{mini, gold}, AppendMCXContract);
  TMCXMaster2Table mcx;
  ASSERT_TRUE(OpenMCXMaster(mcx, &log));
  EXPECT_EQ(mcx.Data()->Field("TokenNo")->AsInt(), 220001);  // the first record in token order

  TMCXMasterRecord r = mcx.FindToken(220001);
  EXPECT_EQ(r.ScripNo, 2500001);
  EXPECT_EQ(r.QtyFactor, 100);
  EXPECT_EQ(r.Expiry, EncodeDateTime(2024, 6, 5));
  r = mcx.FindToken(220002);
  EXPECT_EQ(r.Symbol, "CRUDEOILMI");  // the first 10 characters
  EXPECT_EQ(r.Asset, "CRUDEOIL");
  EXPECT_EQ(r.QtyFactor, 0);
  r = mcx.FindToken(220003);
  EXPECT_EQ(r.ScripNo, 0);
  EXPECT_EQ(r.QtyFactor, 0);
  EXPECT_EQ(r.Expiry, 1);
}

// The index is deleted and built anew at every start, whatever state it was in.
TEST_F(Masters, DamagedOrMissingIndexIsRebuiltAtStart) {
  WriteCash({Cash(101, "NSE", "ACC", 22), Cash(102, "NSE", "RELIANCE", 2885)});
  const std::vector<std::function<void()>> damage = {
      [] { ::unlink(Real("Cash.cdx").c_str()); },
      [] { WriteFileText(Real("Cash.cdx"), std::string(1536, '\xA5')); },
      [] { WriteFileText(Real("Cash.cdx"), ""); },
  };
  for (const auto& d : damage) {
    d();
    TCashScripsTable cash;
    ASSERT_TRUE(OpenCashMaster(cash, &log));
    TCashScrip s;
    EXPECT_TRUE(cash.FindByToken(2885, s));
    EXPECT_EQ(s.ScripNo, 102);
  }
}

// A master that is missing or not a table never stops the start: the table
// stays closed, nothing is created, and every token is missing.
TEST_F(Masters, MissingOrDamagedMastersStayClosed) {
  const std::vector<std::pair<std::string, std::string>> states = {
      {"missing", ""}, {"garbage", std::string(700, '\x30')}, {"empty", "-"}, {"short header", "\x30\x7c\x05"}};
  for (const auto& [what, bytes] : states) {
    SCOPED_TRACE(what);
    for (const char* f : {"Cash.dbf", "FUTURE.dbf", "OPTION.dbf", "MCXMASTERV4.dbf"}) {
      ::unlink(Real(f).c_str());
      if (!bytes.empty()) WriteFileText(Real(f), bytes == "-" ? "" : bytes);
    }
    messages.lines.clear();
    TCashScripsTable cash;
    TFutScripsTable fut;
    TOptScripsTable opt;
    TMCXMaster2Table mcx;
    EXPECT_FALSE(OpenCashMaster(cash, &log));
    OpenFOMasters(fut, opt, &log);
    EXPECT_FALSE(OpenMCXMaster(mcx, &log));
    EXPECT_FALSE(cash.IsOpen() || fut.IsOpen() || opt.IsOpen() || mcx.IsOpen());
    EXPECT_EQ(messages.lines.size(), 4u);
    EXPECT_TRUE(LogHas(log, "\\zelvane\\masters\\Cash.dbf 0"));
    EXPECT_EQ(Exists("Cash.dbf"), !bytes.empty());

    TCashScrip s;
    int32_t token;
    EXPECT_FALSE(cash.FindByToken(22, s));
    EXPECT_EQ(cash.FindBySymbol("BSE", "500010", token), 0);
    EXPECT_EQ(FOScripForToken(fut, opt, 35001, TNseSegment::kFO), 0);
    EXPECT_EQ(FOMarketLot(fut, opt, 201), 1);
    EXPECT_EQ(mcx.FindToken(220001).ScripNo, 0);
  }
  EXPECT_TRUE(LogHas(log, "master file missing"));
  EXPECT_TRUE(LogHas(log, "cannot be opened"));
}

// A table of other columns under a master's name, or one cut short.
TEST_F(Masters, ForeignOrTruncatedMasters) {
  std::string error;
  ASSERT_TRUE(WriteMasterTable(kMasters, "Cash", {{"SCRIPNO", 'I', 4}, {"EXCH", 'C', 3}}, {{"SCRIPNO", "SCRIPNO"}},
                               [](TCbTable&) {}, &error));
  TCashScripsTable foreign;
  EXPECT_FALSE(OpenCashMaster(foreign, &log));
  EXPECT_TRUE(LogHas(log, "unknown field: SYMBOL"));
  EXPECT_TRUE(LogHas(log, "Cash: master file cannot be opened"));
  TCashScrip s;
  EXPECT_FALSE(foreign.FindByToken(22, s));

  std::vector<TCashScrip> records;
  for (int i = 0; i < 40; ++i) records.push_back(Cash(100 + i, "NSE", ("S" + std::to_string(i)).c_str(), 1000 + i));
  WriteCash(records);
  const std::string dbf = ReadFileText(Real("Cash.dbf"));
  WriteFileText(Real("Cash.dbf"), dbf.substr(0, dbf.size() / 2));
  TCashScripsTable cut;
  ASSERT_TRUE(OpenCashMaster(cut, &log));
  const int kept = cut.RecordCount();
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, 40);
  EXPECT_TRUE(cut.FindByToken(1000 + kept - 1, s));
  EXPECT_FALSE(cut.FindByToken(1000 + kept, s));
}

TEST(ScripForms, StoredFormsRoundTrip) {
  EXPECT_EQ(InvertText(InvertText("M&M-X 1")), "M&M-X 1");
  EXPECT_EQ(static_cast<unsigned char>(InvertText("A")[0]), 255 - 'A');
  EXPECT_EQ(SymbolKey("  acc "), InvertText("ACC"));
  for (int32_t t : {0, 1, 22, 2885, 500010, -1, INT32_MAX, INT32_MIN}) EXPECT_EQ(ReverseToken(ReverseToken(t)), t);
  EXPECT_EQ(ReverseToken(0x01020304), 0x04030201);
  EXPECT_EQ(ExpiryFromDayNumber(0), EncodeDateTime(1925, 1, 1));
  EXPECT_EQ(DayNumberFromExpiry(EncodeDateTime(2024, 5, 30, 15, 30)), EncodeDateTime(2024, 5, 30) - 9133);
  const struct {
    const char* text;
    int32_t value;
  } numbers[] = {{"500010", 500010}, {"", 0}, {"12AB", 0}, {"HDFC", 0}, {"-5", -5}, {"99999999999", 0}};
  for (const auto& n : numbers) EXPECT_EQ(DecimalOrZero(n.text), n.value) << n.text;
}
