/*
 * Checks that the NSE cash tick builder turns market pictures and index records into Tick2 records
 * under exchange 'N'. A Builder writes the demo master set into a temporary data root, starts the
 * builder under a clock frozen at 10:00 and collects every handed-over batch. Tests feed
 * OnMarketPicture or OnIndex, then call Flushed, which moves the clock on and sends the NSE
 * end-of-block signal. They assert record kinds, fields, the depth encoding chosen, when batches
 * are handed over, the totals switch, logging of unknown tokens and the 08:58 cut for index ticks.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "store/DemoMasters.h"
#include "store/TickTesting.h"
#include "testing/TempDir.h"
#include "ticks/NSECM2Tick2.h"

namespace {

const TDateTime kAt10 = EncodeDateTime(2026, 12, 14, 10, 0, 0);

struct Builder {
  TempDataRoot root;
  FrozenClock clock{kAt10};
  TFormNseCM2Tick2 builder;
  std::vector<Tick2> ticks;
  std::vector<std::string> batch_names;

  Builder() {
    std::string error;
    // The masters must be written before Start so that tokens resolve to scrips. If writing fails,
    // the error text is shown with the failure.
    EXPECT_TRUE(demo::WriteMasterSet(demo::BuildMasterSet(kAt10), TMasterTable::kMastersDir, &error)) << error;
    builder.Start(true);
    // Batches are split into records and appended in order, and each handover adds one batch name.
    builder.Output().OnTickBatch.Set([this](int32_t, char, const std::string& name, const Bytes& s, int32_t, uint8_t) {
      batch_names.push_back(name);
      for (size_t i = 0; i < TickCount(s.size()); ++i) ticks.push_back(TickAt(s.data(), s.size(), i));
    });
  }
  // Everything pending, handed over as the end of a block does.
  std::vector<Tick2>& Flushed() {
    clock.Advance(1000);
    builder.OnSignal("NSE", "datapacket.over.");
    return ticks;
  }
  std::string Kinds() {
    std::string k;
    for (const Tick2& t : Flushed()) k += t.Kind;
    return k;
  }
};

// Zeroes the whole record, then fills only level 1 of the depth. The token is demo cash entry 5,
// so records must carry kNseCash.Scrip(5).
TNSEMarketPicture Picture() {
  TNSEMarketPicture p;
  std::memset(&p, 0, sizeof p);
  p.RecordLetter = 'M';
  p.Exchange = 'N';
  p.Token = demo::kNseCash.Token(5);
  p.MessageTime = kAt10;
  p.BidQty[0] = 100;
  p.BidPrice[0] = 99.5f;
  p.OfferPrice[0] = 100.5f;
  p.OfferQty[0] = 200;
  return p;
}

// A close with no trade gives a close record and a compact depth record. The compact record holds
// the level-1 prices and 16-bit quantities.
TEST(NseCM2Tick2, CloseOnlyGivesCloseAndCompactDepth) {
  Builder b;
  TNSEMarketPicture p = Picture();
  p.Close = 100.5f;
  b.builder.OnMarketPicture(p);
  ASSERT_EQ(b.Kinds(), "C1");
  const Tick2& c = b.ticks[0];
  EXPECT_EQ(c.Exchange, 'N');
  EXPECT_EQ(c.ScripNo(), demo::kNseCash.Scrip(5));
  EXPECT_EQ(c.TickTime(), DateTimeToTickTime(kAt10));
  EXPECT_EQ(c.GetF32(tick2::kClosePrice), 100.5f);
  const Tick2& d = b.ticks[1];
  EXPECT_EQ(d.GetF32(tick2::kBidPrice), 99.5f);
  EXPECT_EQ(d.GetF32(tick2::kOfferPrice), 100.5f);
  EXPECT_EQ(d.GetU16(tick2::kBidQty), 100);
  EXPECT_EQ(d.GetU16(tick2::kOfferQty), 200);
  EXPECT_EQ(b.batch_names.at(0), "scast.ticks.nse.10001");
}

// With no close there is no C record. Both the trade and day-range records take the last trade
// time (09:59:30), not the message time. Here the trade quantity is LastTradeQty (7).
TEST(NseCM2Tick2, TradeGivesTradeValueAndRangeInOrder) {
  Builder b;
  TNSEMarketPicture p = Picture();
  p.Volume = 1500;
  p.LastTradedPrice = 50.0f;
  p.LastTradeQty = 7;
  p.LastTradeTime = EncodeDateTime(2026, 12, 14, 9, 59, 30);
  p.TradedValue = 987654321;
  p.Open = 49.0f;
  b.builder.OnMarketPicture(p);
  ASSERT_EQ(b.Kinds(), "TXD1");
  const int32_t trade_time = DateTimeToTickTime(p.LastTradeTime);
  const Tick2& t = b.ticks[0];
  EXPECT_EQ(t.TickTime(), trade_time);
  EXPECT_EQ(t.GetF32(tick2::kTradePrice), 50.0f);
  EXPECT_EQ(t.GetI32(tick2::kTradeQty), 7);
  EXPECT_EQ(t.GetU32(tick2::kTradeVolume), 1500u);
  EXPECT_EQ(t.GetU8(tick2::kTradeFlag), 'T');
  EXPECT_EQ(b.ticks[1].GetI64(tick2::kValue), 987654321);
  const Tick2& d = b.ticks[2];
  EXPECT_EQ(d.TickTime(), trade_time);
  EXPECT_EQ(d.GetF32(tick2::kOpen), 49.0f);
  EXPECT_EQ(d.GetF32(tick2::kHigh), 50.0f);  // high 0 and low 0 give the trade price
  EXPECT_EQ(d.GetF32(tick2::kLow), 50.0f);
}

struct DepthCase {
  const char* name;
  bool five_levels;
  // Quantity placed in the level-1 bid.
  int32_t bid_qty;
  std::string kinds;
};

class Depth : public testing::TestWithParam<DepthCase> {};

// The loop walks the records in pairs while they are Q, checking bid-then-offer sides and levels
// 1, 2, .... The first pair must keep the full bid quantity.
TEST_P(Depth, ChoosesItsEncoding) {
  Builder b;
  b.builder.five_levels = GetParam().five_levels;
  TNSEMarketPicture p = Picture();
  p.BidQty[0] = GetParam().bid_qty;
  b.builder.OnMarketPicture(p);
  EXPECT_EQ(b.Kinds(), GetParam().kinds);
  for (size_t i = 0; i + 1 < b.ticks.size(); i += 2) {
    if (b.ticks[i].Kind != 'Q') break;
    EXPECT_EQ(b.ticks[i].GetU8(tick2::kQSide), 'B');
    EXPECT_EQ(b.ticks[i + 1].GetU8(tick2::kQSide), 'O');
    EXPECT_EQ(b.ticks[i].GetU8(tick2::kQLevel), i / 2 + 1);
  }
  if (b.ticks.size() >= 2 && b.ticks[0].Kind == 'Q') {
    EXPECT_EQ(b.ticks[0].GetI32(tick2::kQQty), GetParam().bid_qty);
    EXPECT_EQ(b.ticks[1].GetI32(tick2::kQQty), 200);
    EXPECT_EQ(b.ticks[1].GetF32(tick2::kQPrice), 100.5f);
  }
}

// 65000 still fits a compact record, while 70000 forces a Q pair. Five levels always give ten Q
// records, even though only level 1 holds a quote.
INSTANTIATE_TEST_SUITE_P(NseCash, Depth,
                         testing::Values(DepthCase{"Compact", false, 65000, "1"},
                                         DepthCase{"AboveCompactLimit", false, 70000, "QQ"},
                                         DepthCase{"FiveLevels", true, 100, "QQQQQQQQQQ"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Moving the clock on before the picture lets the first flagged write hand over what is pending.
// After this one call only one batch of two records has arrived.
TEST(NseCM2Tick2, FiveLevelsFlushAtEveryOfferRecord) {
  Builder b;
  b.builder.five_levels = true;
  b.clock.Advance(1000);
  b.builder.OnMarketPicture(Picture());
  // The first flagged write (level 1 offer) hands over the first two records.
  ASSERT_EQ(b.batch_names.size(), 1u);
  EXPECT_EQ(b.ticks.size(), 2u);
}

// The first picture is fed with totals off and gives only "1". The second, with the switch on,
// adds a P record before its depth, giving "1P1". ticks[1] is that P record.
TEST(NseCM2Tick2, TotalsOnlyWithTheirSwitch) {
  Builder b;
  TNSEMarketPicture p = Picture();
  p.AveragePrice = 101.25f;
  p.TotalBuyQty = 5000;
  p.TotalSellQty = 6000;
  b.builder.OnMarketPicture(p);
  b.builder.send_totals = true;
  b.builder.OnMarketPicture(p);
  ASSERT_EQ(b.Kinds(), "1P1");
  const Tick2& t = b.ticks[1];
  EXPECT_EQ(t.GetF32(tick2::kAvgPrice), 101.25f);
  EXPECT_EQ(t.GetI32(tick2::kTotalBuy), 5000);
  EXPECT_EQ(t.GetI32(tick2::kTotalSell), 6000);
  EXPECT_EQ(t.GetU8(23), 'P');
}

// Token 77 is not in the demo masters. Each picture logs again rather than only the first time.
TEST(NseCM2Tick2, UnknownTokenIsLoggedEveryTime) {
  Builder b;
  TNSEMarketPicture p = Picture();
  p.Token = 77;
  b.builder.OnMarketPicture(p);
  b.builder.OnMarketPicture(p);
  EXPECT_TRUE(b.Flushed().empty());
  int lines = 0;
  for (const auto& l : b.builder.Log().Lines()) lines += l.find("token 77 is missing") != std::string::npos;
  EXPECT_EQ(lines, 2);
}

struct IndexCase {
  const char* name;
  TDateTime time;
  float close;
  std::string kinds;
};

class IndexTicks : public testing::TestWithParam<IndexCase> {};

// High is 0 and Value is 18100. After the cut, the trade record takes Value as its price with zero
// quantity and volume. The day range takes 18100 as its high and 17990 as its low, and holds 0 at
// byte 23.
TEST_P(IndexTicks, FollowTheMorningCut) {
  Builder b;
  TNSEIndexRecord r{};
  r.Letter = 'N';
  r.ScripNo = 8699;
  r.DateTime = GetParam().time;
  r.Close = GetParam().close;
  r.Open = 18000.0f;
  r.High = 0.0f;
  r.Low = 17990.0f;
  r.Value = 18100.0f;
  b.builder.OnIndex(r);
  ASSERT_EQ(b.Kinds(), GetParam().kinds);
  for (const Tick2& t : b.ticks) EXPECT_EQ(t.ScripNo(), 8699);
  if (GetParam().kinds == "CTD") {
    EXPECT_EQ(b.ticks[1].GetF32(tick2::kTradePrice), 18100.0f);
    EXPECT_EQ(b.ticks[1].GetI32(tick2::kTradeQty), 0);
    EXPECT_EQ(b.ticks[1].GetU32(tick2::kTradeVolume), 0u);
    EXPECT_EQ(b.ticks[2].GetF32(tick2::kHigh), 18100.0f);
    EXPECT_EQ(b.ticks[2].GetF32(tick2::kLow), 17990.0f);
    EXPECT_EQ(b.ticks[2].GetU8(23), 0);
  }
}

// The cut is exclusive: exactly 08:58:00 gives only the close, one second later adds T and D. A
// zero close drops C.
INSTANTIATE_TEST_SUITE_P(
    NseCash, IndexTicks,
    testing::Values(IndexCase{"At0858", EncodeDateTime(2026, 12, 14, 8, 58, 0), 18050.0f, "C"},
                    IndexCase{"After0858", EncodeDateTime(2026, 12, 14, 8, 58, 1), 18050.0f, "CTD"},
                    IndexCase{"NoClose", EncodeDateTime(2026, 12, 14, 10, 0, 0), 0.0f, "TD"}),
    [](const auto& info) { return std::string(info.param.name); });

// A record written without a flush stays pending however far the clock moves, until the
// end-of-block signal.
TEST(NseCM2Tick2, UnflaggedRecordsWaitForTheEndOfTheBlock) {
  Builder b;
  TNSEIndexRecord r{};
  r.ScripNo = 8699;
  r.DateTime = EncodeDateTime(2026, 12, 14, 8, 0, 0);
  r.Close = 18050.0f;
  b.builder.OnIndex(r);  // a close only: written without flush
  b.clock.Advance(1000);
  EXPECT_TRUE(b.ticks.empty());
  b.builder.OnSignal("NSE", "datapacket.over.");
  EXPECT_EQ(b.ticks.size(), 1u);
}

}  // namespace
