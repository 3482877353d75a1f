// The day's trade table and OHLC table, on real files in a day directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <tuple>

#include "store/OHLTableCBv5.h"
#include "store/TradeTableCBv2.h"
#include "support/Clock.h"
#include "support/UtilsDir.h"
#include "testing/TempDir.h"

namespace {

const char* kDay = "\\zelvane\\tickora\\240517\\";

// Tick time of 2024-05-17 at the given seconds after midnight.
int32_t At(int seconds) { return (DateOf(EncodeDateTime(2024, 5, 17)) - 36130) * 86400 + seconds; }

int64_t Fx(double rupees) { return std::llround(rupees * 10000); }

}  // namespace

class DayTables : public ::testing::Test {
 protected:
  void SetUp() override {
    clock.Freeze(EncodeDateTime(2024, 5, 17, 10, 0, 0));
    InstallClock(&clock);
    CheckOrMakeFullPath(kDay);
    OpenBoth();
  }
  void TearDown() override { InstallClock(nullptr); }

  // The owner's opening: trade index deleted first, both exclusive.
  void OpenBoth() {
    TTableBase::InitEngine();
    trades = std::make_unique<TTradeTable>();
    trades->SetLog(&log);
    trades->SetPath(kDay);
    trades->SetAccessMode(2);
    ::unlink(MapPath(std::string(kDay) + "TradesV2.cdx").c_str());
    ASSERT_EQ(trades->OpenTrades(), 0);
    ohlc = std::make_unique<TOHLCTable>();
    ohlc->SetLog(&log);
    ohlc->SetPath(kDay);
    ohlc->SetAccessMode(2);
    ASSERT_EQ(ohlc->OpenOHLC(), 0);
  }

  std::vector<TTradeItem> Trades(int32_t scrip) {
    std::vector<uint8_t> out;
    const int n = trades->ReadTradesForScrip(scrip, out);
    EXPECT_EQ(out.size(), static_cast<size_t>(n) * sizeof(TTradeItem));
    return DecodeTradeItems(out);
  }

  TOHLCRow Row(int32_t scrip) {
    TOHLCRow row;
    EXPECT_TRUE(ohlc->ReadRow('N', scrip, row));
    return row;
  }

  TempDataRoot root;
  ShiftedClock clock;
  TFrameMemo log;
  std::unique_ptr<TTradeTable> trades;
  std::unique_ptr<TOHLCTable> ohlc;
};

TEST_F(DayTables, TradesComeBackInQuantityOrderWithoutRepeats) {
  struct Case {
    int32_t scrip, qty, rate;
    char flag;
    int32_t time;
  };
  const std::vector<Case> arrivals = {
      {500, 10, 1012500, 'T', At(36000)},  {500, 10, 1013000, 'B', At(36001)},
      {5000, 15, 50000, 'T', At(36002)},   {500, 25, 1014000, 'S', At(36003)},
      {500, 20, 1011000, 'T', At(36004)},  {50, 30, 10000, 'T', At(36005)},
      {500, 40, 1015000, 'T', At(86400)},  // stamped tomorrow: not today's
  };
  for (const Case& c : arrivals) trades->AppendTrade('N', c.scrip, c.time, c.flag, c.qty, c.rate, ' ');
  EXPECT_EQ(trades->RecordCount(), 7);

  const auto items = Trades(500);
  ASSERT_EQ(items.size(), 3u);
  const std::vector<std::tuple<uint32_t, float, char>> want = {
      {10, 101.25f, 'T'}, {20, 101.1f, 'T'}, {25, 101.4f, 'S'}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(items[i].Qty, std::get<0>(want[i]));
    EXPECT_FLOAT_EQ(items[i].Rate, std::get<1>(want[i]));
    EXPECT_EQ(items[i].BuySell, std::get<2>(want[i]));
  }
  EXPECT_EQ(items[0].TickTime, At(36000));
  EXPECT_EQ(Trades(5000).size(), 1u);
  EXPECT_EQ(Trades(501).size(), 0u);

  // The stored row keeps exactly what was appended.
  TCbTable& t = *trades->Data();
  ASSERT_TRUE(t.Go(2));
  EXPECT_EQ(t.Field("EXCH")->Str(), "N");
  EXPECT_EQ(t.Field("LASTRATE")->AsInt(), 1013000);
  EXPECT_EQ(t.Field("BUYSELL")->Str(), "B");
  EXPECT_EQ(t.Field("MARK")->Str(), " ");
}

// Scrip numbers wider than the key's 7 characters share one key prefix;
// each still gets its own trades, all of them.
// The key orders the quantity as signed text; the reply is still in
// unsigned quantity order past 2^31.
TEST_F(DayTables, TradesPastTwoToThe31ComeBackInQuantityOrder) {
  const uint32_t arrivals[] = {100, 2147483900u, 4000000000u, 2000000000u, 3000000000u};
  int32_t second = 36000;
  for (uint32_t qty : arrivals) trades->AppendTrade('N', 77, At(second++), 'T', qty, 10000, ' ');
  std::vector<uint32_t> got;
  for (const TTradeItem& t : Trades(77)) got.push_back(t.Qty);
  EXPECT_EQ(got, (std::vector<uint32_t>{100, 2000000000u, 2147483900u, 3000000000u, 4000000000u}));
}

TEST_F(DayTables, WideScripNumbersKeepTheirTradesApart) {
  const int32_t a = 12000001, b = 12000002;
  int32_t qty = 0;
  for (int i = 0; i < 6; ++i) {
    qty += 10;
    trades->AppendTrade('N', i % 2 ? a : b, At(36000 + i), 'T', qty, 1000000, ' ');
  }
  EXPECT_EQ(Trades(a).size(), 3u);
  EXPECT_EQ(Trades(b).size(), 3u);
}

TEST_F(DayTables, TradesAndIndexSurviveARestartOfTheDay) {
  trades->AppendTrade('N', 7, At(36000), 'T', 5, 10000, ' ');
  trades->AppendTrade('N', 7, At(36001), 'T', 9, 10000, ' ');
  ohlc->UpdateTrade('N', 7, 0, Fx(1), 9, At(36001));
  OpenBoth();
  EXPECT_EQ(Trades(7).size(), 2u);
  EXPECT_EQ(Row(7).TotalQty, 9u);
}

TEST_F(DayTables, UpdateTradeMovesRangeTotalsAndAverage) {
  struct Step {
    int64_t rate;
    uint32_t qty;
    TRowChange change;
    int64_t open, high, low, last, avg;
    uint32_t total;
    int32_t trades;
  };
  const std::vector<Step> steps = {
      // first trade: a new row
      {Fx(101.25), 100, {false, true}, Fx(101.25), Fx(101.25), Fx(101.25), Fx(101.25), Fx(101.25), 100, 1},
      // (100 x 101.25 + 200 x 99) / 300 = 99.75, kept in whole rupees
      {Fx(99.00), 300, {true, false}, Fx(101.25), Fx(101.25), Fx(99), Fx(99), Fx(100), 300, 2},
      // a report behind the stored total moves only open, high and low
      {Fx(105.00), 200, {false, false}, Fx(101.25), Fx(105), Fx(99), Fx(99), Fx(100), 300, 2},
      // the same total again: last moves, no new trade
      {Fx(104.00), 300, {true, false}, Fx(101.25), Fx(105), Fx(99), Fx(104), Fx(100), 300, 2},
      // the day's volume is unsigned: past 2^31 the row keeps moving
      {Fx(106.00), 2147483900u, {true, false}, Fx(101.25), Fx(106), Fx(99), Fx(106), Fx(106), 2147483900u, 3},
      {Fx(98.00), 4000000000u, {true, false}, Fx(101.25), Fx(106), Fx(98), Fx(98), Fx(102), 4000000000u, 4},
  };
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(n++);
    const TRowChange c = ohlc->UpdateTrade('N', 500, 0, s.rate, s.qty, At(36000 + n));
    EXPECT_EQ(c.changed, s.change.changed);
    EXPECT_EQ(c.appended, s.change.appended);
    const TOHLCRow r = Row(500);
    EXPECT_EQ(r.Exch, 'N');
    EXPECT_EQ(r.Open, s.open);
    EXPECT_EQ(r.High, s.high);
    EXPECT_EQ(r.Low, s.low);
    EXPECT_EQ(r.Last, s.last);
    EXPECT_EQ(r.Avg, s.avg);
    EXPECT_EQ(r.TotalQty, s.total);
    EXPECT_EQ(r.Trades, s.trades);
  }
  // the stored text form of the average
  ASSERT_TRUE(ohlc->SeekScrip(500));
  EXPECT_EQ(ReadCurrencyField(*ohlc->Data()->Field("AvgRate")), Fx(102));
  EXPECT_EQ(ohlc->Data()->Field("AvgRate")->Str(), "102.0000");

  // A rate no market has (a corrupt feed) saturates the average instead of overflowing.
  ohlc->UpdateTrade('N', 501, 0, Fx(100), 10, At(36000));
  ohlc->UpdateTrade('N', 501, 0, INT64_MAX / 2, 20, At(36001));
  ASSERT_TRUE(ohlc->SeekScrip(501));
  EXPECT_GT(ReadCurrencyField(*ohlc->Data()->Field("AvgRate")), Fx(100));
}

TEST_F(DayTables, UpdateTradeStampsLaterTimesAndTimesWellBefore) {
  const struct {
    int32_t offset;  // from the stored time
    bool moves;
  } cases[] = {{+1, true}, {-5, false}, {-10, false}, {-11, true}};
  for (const auto& c : cases) {
    ohlc->UpdateTrade('N', 9, 0, Fx(10), 1, At(40000));  // stored time At(40000)
    ASSERT_TRUE(ohlc->SeekScrip(9));
    ohlc->Data()->Field("Timeno")->AssignInt(At(40000));
    ohlc->Data()->Update();
    ohlc->UpdateTrade('N', 9, 0, Fx(10), 1, At(40000 + c.offset));
    EXPECT_EQ(Row(9).Time, c.moves ? At(40000 + c.offset) : At(40000)) << c.offset;
  }
}

TEST_F(DayTables, QuoteFieldsFollowTheirStamps) {
  // absent: a row from the blank row, no trade counted
  TRowChange c = ohlc->UpdateQuoteField('B', 77, Fx(250), "OP", At(100));
  EXPECT_TRUE(c.appended);
  TOHLCRow r = Row(77);
  EXPECT_EQ(r.Exch, 'B');
  EXPECT_EQ(r.Open, Fx(250));
  EXPECT_EQ(r.Trades, 0);
  EXPECT_EQ(r.Time, At(100));

  const struct {
    const char* name;
    int64_t value;
    int32_t time;
    bool changed;
  } steps[] = {
      {"OP", Fx(250), At(200), false},  // equal value: nothing
      {"OP", Fx(251), At(50), false},   // older stamp: ignored
      {"OP", Fx(251), At(100), true},   // same stamp counts
      {"HI", Fx(260), At(300), true},
      {"XX", Fx(1), At(400), false},    // unknown name: nothing, not even the time
      {"TQ", 120000, At(500), true},    // 12 units
  };
  for (const auto& s : steps) {
    c = ohlc->UpdateQuoteField('B', 77, s.value, s.name, s.time);
    EXPECT_EQ(c.changed, s.changed) << s.name << " " << s.time;
    EXPECT_FALSE(c.appended);
  }
  r = Row(77);
  EXPECT_EQ(r.Open, Fx(251));
  EXPECT_EQ(r.High, Fx(260));
  EXPECT_EQ(r.TotalQty, 12);
  EXPECT_EQ(r.Time, At(500));
}

TEST_F(DayTables, FieldsByName) {
  ohlc->UpdateTrade('N', 3, 0, Fx(100), 10, At(1));   // open = high = low = last = avg = 100
  ohlc->UpdateTrade('N', 3, 0, Fx(110), 20, At(2));   // high 110, last 110
  ASSERT_TRUE(ohlc->SeekScrip(3));
  const struct {
    const char* name;
    int64_t write;
    int64_t read;  // read back through the same name
  } cases[] = {
      {"PC", Fx(98.5), Fx(98.5)},  {"LR", Fx(105), Fx(105)},   {"OC", Fx(106), Fx(106)},
      {"AR", Fx(103), Fx(103)},    {"AR", Fx(120), Fx(106)},   // above the high: the last rate
      {"AR", Fx(99), Fx(106)},     // below the low
      {"TQ", 125000, 130000},      {"TC", 40000, 40000},       {"OI", 5000000, 5000000},
      {"B1", Fx(104.5), Fx(104.5)}, {"O1", Fx(105.5), Fx(105.5)},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(ohlc->SetFieldByName(c.name, c.write));
    int64_t v;
    EXPECT_TRUE(ohlc->GetFieldByName(c.name, v));
    EXPECT_EQ(v, c.read) << c.name << " " << c.write;
  }
  int64_t v = 1;
  EXPECT_FALSE(ohlc->SetFieldByName("ZZ", 5));
  EXPECT_FALSE(ohlc->GetFieldByName("ZZ", v));
  EXPECT_EQ(v, 0);
  ohlc->Data()->Update();
  const TOHLCRow r = Row(3);
  EXPECT_EQ(r.Close, 0);  // "OC" never reaches the close column
  EXPECT_EQ(r.Last, Fx(106));
  EXPECT_EQ(r.TotalQty, 13);
  EXPECT_EQ(r.Trades, 4);
  EXPECT_EQ(r.OpenInt, 500);
}

TEST_F(DayTables, ReadRowReplacesAnAverageOutsideTheRange) {
  ohlc->UpdateTrade('N', 4, 0, Fx(100), 10, At(1));
  ASSERT_TRUE(ohlc->SeekScrip(4));
  ohlc->Data()->Field("AvgRate")->AssignCurrency(Fx(90));
  ohlc->Data()->Field("LastRate")->AssignCurrency(Fx(100));
  ohlc->Data()->Update();
  EXPECT_EQ(Row(4).Avg, Fx(100));

  TOHLCRow blank;
  EXPECT_FALSE(ohlc->ReadRow('M', 404, blank));
  EXPECT_EQ(blank.Exch, 'M');
  EXPECT_EQ(blank.ScripNo, 404);
  EXPECT_EQ(blank.Open, 0);
}

TEST_F(DayTables, BidAndOffer) {
  int64_t bid, offer;
  EXPECT_FALSE(ohlc->GetBidOffer(8, bid, offer));
  EXPECT_TRUE(ohlc->UpdateBidOffer('F', 8, Fx(10.5), Fx(10.6), At(5)).appended);
  EXPECT_TRUE(ohlc->UpdateBidOffer('F', 8, Fx(10.4), Fx(10.7), At(6)).changed);
  ASSERT_TRUE(ohlc->GetBidOffer(8, bid, offer));
  EXPECT_EQ(bid, Fx(10.4));
  EXPECT_EQ(offer, Fx(10.7));
  EXPECT_EQ(Row(8).Time, At(5));
  EXPECT_EQ(ohlc->RecordCount(), 1);
}

// Without their files every operation is a quiet no-op.
TEST(DayTablesClosed, EveryOperationFindsNothing) {
  TTradeTable trades;
  TOHLCTable ohlc;
  trades.AppendTrade('N', 1, 1, 'T', 1, 1, ' ');
  std::vector<uint8_t> out;
  EXPECT_EQ(trades.ReadTradesForScrip(1, out), 0);
  TOHLCRow row;
  EXPECT_FALSE(ohlc.ReadRow('N', 1, row));
  EXPECT_FALSE(ohlc.UpdateTrade('N', 1, 0, 1, 1, 1).appended);
  EXPECT_FALSE(ohlc.UpdateQuoteField('N', 1, 1, "OP", 1).appended);
  int64_t b, o;
  EXPECT_FALSE(ohlc.GetBidOffer(1, b, o));
  EXPECT_EQ(ohlc.RecordCount(), 0);
}
