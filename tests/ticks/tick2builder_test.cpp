#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "store/KeyDataCBNew.h"
#include "store/KeyDataMem.h"
#include "store/TickTesting.h"
#include "support/UtilsDir.h"
#include "testing/TempDir.h"
#include "ticks/Tick2Builder.h"
#include "ticks/TickStructureConversions.h"

namespace {

struct Fixture {
  TempDataRoot root;
  FrozenClock clock{EncodeDateTime(2024, 5, 17, 10, 0, 0)};
  boost::asio::io_context io;
  TFormTick2Builder b{io};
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
    b.FlushTickFile();
    std::string bytes;
    ReadTickFile(MapPath(b.TickFile().FileNameField()), bytes);
    return TickRecords(bytes);
  }
  // open/high/low/last rupees, total, trades
  std::string Row(int32_t scrip) {
    TOHLCRow r;
    if (!b.Ohlc().ReadRow(' ', scrip, r)) return "none";
    return fmt::format("{}/{}/{}/{} q{} n{}", r.Open / 10000.0, r.High / 10000.0, r.Low / 10000.0, r.Last / 10000.0,
                       r.TotalQty, r.Trades);
  }
  std::string Trades(int32_t scrip) {
    std::vector<uint8_t> out;
    b.Trades().ReadTradesForScrip(scrip, out);
    std::string text;
    for (const auto& t : DecodeTradeItems(out)) text += fmt::format("{}{}@{} ", t.BuySell, t.Qty, t.Rate);
    return text;
  }
};

}  // namespace

TEST(Tick2Builder, CreationMakesTheDayDirectoryTablesAndTickFile) {
  Fixture f;
  EXPECT_TRUE(FileExists("\\zelvane\\tickora\\240517\\TradesV2.dbf"));
  EXPECT_TRUE(FileExists("\\zelvane\\tickora\\240517\\OHLCV5.dbf"));
  EXPECT_EQ(f.b.TickFile().FileNameField(), "\\zelvane\\tickora\\20240517.t2");
}

TEST(Tick2Builder, DayRangeMakesOpenHighLowRecords) {
  struct Case {
    const char* what;
    std::function<void(Fixture&)> before;
    char exch;
    float o, h, l;
    bool make;
    std::vector<std::string> stream;
    std::string row;      // afterwards
    std::string trades;   // of the trade table afterwards
    float stored_open;
  };
  auto first_sight = [](Fixture& f) {
    Tick2 d = MakeDayRange('N', 9, 990, 100, 105, 98);
    f.b.DayRange(d);
    f.Stream();
  };
  auto traded = [](Fixture& f) {  // open 99, high 105, low 98, total 100
    f.b.Ohlc().UpdateTrade('N', 9, 0, 990000, 50, 900);
    f.b.Ohlc().UpdateTrade('N', 9, 0, 1050000, 70, 901);
    f.b.Ohlc().UpdateTrade('N', 9, 0, 980000, 100, 902);
  };
  const Case cases[] = {
      {"first sight", {}, 'N', 100, 105, 98, true,
       {"TO@100.00 q1 lot1 t0", "TH@105.00 q2 lot1 t0", "TL@98.00 q3 lot1 t0"},
       "100/105/98/98 q3 n3", "O1@100 H2@105 L3@98 ", 100},
      {"a new high later", first_sight, 'N', 100, 107, 98, true, {"TH@107.00 q1 lot1 t-1"},
       "100/107/98/98 q3 n3", "O1@100 H2@105 L3@98 ", 100},
      {"open 0 takes the row's", first_sight, 'N', 0, 105, 98, true, {}, "100/105/98/98 q3 n3", "O1@100 H2@105 L3@98 ", 100},
      {"switch off", {}, 'N', 100, 105, 98, false, {}, "100/0/0/0 q0 n0", "", 100},
      {"F&O lots", {}, 'F', 100, 105, 98, true,
       {"TO@100.00 q50 lot50 t0", "TH@105.00 q100 lot50 t0", "TL@98.00 q150 lot50 t0"},
       "100/105/98/98 q150 n3", "O50@100 H100@105 L150@98 ", 100},
      {"open below the low", {}, 'N', 90, 105, 98, true, {"TO@98.00 q1 lot1 t0", "TH@105.00 q2 lot1 t0"},
       "98/105/98/105 q2 n2", "O1@98 H2@105 ", 98},
      {"all three move", traded, 'N', 100, 106, 97, true,
       {"TO@100.00 q97 lot1 t-2", "TH@106.00 q98 lot1 t-1", "TL@97.00 q99 lot1 t-1"},
       "100/106/97/98 q100 n3", "O97@100 H98@106 L99@97 ", 100},
      {"a low of 0 is no price", first_sight, 'N', 100, 105, 0, true, {}, "100/105/98/98 q3 n3", "O1@100 H2@105 L3@98 ", 100},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.before) c.before(f);
    f.b.make_records = c.make;
    f.b.MarketLotForScrip.Set([](int32_t scrip) { return scrip == 9 ? 50 : 0; });
    const size_t file_before = f.TickFile().size();
    Tick2 d = MakeDayRange(c.exch, 9, 1000, c.o, c.h, c.l);
    f.b.DayRange(d);
    EXPECT_EQ(f.Stream(), c.stream) << c.what;
    EXPECT_EQ(f.Row(9), c.row) << c.what;
    EXPECT_EQ(f.Trades(9), c.trades) << c.what;
    EXPECT_EQ(d.GetF32(tick2::kOpen), c.stored_open) << c.what;
    // Each synthetic record is also an accepted tick of the tick file.
    EXPECT_EQ(f.TickFile().size() - file_before, c.stream.size()) << c.what;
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
  EXPECT_EQ(f.Trades(1), "S100@101.25 ");
  EXPECT_EQ(f.Row(1), "101.25/101.25/101.25/101.25 q100 n1");
  EXPECT_EQ(f.Trades(4), "B30@12.5 ");  // the variant's quantity is at 15
  EXPECT_EQ(f.Row(4), "12.5/12.5/12.5/12.5 q30 n1");
  int64_t bid = 0, offer = 0;
  ASSERT_TRUE(f.b.Ohlc().GetBidOffer(2, bid, offer));
  EXPECT_EQ(bid, 105000);
  EXPECT_EQ(offer, 105500);
  ASSERT_TRUE(f.b.Ohlc().GetBidOffer(3, bid, offer));
  EXPECT_EQ(bid, 999500);  // level 3 left the best bid alone
  EXPECT_EQ(offer, 1000500);
  EXPECT_EQ(f.Row(5), "none");
  const auto file = f.TickFile();
  ASSERT_EQ(file.size(), std::size(records));
  for (size_t i = 0; i < file.size(); ++i) EXPECT_EQ(RawBytes(file[i]), RawBytes(records[i]));
}

// The day's volume is unsigned: a scrip past 2^31 shares keeps its OHLC row
// and its trades reply moving.
TEST(Tick2Builder, VolumesPastTwoToThe31KeepTheRowAndTradesMoving) {
  Fixture f;
  const uint32_t volumes[] = {2147483000u, 2147483900u, 3000000000u, 4294967000u};
  const float prices[] = {10.0f, 11.0f, 9.0f, 10.5f};
  for (int i = 0; i < 4; ++i) f.b.AcceptTick(MakeTrade('N', 8, 100 + i, prices[i], volumes[i]));
  EXPECT_EQ(f.Row(8), "10/11/9/10.5 q4294967000 n4");
  EXPECT_EQ(f.Trades(8), "T2147483000@10 T2147483900@11 T3000000000@9 T4294967000@10.5 ");
}

TEST(Tick2Builder, ReplayFillsOnlyTheTablesAndYieldsToTheLoopEveryTenThousandRecords) {
  Fixture f;
  std::vector<Tick2> ticks;
  for (int i = 0; i < 25000; ++i) ticks.push_back(MakeTrade('N', i + 1, i, 1, 1, i % 2 ? 'T' : 'B'));
  const std::string path = MapPath(f.b.TickFile().FileNameField());
  ASSERT_TRUE(AppendTickFile(path, ticks));
  WriteFileText(path, ReadFileText(path) + "x");  // a torn tail is no record
  const auto size_before = std::filesystem::file_size(path);
  TFormKeyDataMem mem;
  TFormKeyDataCBNew log{mem};
  mem.Load();
  // Each trade is another scrip: the OHLC rows count the records replayed.
  std::vector<int> rows;
  boost::asio::post(f.io, [&] { rows.push_back(f.b.Ohlc().RecordCount()); });
  bool done = false;
  f.b.UpdateFromTickFile([&] { done = true; });
  EXPECT_TRUE(f.b.Replaying());
  rows.push_back(f.b.Ohlc().RecordCount());
  f.b.UpdateFromTickFile();  // refused while one runs
  f.io.run();
  EXPECT_TRUE(done);
  EXPECT_EQ(rows, (std::vector<int>{10000, 10000}));
  EXPECT_EQ(f.b.Ohlc().RecordCount(), 25000);
  EXPECT_EQ(log.TicksIn(), 0);  // nothing goes through the data log again
  f.b.BatchStored();
  EXPECT_EQ(std::filesystem::file_size(path), size_before);  // nor into the tick file
  std::vector<std::string> lines;
  for (const auto& l : f.b.Log().Lines()) lines.push_back(l.substr(l.find("| ") + 2));
  const std::vector<std::string> tail(lines.end() - 4, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"A replay is running", "Over.", "25000 trade records", "25000 ohlc records"}));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "25000 records"), lines.end());
}

TEST(Tick2Builder, StartCutsAPartialRecordAndReplayOfNoFileReadsNothing) {
  TempDataRoot root;
  FrozenClock clock(EncodeDateTime(2024, 5, 17, 10, 0, 0));
  boost::asio::io_context io;
  {
    TFormTick2Builder b(io);
    b.UpdateFromTickFile();
    EXPECT_EQ(b.Log().Lines().back().substr(b.Log().Lines().back().find("| ") + 2), "0 ohlc records");
  }
  CheckOrMakeFullPath("\\zelvane\\tickora\\");
  const std::string path = MapPath("\\zelvane\\tickora\\20240517.t2");
  WriteFileText(path, std::string(24 * 2 + 5, 'a'));
  TFormTick2Builder b(io);
  b.Start();
  b.AcceptTick(MakeTrade('N', 1, 1, 1, 1));
  b.BatchStored();
  EXPECT_EQ(std::filesystem::file_size(path), 24u * 3);
}

// A full disk mid-batch: the tick file is cut back to whole records, the
// lost records are counted and logged, and everything written after space
// returns reads back in place.
TEST(Tick2Builder, AFailedTickFileWriteLeavesOnlyWholeRecords) {
  Fixture f;
  int next = 1;
  auto batch = [&](int n) {
    for (int i = 0; i < n; ++i, ++next) f.b.AppendToTickFile(MakeTrade('N', next, 1000 + next, 10.0f, 100 + next));
    f.b.BatchStored();
  };
  batch(4);
  const std::string path = MapPath(f.b.TickFile().FileNameField());
  {
    FileSizeLimit full(4 * 24 + 100);
    batch(10);  // 100 bytes fit: 4 whole records and a torn one
    batch(10);  // nothing fits
  }
  EXPECT_FALSE(f.b.TickFile().Error().empty());
  batch(10);
  EXPECT_EQ(std::filesystem::file_size(path) % 24, 0u);
  std::vector<int32_t> scrips;
  for (const Tick2& t : f.TickFile()) scrips.push_back(t.ScripNo());
  std::vector<int32_t> expected;
  for (int s = 1; s <= 8; ++s) expected.push_back(s);
  for (int s = 25; s <= 34; ++s) expected.push_back(s);
  EXPECT_EQ(scrips, expected);
  size_t said = 0;
  for (const std::string& l : f.b.Log().Lines()) said += l.find("16 records are missing") != std::string::npos;
  EXPECT_EQ(said, 1u);
  EXPECT_EQ(f.b.TickFile().Error(), "");
}

// Records reach the data log through the rebuild: the day range's open is
// the rebuild's before the range is stored, a trade's side comes from the
// rebuild's OHLC row, and a repeated high trade is heard by the stream
// though the log keeps nothing new.
TEST(Tick2Builder, StoreBatchRunsItsStepsBetweenTheDataLogs) {
  Fixture f;
  TFormKeyDataMem mem;
  TFormKeyDataCBNew log{mem};
  mem.Load();
  const int32_t t0 = TickAtTime(2024, 5, 17, 9, 30, 0);
  auto store = [&](const Tick2& t) {
    TickStream s;
    AppendTick(s, t);
    return f.b.StoreBatch(log, s);
  };
  auto stored = [&](const char* label) {
    int32_t seq = 0;
    Tick2 t{};
    EXPECT_TRUE(log.Find(5, label, seq, t)) << label;
    return t;
  };
  EXPECT_EQ(store(MakeTrade('N', 5, t0, 100, 10)), 1);
  EXPECT_EQ(store(MakeDayRange('N', 5, t0 + 1, 0, 100, 100)), 1);
  EXPECT_EQ(stored("D ").GetF32(tick2::kOpen), 100.0f);

  EXPECT_EQ(store(MakeCompact('N', 5, t0 + 2, 1, 99, 101, 5, 5)), 1);
  f.Stream();
  EXPECT_EQ(store(MakeTrade('N', 5, t0 + 3, 100.8f, 30, 'H')), 1);
  EXPECT_EQ(store(MakeTrade('N', 5, t0 + 3, 100.8f, 30, 'H')), 0);
  EXPECT_EQ(stored("T ").GetU8(tick2::kTradeFlag), 'B');  // nearer the offer
  const auto heard = f.Stream();
  EXPECT_EQ(std::count_if(heard.begin(), heard.end(), [](const std::string& l) { return l.rfind("TH@100.80", 0) == 0; }),
            2);
  EXPECT_EQ(log.TicksIn(), 5);
  EXPECT_EQ(f.TickFile().size(), 4u);
}
