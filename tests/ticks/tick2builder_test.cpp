#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <fmt/format.h>

#include "store/TickTesting.h"
#include "support/UtilsDir.h"
#include "testing/TempDir.h"
#include "ticks/Tick2Builder.h"
#include "ticks/TickStructureConversions.h"

namespace {

// Stands in for the day's trade and OHLC tables: hands out a set row and
// records every call in order.
class RecordingTables : public TRebuildTables {
 public:
  std::vector<std::string>* calls;
  bool found = false;
  TRebuildRow row;
  std::string opened;

  explicit RecordingTables(std::vector<std::string>* c) : calls(c) {}
  void Open(const std::string& dir, TFrameMemo&) override { opened = dir; }
  void AppendTrade(char e, int32_t s, int32_t t, char f, int32_t q, int32_t r, char m) override {
    calls->push_back(fmt::format("trade {} {} {} {} {} {} [{}]", e, s, t, f, q, r, m));
  }
  bool ReadRow(char, int32_t, TRebuildRow& r) override {
    r = row;
    return found;
  }
  void UpdateTrade(char e, int32_t s, int32_t oi, int64_t r, int32_t q, int32_t t) override {
    calls->push_back(fmt::format("ohlc {} {} {} {} {} {}", e, s, oi, r, q, t));
  }
  void UpdateBidOffer(char e, int32_t s, int64_t b, int64_t o, int32_t t) override {
    calls->push_back(fmt::format("bidoffer {} {} {} {} {}", e, s, b, o, t));
  }
  void UpdateQuoteField(char e, int32_t s, int64_t v, const std::string& n, int32_t t) override {
    calls->push_back(fmt::format("field {} {} {} {} {}", e, s, v, n, t));
  }
  int32_t OhlcRecordCount() override { return 7; }
};

struct Fixture {
  TempDataRoot root;
  FrozenClock clock{EncodeDateTime(2024, 5, 17, 10, 0, 0)};
  boost::asio::io_context io;
  std::vector<std::string> calls;
  RecordingTables* tables = new RecordingTables(&calls);
  TFormTick2Builder b{io, std::unique_ptr<TRebuildTables>(tables)};
  Fixture() { b.Start(); }

  std::vector<std::string> Stream() {
    std::vector<std::string> out;
    TickStream s;
    b.TakeOpenHighLow(s);
    for (size_t i = 0; i < TickCount(s.size()); ++i) {
      const Tick2 t = TickAt(s.data(), s.size(), i);
      out.push_back(fmt::format("{}{}@{:.2f} q{} lot{} t{}", t.Kind, char(t.GetU8(23)), t.GetF32(11), t.GetU32(19),
                                t.GetI32(15), t.TickTime() - 1000));
    }
    return out;
  }
  std::vector<Tick2> TickFile() {
    std::string bytes;
    ReadTickFile(MapPath(b.TickFile().FileNameField()), bytes);
    return TickRecords(bytes);
  }
};

}  // namespace

TEST(Tick2Builder, CreationMakesTheDayDirectoryAndTickFile) {
  Fixture f;
  EXPECT_EQ(f.tables->opened, "\\zelvane\\tickora\\240517\\");
  EXPECT_TRUE(DirectoryExists("\\zelvane\\tickora\\240517\\"));
  EXPECT_EQ(f.b.TickFile().FileNameField(), "\\zelvane\\tickora\\20240517.t2");
}

TEST(Tick2Builder, DayRangeMakesOpenHighLowRecords) {
  struct Case {
    const char* what;
    bool found;
    TRebuildRow row;
    char exch;
    float o, h, l;
    bool make;
    std::vector<std::string> stream;
    std::vector<std::string> calls_before_trades;  // the "OP" updates
    float stored_open;
  };
  const TRebuildRow row100{1000000, 1050000, 980000, 980000, 0, 0, 3};
  const Case cases[] = {
      {"first sight", false, {}, 'N', 100, 105, 98, true,
       {"TO@100.00 q1 lot1 t0", "TH@105.00 q2 lot1 t0", "TL@98.00 q3 lot1 t0"}, {"field N 9 1000000 OP 1000"}, 100},
      {"new high", true, row100, 'N', 100, 107, 98, true, {"TH@107.00 q1 lot1 t-1"}, {}, 100},
      {"open 0 takes the row's", true, row100, 'N', 0, 105, 98, true, {}, {}, 100},
      {"switch off", false, {}, 'N', 100, 105, 98, false, {}, {"field N 9 1000000 OP 1000"}, 100},
      {"F&O lots", false, {}, 'F', 100, 105, 98, true,
       {"TO@100.00 q50 lot50 t0", "TH@105.00 q100 lot50 t0", "TL@98.00 q150 lot50 t0"}, {"field F 9 1000000 OP 1000"}, 100},
      {"open below the low", false, {}, 'N', 90, 105, 98, true,
       {"TO@98.00 q1 lot1 t0", "TH@105.00 q2 lot1 t0"}, {"field N 9 980000 OP 1000"}, 98},
      {"all three move", true, {990000, 1050000, 980000, 0, 0, 0, 100}, 'N', 100, 106, 97, true,
       {"TO@100.00 q97 lot1 t-2", "TH@106.00 q98 lot1 t-1", "TL@97.00 q99 lot1 t-1"}, {"field N 9 1000000 OP 1000"}, 100},
      {"a low of 0 is no price", true, row100, 'N', 100, 105, 0, true, {}, {}, 100},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.tables->found = c.found;
    f.tables->row = c.row;
    f.b.make_records = c.make;
    f.b.MarketLotForScrip.Set([](int32_t scrip) { return scrip == 9 ? 50 : 0; });
    Tick2 d = MakeDayRange(c.exch, 9, 1000, c.o, c.h, c.l);
    f.b.DayRange(d);
    EXPECT_EQ(f.Stream(), c.stream) << c.what;
    std::vector<std::string> fields;
    for (const auto& call : f.calls)
      if (call.rfind("field", 0) == 0) fields.push_back(call);
    EXPECT_EQ(fields, c.calls_before_trades) << c.what;
    if (!c.calls_before_trades.empty()) {
      EXPECT_EQ(f.calls.front().rfind("field", 0), 0u) << c.what;  // the row's open comes first
    }
    EXPECT_EQ(d.GetF32(tick2::kOpen), c.stored_open) << c.what;
    // Each synthetic record is also an accepted tick: tick file and trade table.
    EXPECT_EQ(f.TickFile().size(), c.stream.size()) << c.what;
  }
}

TEST(Tick2Builder, AcceptTickFeedsTheTickFileAndTables) {
  Fixture f;
  Tick2 z = MakeTick('M', 4, 'Z', 77);
  z.SetF32(11, 12.5f);
  z.SetI32(15, 30);
  z.SetU8(23, 'B');
  const Tick2 records[] = {
      MakeTrade('N', 1, 50, 101.25f, 100, 'S'),
      z,
      MakeCompact('B', 2, 60, 1, 10.5f, 10.55f, 1, 1),
      MakeDepth('F', 3, 70, 'B', 1, 99.95f, 5),
      MakeDepth('F', 3, 71, 'O', 1, 100.05f, 5),
      MakeDepth('F', 3, 72, 'B', 3, 99.5f, 5),  // deeper levels leave the tables alone
      MakeTick('N', 5, 'C', 80),
  };
  for (const auto& r : records) f.b.AcceptTick(r);
  EXPECT_EQ(f.calls, (std::vector<std::string>{
                         "trade N 1 50 S 100 1012500 [ ]", "ohlc N 1 0 1012500 100 50",
                         "trade M 4 77 B 30 125000 [ ]", "ohlc M 4 0 125000 30 77",
                         "bidoffer B 2 105000 105500 60",
                         "field F 3 999500 B1 70", "field F 3 1000500 O1 71"}));
  const auto file = f.TickFile();
  ASSERT_EQ(file.size(), std::size(records));
  for (size_t i = 0; i < file.size(); ++i) EXPECT_EQ(RawBytes(file[i]), RawBytes(records[i]));
}

TEST(Tick2Builder, ReplayYieldsToTheLoopEveryTenThousandRecords) {
  Fixture f;
  for (int i = 0; i < 25000; ++i) f.b.AcceptTick(MakeTrade('N', i, i, 1, 1, i % 2 ? 'T' : 'B'));
  const std::string path = MapPath(f.b.TickFile().FileNameField());
  WriteFileText(path, ReadFileText(path) + "x");  // a torn tail is no record
  std::vector<std::string> order;
  int stored = 0;
  f.b.StoreStep.Set([&](Tick2&) {
    if (stored++ % 10000 == 0) order.push_back("chunk");
    return true;
  });
  boost::asio::post(f.io, [&] { order.push_back("event"); });
  bool done = false;
  f.b.UpdateFromTickFile([&] { done = true; });
  EXPECT_TRUE(f.b.Replaying());
  f.b.UpdateFromTickFile();  // refused while one runs
  f.io.run();
  EXPECT_TRUE(done);
  EXPECT_EQ(stored, 25000);
  EXPECT_EQ(order, (std::vector<std::string>{"chunk", "event", "chunk", "chunk"}));
  std::vector<std::string> lines;
  for (const auto& l : f.b.Log().Lines()) lines.push_back(l.substr(l.find("| ") + 2));
  const std::vector<std::string> tail(lines.end() - 4, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"A replay is running", "Over.", "25000 trade records", "7 ohlc records"}));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "25000 records"), lines.end());
}

TEST(Tick2Builder, StartCutsAPartialRecordAndReplayOfNoFileReadsNothing) {
  TempDataRoot root;
  FrozenClock clock(EncodeDateTime(2024, 5, 17, 10, 0, 0));
  boost::asio::io_context io;
  {
    TFormTick2Builder b(io, nullptr);
    int seen = 0;
    b.StoreStep.Set([&](Tick2&) { return ++seen > 0; });
    b.UpdateFromTickFile();
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(b.Log().Lines().back().substr(b.Log().Lines().back().find("| ") + 2), "0 ohlc records");
  }
  CheckOrMakeFullPath("\\zelvane\\tickora\\");
  const std::string path = MapPath("\\zelvane\\tickora\\20240517.t2");
  WriteFileText(path, std::string(24 * 2 + 5, 'a'));
  TFormTick2Builder b(io, nullptr);
  b.Start();
  b.AcceptTick(MakeTrade('N', 1, 1, 1, 1));
  EXPECT_EQ(std::filesystem::file_size(path), 24u * 3);
}
