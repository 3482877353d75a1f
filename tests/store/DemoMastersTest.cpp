// The demo masters: every instrument the feed simulator drives resolves to
// its scrip number through the server's own lookups, the token ranges hold,
// and independent readers read the files as we do.
#include <gtest/gtest.h>

#include <climits>
#include <set>

#include "store/CashScrips.h"
#include "store/DemoMasters.h"
#include "store/MasterTesting.h"
#include "store/ExchTokenList.h"
#include "store/FOMasters.h"
#include "store/MCXMaster2.h"
#include "support/UtilsDir.h"
#include "testing/ReaderTools.h"
#include "testing/TempDir.h"

namespace {

const demo::TRange* RangeOf(const demo::TInstrument& in, bool option) {
  switch (in.exch) {
    case 'N': return &demo::kNseCash;
    case 'B': return &demo::kBseCash;
    case 'F': return option ? &demo::kNseOptions : &demo::kNseFutures;
    case 'U': return &demo::kNseCurrency;
    case 'M': return &demo::kMcx;
    case 'X': return &demo::kNcdex;
  }
  return nullptr;
}

// A field as dbf_dump prints it.
std::string DumpText(const TCbField& f) {
  const std::string raw = f.Bytes();
  switch (f.Type()) {
    case 'I': return std::to_string(static_cast<uint32_t>(f.AsInt()));
    case 'F': return Num(std::strtod(raw.c_str(), nullptr));
    case 'L': return raw == "T" ? "1" : raw == "F" ? "0" : "";
    case 'T': {
      const auto* p = reinterpret_cast<const uint8_t*>(raw.data());
      const int32_t jd = static_cast<int32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
      const int32_t ms = static_cast<int32_t>(p[4] | p[5] << 8 | p[6] << 16 | static_cast<uint32_t>(p[7]) << 24);
      return Num((jd - 2440588.0) * 86400 + ms / 1000.0);
    }
    default: return RStrip(raw, " \t\n\r\f\v");
  }
}

// A key as index_dump prints it: character keys without trailing blanks,
// integer keys below zero as the complement of their bytes.
std::string IndexText(TCbTable& t, const TCdxTag& tag) {
  if (tag.KeyType() != TKeyType::Integer) return RStrip(t.CurrentKey(), " ");
  const std::string k = t.CurrentKey();
  uint32_t u = 0;
  for (char c : k) u = u << 8 | static_cast<uint8_t>(c);
  const int32_t v = static_cast<int32_t>(u ^ 0x80000000u);
  return v >= 0 ? std::to_string(v) : std::to_string(~u);
}

}  // namespace

class DemoMasters : public ::testing::Test {
 protected:
  void SetUp() override {
    set = demo::BuildMasterSet(EncodeDateTime(2024, 5, 17, 9, 0));
    std::string error;
    ASSERT_TRUE(demo::WriteMasterSet(set, TMasterTable::kMastersDir, &error)) << error;
  }
  TempDataRoot root;
  demo::TMasterSet set;
};

TEST_F(DemoMasters, EveryInstrumentResolvesThroughTheServersLookups) {
  OpenedMasters m;
  ASSERT_TRUE(m.Open());
  EXPECT_EQ(m.ncdex_records, demo::kNcdex.count);
  auto& [log, cash, fut, opt, mcx, ncdex, ncdex_records] = m;

  std::map<const demo::TRange*, int32_t> seen;
  std::set<int32_t> scrips;
  for (const demo::TInstrument& in : set.instruments) {
    SCOPED_TRACE(std::string(1, in.exch) + " " + std::to_string(in.token) + " " + in.symbol);
    int32_t scrip = 0;
    bool option = false;
    switch (in.exch) {
      case 'N': {
        TCashScrip s;
        EXPECT_TRUE(cash.FindByToken(in.token, s));
        EXPECT_EQ(s.Exch, "NSE");
        scrip = s.ScripNo;
        break;
      }
      case 'B': {
        int32_t token = 0;
        scrip = cash.FindBySymbol("BSE", std::to_string(in.token), token);
        EXPECT_EQ(token, in.token);
        break;
      }
      case 'F':
      case 'U': {
        scrip = FOScripForToken(fut, opt, in.token, in.exch == 'U' ? TNseSegment::kCurrency : TNseSegment::kFO);
        EXPECT_EQ(FOMarketLot(fut, opt, scrip), in.market_lot);
        TOptScrip o;
        option = in.exch == 'F' && opt.FindByToken(in.token, o);
        break;
      }
      case 'M': {
        const TMCXMasterRecord r = mcx.FindToken(in.token);
        EXPECT_EQ(r.QtyFactor, in.qty_factor);
        EXPECT_GT(r.QtyFactor, 0);
        scrip = r.ScripNo;
        break;
      }
      case 'X': scrip = ncdex.FindScrip(in.token); break;
    }
    EXPECT_EQ(scrip, in.scrip_no);
    EXPECT_GT(in.base_price, 0);
    // The documented ranges: the i-th instrument of a range has its i-th token and scrip number.
    const demo::TRange* range = RangeOf(in, option);
    ASSERT_NE(range, nullptr);
    const int32_t i = seen[range]++;
    EXPECT_EQ(in.token, range->Token(i));
    EXPECT_EQ(in.scrip_no, range->Scrip(i));
    EXPECT_TRUE(scrips.insert(in.scrip_no).second) << "scrip number used twice";
  }
  for (const demo::TRange* r : {&demo::kNseCash, &demo::kBseCash, &demo::kNseFutures, &demo::kNseOptions,
                                &demo::kNseCurrency, &demo::kMcx, &demo::kNcdex})
    EXPECT_EQ(seen[r], r->count);
  for (const auto& index : demo::kNseIndices) EXPECT_EQ(scrips.count(index.scrip_no), 0u) << index.name;
  EXPECT_EQ(cash.RecordCount(), 2 * demo::kCompanies);
}

// A token outside its feed's token field could never be ticked: the NSE cash
// and NCDEX records carry 16-bit tokens, the other feeds 32-bit ones.
TEST_F(DemoMasters, EveryTokenFitsItsFeedsTokenField) {
  const struct {
    char exch;
    int64_t max_token;
  } cases[] = {{'N', 65535}, {'B', INT32_MAX}, {'F', INT32_MAX}, {'U', INT32_MAX}, {'M', INT32_MAX}, {'X', 65535}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.exch));
    int seen = 0;
    for (const demo::TInstrument& in : set.instruments) {
      if (in.exch != c.exch) continue;
      ++seen;
      EXPECT_GT(in.token, 0) << in.symbol;
      EXPECT_LE(in.token, c.max_token) << in.symbol;
    }
    EXPECT_GT(seen, 0);
  }
}

TEST_F(DemoMasters, ExpiriesAreTheLastThursdays) {
  const struct {
    TDateTime today;
    std::vector<TDateTime> want;
  } cases[] = {
      {EncodeDateTime(2024, 5, 17),
       {EncodeDateTime(2024, 5, 30), EncodeDateTime(2024, 6, 27), EncodeDateTime(2024, 7, 25)}},
      {EncodeDateTime(2024, 5, 30, 15, 0),
       {EncodeDateTime(2024, 5, 30), EncodeDateTime(2024, 6, 27), EncodeDateTime(2024, 7, 25)}},
      {EncodeDateTime(2024, 5, 31),
       {EncodeDateTime(2024, 6, 27), EncodeDateTime(2024, 7, 25), EncodeDateTime(2024, 8, 29)}},
      {EncodeDateTime(2024, 12, 27),
       {EncodeDateTime(2025, 1, 30), EncodeDateTime(2025, 2, 27), EncodeDateTime(2025, 3, 27)}},
  };
  for (const auto& c : cases) {
    const demo::TMasterSet s = demo::BuildMasterSet(c.today);
    for (int e = 0; e < demo::kExpiries; ++e) {
      EXPECT_EQ(s.futures[static_cast<size_t>(e)].Expiry, c.want[static_cast<size_t>(e)]) << FormatDateTime("yyyy-mm-dd", c.today);
      EXPECT_EQ(s.mcx[static_cast<size_t>(e)].Expiry, c.want[static_cast<size_t>(e)]);
    }
    EXPECT_EQ(s.options.front().Expiry, c.want[0]);
  }
}

// Each demo table, record by record through dbf_dump and tag by tag through
// index_dump, reads as it reads through our engine.
TEST_F(DemoMasters, IndependentReadersAgree) {
  ASSERT_TRUE(ProgramsPresent({"dbf_dump", "index_dump"})) << "run scripts/install-deps.sh";
  const struct {
    const char* name;
    std::vector<TTagDef> tags;
  } tables[] = {{"Cash", TCashScripsTable::TagDefs()},
                {"FUTURE", TFutScripsTable::TagDefs()},
                {"OPTION", TOptScripsTable::TagDefs()},
                {"MCXMASTERV4", TMCXMaster2Table::TagDefs()}};
  const std::string fs = "\x1f<|F|>\x1f", rs = "\x1e<|R|>\x1e";
  for (const auto& table : tables) {
    SCOPED_TRACE(table.name);
    const std::string dbf = MapPath(std::string(TMasterTable::kMastersDir) + table.name + ".dbf");
    const std::string cdx = MapPath(std::string(TMasterTable::kMastersDir) + table.name + ".cdx");
    std::string error;
    auto t = TCbTable::Open(dbf, TAccessMode::Shared, true, &error);
    ASSERT_TRUE(t) << error;
    ASSERT_TRUE(t->OpenIndex(cdx, nullptr, &error)) << error;
    ASSERT_GT(t->RecordCount(), 0u);

    std::string want_dump;
    for (bool ok = t->Top(); ok; ok = t->Skip(1)) {
      for (size_t i = 0; i < t->FieldCount(); ++i) want_dump += (i ? fs : "") + DumpText(t->FieldAt(i));
      want_dump += rs;
    }
    EXPECT_EQ(RunProgram({"dbf_dump", "--fs", fs, "--rs", rs, dbf}), want_dump);

    for (const TTagDef& def : table.tags) {
      TCdxTag* tag = t->Tag(def.name);
      ASSERT_NE(tag, nullptr) << def.name;
      ASSERT_TRUE(t->SelectTag(def.name));
      std::string want;
      uint32_t walked = 0;
      for (bool ok = t->Top(); ok; ok = t->Skip(1), ++walked)
        want += IndexText(*t, *tag) + " " + std::to_string(t->RecNo()) + "\n";
      EXPECT_EQ(walked, t->RecordCount()) << def.name;
      const char* type = tag->KeyType() == TKeyType::Character ? "-type=char" : "-type=num";
      EXPECT_EQ(RunProgram({"index_dump", type, cdx, tag->Name()}), want) << def.name;
    }
  }
}
