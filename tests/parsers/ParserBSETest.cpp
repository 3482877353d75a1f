// The BSE parser on hand-built messages of every code, in both layouts, and
// on the damaged and odd blocks a feed delivers.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>

#include "parsers/BseFixtures.h"
#include "parsers/ParserIML.h"
#include "parsers/UsableText.h"
#include "store/TickTesting.h"
#include "support/UtilsDir.h"
#include "testing/TempDir.h"

namespace {

// Every block is fed at this moment unless a test passes another. The tests expect it in tick,
// picture and index times, as 09:15:00 in flow and file lines, and as 240517 in the dump file
// names.
const TDateTime kReceived = EncodeDateTime(2024, 5, 17, 9, 15, 0);

std::string TickLine(const Tick2& t) {
  const std::string head = fmt::format("{}{} {} ", t.Exchange, t.Kind, t.ScripNo());
  // For a trade tick the price is the float at 11, and the integers at 15 and 19 print as q and v.
  // A 1901 record with last 12025 and qty 40 gives "@120.25 q0 v40 T".
  if (t.Kind == 'T')
    return head + fmt::format("@{:.2f} q{} v{} {}", t.GetF32(11), t.GetI32(15), t.GetI32(19), char(t.GetU8(23)));
  // Any other kind prints the bid and offer floats, two 16-bit quantities, and the byte at 23 as a
  // number, e.g. "b120.00 o120.50 bq100 oq250 0".
  return head + fmt::format("b{:.2f} o{:.2f} bq{} oq{} {}", t.GetF32(11), t.GetF32(15), t.GetU16(19), t.GetU16(21),
                            t.GetU8(23));
}

std::string IndexLine(const TIMLUsableIndex& x) {
  return fmt::format("IDX {} {} pc{:.2f} op{:.2f} hi{:.2f} lo{:.2f} v{:.2f}", x.Exchange, x.ScripNo, x.PrevClose,
                     x.Open, x.High, x.Low, x.Value);
}

// Each test gets one parser with its callbacks captured. Events keeps every tick, picture and
// index as one line in arrival order, so a case can compare the whole sequence at once.
struct BseRun {
  TempDataRoot root;
  FrozenClock clock{kReceived};
  TFormParserBSE p;
  std::vector<std::string> events;
  std::vector<Tick2> ticks;
  std::vector<TIMLUsableMarketPicture> pictures;
  std::vector<TDateTime> clock_sets;

  explicit BseRun(bool nfcast = false) {
    // use_nfcast picks which layout's codes are known, 2007 and 2011/2012 against 1906 and
    // 1947/1948, as the first test shows.
    p.use_nfcast = nfcast;
    p.flow_show = true;
    p.Init();
    p.OnTick.Set([this](const Tick2& t) {
      ticks.push_back(t);
      events.push_back(TickLine(t));
    });
    p.OnMarketPicture.Set([this](const TIMLUsableMarketPicture& m) {
      pictures.push_back(m);
      events.push_back(PictureLine(m, false));
    });
    p.OnIndex.Set([this](const TIMLUsableIndex& x) {
      // Every index callback fails the test unless its time is kReceived. A test that feeds a
      // later time must replace this handler first.
      EXPECT_EQ(x.Time, kReceived);
      events.push_back(IndexLine(x));
    });
    // The hook records the requested time and reports success instead of setting the machine
    // clock. The time test swaps it for one that refuses.
    p.set_clock = [this](TDateTime t, std::string*) {
      clock_sets.push_back(t);
      return true;
    };
  }
  void Feed(const std::vector<uint8_t>& block, TDateTime at = kReceived) {
    // The whole block goes in at once under source "UDP" and 1, with its size narrowed to int32.
    p.ProcessBlock("UDP", 1, at, block.data(), static_cast<int32_t>(block.size()));
  }
  bool Flow(const std::string& text) {
    // Flow matches a substring of any flow line, so a test names only the part it checks.
    for (const std::string& line : p.FlowView().Lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  // FileOf resolves the dump's file name field through MapPath and reads that file as text.
  std::string FileOf(TFrameDumpFile& f) { return ReadFileText(MapPath(f.FileNameField())); }
};

struct CodeCase {
  const char* name;
  bool nfcast;
  std::vector<uint8_t> block;
  std::vector<std::string> events;
};

bse::Picture FullPicture() {
  bse::Picture p;
  p.code = 500112;
  p.open = 41000;
  p.close = 40550;
  p.high = 41890;
  p.low = 40100;
  p.trades = 321;
  p.qty = 98765;
  p.turnover = 407;
  p.unit = 'L';
  p.carried = 55;
  p.last = 41275;
  p.buy = 1200;
  p.sell = 3400;
  p.flag = 'A';
  p.lower = 36500;
  p.upper = 44600;
  p.avg = 41010;
  for (int l = 0; l < 5; ++l) p.depth[l] = {41270 - 5 * l, 100 + l, 41280 + 5 * l, 200 + l};
  return p;
}

// Prices print in hundredths, so close 40550 gives pc405.50. Turnover 407 in unit 'L' prints
// 4070000000, which is 407 × 10,000,000. Flag 'A' prints as its code, 65.
const char* kFullPicture =
    "M0B 500112 pc405.50 op410.00 hi418.90 lo401.00 lr412.75 cq55 tq98765 to4070000000 n321 av410.10 tb1200 ts3400 "
    "ll365.00 ul446.00 f65 1:100@412.70/200@412.80 2:101@412.65/201@412.85 3:102@412.60/202@412.90 "
    "4:103@412.55/203@412.95 5:104@412.50/204@413.00";

}  // namespace

TEST(ParserBSE, DecodesEveryCodeOfEachLayout) {
  // Index codes map to scrip numbers as the expected lines show: 1 to 13456, 10 to 13467, 11 to
  // 13466, 22 to 8500 and 21 to 38739. pc is the close field and v the value, so a close of
  // 7385050 prints 73850.50.
  const CodeCase cases[] = {
      {"1901 trades",
       false,
       bse::Trades({{500001, 12000, 100, 12050, 250, 12025, 40}, {500002, 999, 70000, 1001, 5, 1000, 0}}),
       {"BT 500001 @120.25 q0 v40 T", "B1 500001 b120.00 o120.50 bq100 oq250 0"}},
      {"1901 trades, NFCast", true, bse::Trades({{500003, 5, 1, 6, 2, 7, 3}}),
       {"BT 500003 @0.07 q0 v3 T", "B1 500003 b0.05 o0.06 bq1 oq2 0"}},
      {"1906 market picture", false, bse::Pictures({FullPicture()}, false), {kFullPicture}},
      {"2007 market picture, NFCast", true, bse::Pictures({FullPicture()}, true), {kFullPicture}},
      {"1906 negative high and low become 0",
       false,
       bse::Pictures({[] {
                        // A default picture with a negative high and low prints both as 0, and its
                        // blank flag prints as 32.
                        bse::Picture p;
                        p.high = -5;
                        p.low = -7;
                        return p;
                      }()},
                     false),
       {"M0B 500001 pc0.00 op0.00 hi0.00 lo0.00 lr0.00 cq0 tq0 to0 n0 av0.00 tb0 ts0 ll0.00 ul0.00 f32"}},
      {"1947 index summary",
       false,
       bse::Summaries(1947, {{1, 7410000, 7380000, 7390000, 7385050, 7401234}, {10, 100, 50, 60, 70, 80}}, false),
       {"IDX B 13456 pc73850.50 op73900.00 hi74100.00 lo73800.00 v74012.34",
        "IDX B 13467 pc0.70 op0.60 hi1.00 lo0.50 v0.80"}},
      {"1948 index summary", false, bse::Summaries(1948, {{11, 1, 2, 3, 4, 5}, {23, 1, 1, 1, 1, 1}}, false),
       {"IDX B 13466 pc0.04 op0.03 hi0.01 lo0.02 v0.05"}},  // code 23 has no scrip number
      {"2011 index summary, NFCast", true, bse::Summaries(2011, {{22, 900, 800, 850, 820, 880}}, true),
       {"IDX B 8500 pc8.20 op8.50 hi9.00 lo8.00 v8.80"}},
      {"2012 index summary, NFCast", true, bse::Summaries(2012, {{21, 1, 1, 1, 1, 2}}, true),
       {"IDX B 38739 pc0.01 op0.01 hi0.01 lo0.01 v0.02"}},
      {"1903 open rates", false, bse::Rates(1903, {{500001, 100}, {500002, 200}}), {}},
      {"1904 close rates", true, bse::Rates(1904, {{500001, 100}}), {}},
      {"1906 is unknown in NFCast", true, bse::Pictures({FullPicture()}, false), {}},
      {"2007 is unknown in the standard layout", false, bse::Pictures({FullPicture()}, true), {}},
      {"2011 is unknown in the standard layout", false, bse::Summaries(2011, {{1, 1, 1, 1, 1, 1}}, true), {}},
      {"1947 is unknown in NFCast", true, bse::Summaries(1947, {{1, 1, 1, 1, 1, 1}}, false), {}},
  };
  // Each case gets a fresh parser. A code fed to the layout that lacks it still counts as one
  // message, yet it yields no event and no "Removed" line.
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    BseRun run(c.nfcast);
    run.Feed(c.block);
    EXPECT_EQ(run.events, c.events);
    EXPECT_EQ(run.p.Messages(), 1);
    EXPECT_FALSE(run.Flow("Removed"));
    for (const Tick2& t : run.ticks) EXPECT_EQ(t.TickTime(), DateTimeToTickTime(kReceived));
    for (const auto& m : run.pictures) EXPECT_EQ(m.Time, kReceived);
  }
}

// Every index without a number of its own would share scrip 0 with the rest.
TEST(ParserBSE, IndexCodesOutsideTheTableAreDroppedCountedAndLoggedOnceADay) {
  BseRun run;
  auto lines_with = [&run](const std::string& text) {
    int n = 0;
    for (const std::string& line : run.p.Log().Lines()) n += line.find(text) != std::string::npos;
    return n;
  };
  // Codes 23 and 0 have no scrip number and 22 has one (8500). Each feed of this block therefore
  // yields one index and two unknowns.
  const auto block = bse::Summaries(1947, {{23, 1, 1, 1, 1, 1}, {0, 1, 1, 1, 1, 1}, {22, 1, 1, 1, 1, 2}}, false);
  run.Feed(block);
  run.Feed(block);
  EXPECT_EQ(run.events, (std::vector<std::string>{"IDX B 8500 pc0.01 op0.01 hi0.01 lo0.01 v0.02",
                                                  "IDX B 8500 pc0.01 op0.01 hi0.01 lo0.01 v0.02"}));
  // Two feeds with two unknown codes each make 4.
  EXPECT_EQ(run.p.UnknownIndices(), 4u);
  // The log line appears once for each code, although each code was seen twice.
  EXPECT_EQ(lines_with("index code 23 has no scrip number"), 1);
  EXPECT_EQ(lines_with("index code 0 has no scrip number"), 1);
  run.p.OnIndex.Set([](const TIMLUsableIndex&) {});  // the next day's records carry its time
  // One day later both codes are counted again, making 6, and code 23 is logged a second time.
  run.Feed(block, kReceived + 1);
  EXPECT_EQ(run.p.UnknownIndices(), 6u);
  EXPECT_EQ(lines_with("index code 23 has no scrip number"), 2);
}

TEST(ParserBSE, UnknownCodesAreSkippedWholeAndReported) {
  const struct {
    bool nfcast;
    int32_t code;
  } cases[] = {{true, 1906}, {false, 2007}, {false, 1999}, {true, 2050}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    BseRun run(c.nfcast);
    WireWriter rest;
    // A 40-byte body makes a header length of 44 and a 52-byte message. These are the size in the
    // flow line and the BytesRejected figure.
    rest.Zeros(40);
    run.Feed(Concat({bse::Msg(c.code, rest), bse::Session(1905, 2)}));
    EXPECT_EQ(run.p.UnknownCodes(), 1);
    EXPECT_EQ(run.p.Messages(), 2);  // the next message is read after the skipped one
    EXPECT_EQ(run.p.MessagesOf(1905), 1);
    EXPECT_TRUE(run.Flow(fmt::format("Msg {} size 44 not processed", c.code)));
    // Last gives the code of the message before this one. It is 0 here because none came first.
    EXPECT_NE(run.FileOf(run.p.ErrorDump()).find(fmt::format("BSE,09:15:00 Msg {} size 44 not processed Last 0\r\n", c.code)),
              std::string::npos);
    EXPECT_EQ(run.p.BytesRejected(), 52);
  }
}

TEST(ParserBSE, TwoMessagesAndAHalf) {
  BseRun run;
  // Each one-record 1901 message is 48 bytes and yields two ticks, a trade and a quote.
  const auto a = bse::Trades({{500001, 100, 1, 101, 1, 100, 5}});
  const auto half = bse::Trades({{500002, 100, 1, 101, 1, 100, 5}});
  // The third message is cut after 24 bytes. Its header says 40 bytes follow offset 8, but only 16
  // do.
  run.Feed(Concat({a, a, std::vector<uint8_t>(half.begin(), half.begin() + 24)}));
  EXPECT_EQ(run.ticks.size(), 4u);
  // The flow line gives the code, the length, the reserved field and the 24 bytes left.
  EXPECT_TRUE(run.Flow("Bad Header,1901 40 0 24"));
  EXPECT_TRUE(run.Flow("Removed,1901 40 0 24"));
  // The half message is gone: the next block starts afresh.
  run.events.clear();
  run.Feed(a);
  EXPECT_EQ(run.events.size(), 2u);
}

TEST(ParserBSE, HeaderRuleAndShortMessages) {
  const auto good = bse::Session(1905, 4);
  // This builds 20 bytes: a header with the given fields followed by 8 zero bytes.
  auto with = [](int32_t reserved, int32_t length, int32_t code) {
    WireWriter w;
    w.I32(reserved).I32(length).I32(code).Zeros(8);
    return w.Bytes();
  };
  WireWriter two;
  two.Zeros(2);
  // Rejected bytes are the whole block except what was parsed, e.g. 20 + 14 = 34. The eight zero
  // bytes cost only 8, and the 1905 message after them is parsed. A 1908 message with a 2-byte
  // body takes the good message after it down too, 28 bytes in all.
  const struct {
    const char* name;
    std::vector<uint8_t> block;
    const char* flow;
    int64_t messages;
    int64_t rejected;
  } cases[] = {
      {"reserved not 0 stops the block", Concat({bse::Msg(1905, WireWriter().U16(1), 7), good}), "Less Data,1905 6 7 28", 0, 28},
      {"eight zero bytes are skipped", Concat({std::vector<uint8_t>(8, 0), good}), "Removing,0 0 0 22", 1, 8},
      {"code below 1900", Concat({with(0, 12, 1899), good}), "Less Data,1899 12 0 34", 0, 34},
      {"length of 8000", Concat({with(0, 8000, 1905), good}), "Less Data,1905 8000 0 34", 0, 34},
      {"negative length", Concat({with(0, -4, 1905), good}), "Less Data,1905 -4 0 34", 0, 34},
      {"length too short for the code", Concat({with(0, 3, 1905), good}), "Less Data,1905 3 0 34", 0, 34},
      {"message longer than the block", with(0, 400, 1901), "Bad Header,1901 400 0 20", 0, 20},
      {"fixed layout cut short: the rest of the block is dropped", Concat({bse::Msg(1908, two), good}), "Error ,09:15:00 message shorter than its layout Last 0", 0, 28},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BseRun run;
    run.Feed(c.block);
    // On failure the last flow line is printed to show what was logged instead.
    EXPECT_TRUE(run.Flow(c.flow)) << (run.p.FlowView().Lines().empty() ? "" : run.p.FlowView().Lines().back());
    EXPECT_EQ(run.p.MessagesOf(1905), c.messages);
    EXPECT_EQ(run.p.BytesRejected(), c.rejected);
    // Whatever the block held, the next one is parsed.
    run.Feed(good);
    EXPECT_EQ(run.p.MessagesOf(1905), c.messages + 1);
  }
}

TEST(ParserBSE, CountsBeyondTheMessageAreCut) {
  BseRun run;
  // The count claims 9 records but only one is present, so there are two ticks, both from that one
  // record.
  run.Feed(bse::Trades({{500001, 100, 1, 101, 1, 100, 5}}, 9));
  EXPECT_EQ(run.ticks.size(), 2u);
  // A picture whose count promises three records but holds one.
  auto block = bse::Pictures({FullPicture()}, false);
  // This overwrites a byte of the count at offset 16 with 3, while only one 144-byte record
  // follows.
  block[16] = 3;
  run.events.clear();
  run.Feed(block);
  EXPECT_EQ(run.events, std::vector<std::string>{kFullPicture});
}

TEST(ParserBSE, IndexTicks) {
  BseRun run;
  // The first value is stored as LastIndexValue but produces no tick.
  run.Feed(bse::Index(7401234));
  EXPECT_TRUE(run.ticks.empty());
  EXPECT_TRUE(run.Flow("sensex,09:15:00 ignoring 1st value  74012.34 Last 0"));
  EXPECT_EQ(run.p.LastIndexValue(), 7401234);

  run.Feed(bse::Index(7401234));  // the same value: nothing
  EXPECT_TRUE(run.ticks.empty());

  // A 1911 message with a new value gives a trade tick on exchange 'R' for scrip 13456, with the
  // price in hundredths.
  run.Feed(bse::Index(7402000, 1911));
  ASSERT_EQ(run.ticks.size(), 1u);
  const Tick2& t = run.ticks[0];
  EXPECT_EQ(t.Exchange, 'R');
  EXPECT_EQ(t.Source, 'R');
  EXPECT_EQ(t.ScripNo(), 13456);
  EXPECT_EQ(t.Kind, 'T');
  EXPECT_FLOAT_EQ(t.GetF32(11), 74020.0f);
  EXPECT_EQ(t.GetI32(15), 0);
  EXPECT_EQ(t.GetI32(19), 1200);  // 09:15:00 is 1200 s after 08:55:00
  EXPECT_EQ(t.GetU8(23), 'T');
  EXPECT_EQ(t.TickTime(), DateTimeToTickTime(kReceived));
  // The 1911 message logs Src I. The next message, a 1907, logs Src C.
  EXPECT_TRUE(run.Flow(" sensex 74020.00 Src I"));

  run.Feed(bse::Index(7403000), EncodeDateTime(2024, 5, 17, 10, 0, 30));
  ASSERT_EQ(run.ticks.size(), 2u);
  // 10:00:30 is 3930 s after 08:55:00, that is 3600 + 5 × 60 + 30.
  EXPECT_EQ(run.ticks[1].GetI32(19), 3930);
  EXPECT_TRUE(run.Flow(" sensex 74030.00 Src C"));
}

TEST(ParserBSE, TurnoverUnits) {
  const struct {
    char unit;
    int64_t want;
  } cases[] = {{'L', 120000000}, {'C', 12000000000}, {'R', 1200}, {' ', 1200}, {'l', 1200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.unit));
    EXPECT_EQ(iml::BseTurnover(12, c.unit), c.want);
    BseRun run;
    bse::Picture p;
    p.turnover = 12;
    p.unit = c.unit;
    run.Feed(bse::Pictures({p}, false));
    ASSERT_EQ(run.pictures.size(), 1u);
    // The helper and the Turnover the parser reports must agree.
    EXPECT_EQ(run.pictures[0].Turnover, c.want);
  }
  // Large values keep every digit, up to the int32 limits in crores.
  const struct {
    int32_t value;
    char unit;
    int64_t want;
  } large[] = {{INT32_MAX, 'C', int64_t{2147483647} * 1000000000},
               {184467441, 'C', 184467441000000000},
               {1373416388, 'C', 1373416388000000000},
               {-211035259, 'C', -211035259000000000},
               {INT32_MIN, 'C', int64_t{INT32_MIN} * 1000000000},
               {INT32_MAX, 'L', int64_t{2147483647} * 10000000},
               {INT32_MAX, 'R', int64_t{2147483647} * 100}};
  // INT32_MAX × 10^9 is about 2.1 × 10^18, which fits in int64. Each case checks that the product
  // comes out exact.
  for (const auto& c : large) {
    SCOPED_TRACE(std::to_string(c.value) + c.unit);
    EXPECT_EQ(iml::BseTurnover(c.value, c.unit), c.want);
  }
}

TEST(ParserBSE, NewsSessionsAndVarGoToTheirFiles) {
  BseRun run;
  // Session 1905 is written as a normal session change and 10901 as an auction one. Both go into
  // the news file after the news text.
  run.Feed(Concat({bse::News(12, "Trading extended by 15 min"), bse::Session(1905, 3), bse::Session(10901, 2)}));
  EXPECT_EQ(run.FileOf(run.p.NewsDump()),
            "09:15:00 Trading extended by 15 min\r\n"
            "09:15:00 Normal Session Changed to  : 3\r\n"
            "09:15:00 Auction Session Changed to  : 2\r\n");
  EXPECT_TRUE(run.Flow("BSE,Trading extended by 15 min"));
  // 10901 lies outside the layout's known range: reported, and handled.
  EXPECT_TRUE(run.Flow("Parse,09:15:00 Msg 10901 size 6 Last 1905"));

  // Two 4444 messages append to one VAR file. Values are hundredths printed with two decimals, so
  // 125 gives 1.25 and 7 gives 0.07, and each line is stamped with the receive time.
  run.Feed(Concat({bse::Vars({{500001, 125, 250}, {500002, 1000, 7}}), bse::Vars({{500003, 1, 0}}), bse::Session(1905, 1)}));
  EXPECT_EQ(run.FileOf(run.p.VarFile()), "500001, 1.25, 2.50,09:15:00\r\n500002,10.00, 0.07,09:15:00\r\n500003, 0.01, 0.00,09:15:00\r\n");
  EXPECT_TRUE(run.Flow("VAR % ,Started"));
  EXPECT_TRUE(run.Flow("VAR % ,Over"));
  // The file names take the date of kReceived as yymmdd.
  EXPECT_EQ(run.p.VarFile().FileNameField(), "\\pelmora\\logs\\240517BSEVAR.csv");
  EXPECT_EQ(run.p.NewsDump().FileNameField(), "\\pelmora\\logs\\240517.BSE.txt");
  EXPECT_EQ(run.p.ResetVarFile(), "\\pelmora\\logs\\240517BSEVAR.csv is deleted.");
}

TEST(ParserBSE, TimeMessageSetsTheClockOnlyBehindItsSwitch) {
  BseRun run;
  run.Feed(bse::Time(9, 16));
  // With the switch off, a time message sets nothing.
  EXPECT_TRUE(run.clock_sets.empty());
  ASSERT_TRUE(run.p.SetSwitch("Set system clock", true));
  // Turning the switch on says at once when this process may not set the clock.
  const bool said = !run.p.Log().Lines().empty() &&
                    run.p.Log().Lines().back().find("may not set the clock") != std::string::npos;
  // The warning appears exactly when MaySetMachineClock is false.
  EXPECT_EQ(said, !MaySetMachineClock());
  run.Feed(bse::Time(9, 17));
  ASSERT_EQ(run.clock_sets.size(), 1u);
  // The clock is set to the date of receipt with the message's hour and minute and zero seconds.
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", run.clock_sets[0]), "2024-05-17 09:17:00");
  // A refusal is never silent.
  run.p.set_clock = [](TDateTime, std::string* error) {
    *error = "this process may not set the clock (it needs CAP_SYS_TIME): Operation not permitted";
    return false;
  };
  run.Feed(bse::Time(9, 18));
  EXPECT_NE(run.p.Log().Lines().back().find("Set system clock to 09:18 failed: this process may not set the clock"),
            std::string::npos);
  // An hour out of range is an error of the message.
  run.Feed(bse::Time(24, 0));
  // Last 1908 names the message before, the 09:18 time.
  EXPECT_TRUE(run.Flow("Error ,09:15:00 Invalid time 24:0 Last 1908"));
}

TEST(ParserBSE, ProcessSwitchOffCountsButDoesNotParse) {
  BseRun run;
  // With process off, blocks and bytes are still counted but no message is parsed.
  run.p.process = false;
  run.Feed(bse::Trades({{500001, 100, 1, 101, 1, 100, 5}}));
  EXPECT_EQ(run.p.BlocksReceived(), 1);
  // 48 bytes is the 12-byte header, the 4-byte count field and one 32-byte record.
  EXPECT_EQ(run.p.BytesReceived(), 48);
  EXPECT_EQ(run.p.Messages(), 0);
  EXPECT_TRUE(run.ticks.empty());
}
