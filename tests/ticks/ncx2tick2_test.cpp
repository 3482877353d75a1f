/*
 * Checks that the NCDEX tick builder turns market pictures and open interest into the right Tick2
 * records. Each test builds a Builder, which writes a token file mapping scrip numbers to tokens
 * into a temporary data root. It then starts the builder under a clock frozen at 10:00 and
 * collects every record from each batch the builder's output hands over. A test feeds input
 * through OnMarketPictureTick or OnOpenInterestTick and calls Flushed to hand over whatever is
 * pending. It then asserts record kinds, fields, log lines and batch names. The token file must
 * exist before Start, because Start reads it only once.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "store/TickTesting.h"
#include "support/UtilsDir.h"
#include "testing/TempDir.h"
#include "ticks/NCX2Tick2.h"

namespace {

// The frozen clock and every picture use this time, so each record's tick time is compared with
// DateTimeToTickTime(kAt10).
const TDateTime kAt10 = EncodeDateTime(2026, 12, 14, 10, 0, 0);
// Pictures carry the exchange token. Records must carry the scrip number the token file maps it to
// (kScrip), never the token itself.
constexpr int32_t kToken = 30005;
constexpr int32_t kScrip = 2600005;

// Makes the masters directory, then writes one encoded record per (scrip, token) pair in binary
// mode. It has to run before builder.Start for the pairs to be loaded.
void WriteTokenFile(const std::vector<std::pair<int32_t, int32_t>>& pairs) {
  CheckOrMakeFullPath("\\zelvane\\masters\\");
  std::ofstream out(MapPath(kNcdexTokenFile), std::ios::binary);
  for (const auto& [scrip, token] : pairs) out << EncodeTokenRecord(scrip, token, "GUARSEED");
}

// Members are built in declaration order, so the data root and frozen clock exist before the
// builder is constructed.
struct Builder {
  TempDataRoot root;
  FrozenClock clock{kAt10};
  TFormNCX2Tick2 builder;
  std::vector<Tick2> ticks;
  std::vector<std::string> batch_names;

  explicit Builder(bool with_token_file = true) {
    // The second pair (2600001, 30001) is used by the open-interest test. Passing false leaves the
    // file absent to test the unreadable-file path.
    if (with_token_file) WriteTokenFile({{kScrip, kToken}, {2600001, 30001}});
    builder.Start();
    // Every batch is split into Tick2 records with TickCount and TickAt and appended in order.
    // ticks therefore holds all records across all batches, and batch_names holds one name per
    // handover.
    builder.Output().OnTickBatch.Set([this](int32_t, char, const std::string& name, const Bytes& s, int32_t, uint8_t) {
      batch_names.push_back(name);
      for (size_t i = 0; i < TickCount(s.size()); ++i) ticks.push_back(TickAt(s.data(), s.size(), i));
    });
  }
  // Moves the frozen clock on by 1000 and sends the NCX end-of-block signal, so records still
  // pending are handed over. It returns all records collected so far, not just the new ones.
  std::vector<Tick2>& Flushed() {
    clock.Advance(1000);
    builder.OnSignal("NCX", "datapacket.over.");
    return ticks;
  }
  std::string Kinds() {
    std::string k;
    for (const Tick2& t : Flushed()) k += t.Kind;
    return k;
  }
  // Counts lines containing text as a substring, so a longer message also matches a shorter search
  // text.
  int LogLinesWith(const std::string& text) {
    int n = 0;
    for (const auto& line : builder.Log().Lines()) n += line.find(text) != std::string::npos;
    return n;
  }
};

// Gives five levels with bids at 99.5, 98.5, ... (quantities 100..104) and offers at 100.5, 101.5,
// ... (200..204). It has no close and no trade, so on its own it yields only the compact depth
// record "1".
TIMLUsableMarketPicture Picture() {
  TIMLUsableMarketPicture p = MakeUsableMarketPicture('C');
  p.ScripCode = kToken;
  p.Time = kAt10;
  for (int i = 0; i < 5; ++i) {
    p.BidQty[i] = 100 + i;
    p.BidRate[i] = 99.5f - static_cast<float>(i);
    p.OfferRate[i] = 100.5f + static_cast<float>(i);
    p.OfferQty[i] = 200 + i;
  }
  return p;
}
// Adds a close, day range, last rate, quantity, turnover, average and totals, so the picture
// yields C, T, X and D, plus P when totals are switched on.
TIMLUsableMarketPicture Traded() {
  TIMLUsableMarketPicture p = Picture();
  p.PrevClose = 98.0f;
  p.Open = 99.0f;
  p.High = 101.0f;
  p.Low = 97.5f;
  p.LastRate = 100.0f;
  p.TotalQty = 1000;
  p.AvgRate = 99.75f;
  p.Turnover = 997500000;
  p.TotalBuy = 5000;
  p.TotalSell = 6000;
  return p;
}
// The first five counts belong to bid levels 1..5 and the last five to offer levels 1..5, as the
// five-level test reads kOrders[i] and kOrders[5 + i].
const TNCXOrderCounts kOrders{1, 2, 3, 4, 5, 11, 12, 13, 14, 15};

// ---------------------------------------------------------------- the records of each rule

struct PictureCase {
  // Gives the case name used as the test-name suffix.
  const char* name;
  std::function<TIMLUsableMarketPicture()> picture;
  // Copied into the builder's five_levels and send_totals switches before the picture is fed.
  bool five_levels, totals;
  std::string kinds;
};

class NcxPictureRecords : public testing::TestWithParam<PictureCase> {};

// Whatever records a case yields, each must carry exchange 'X', the mapped scrip and the picture's
// time.
TEST_P(NcxPictureRecords, GivesTheRecordsOfItsRules) {
  const PictureCase& c = GetParam();
  Builder b;
  b.builder.five_levels = c.five_levels;
  b.builder.send_totals = c.totals;
  b.builder.OnMarketPictureTick(c.picture(), kOrders);
  EXPECT_EQ(b.Kinds(), c.kinds);
  for (const Tick2& t : b.ticks) {
    EXPECT_EQ(t.Exchange, 'X');
    EXPECT_EQ(t.ScripNo(), kScrip);
    EXPECT_EQ(t.TickTime(), DateTimeToTickTime(kAt10));
  }
}

// BigBidQuantity puts 70000 in the level-1 bid. That does not fit the 16-bit quantities read from
// a compact record, so depth becomes a bid and offer Q pair instead of "1". FiveLevels replaces
// "1" with ten Q records after CTXDP.
INSTANTIATE_TEST_SUITE_P(
    Ncdex, NcxPictureRecords,
    testing::Values(
        PictureCase{"CloseOnly", [] { auto p = Picture(); p.PrevClose = 98.0f; return p; }, false, false, "C1"},
        PictureCase{"NoCloseNoTrade", [] { return Picture(); }, false, false, "1"},
        // A quantity without a last rate is no trade.
        PictureCase{"QuantityWithoutRate", [] { auto p = Traded(); p.LastRate = 0; return p; }, false, false, "C1"},
        PictureCase{"Traded", [] { return Traded(); }, false, false, "CTXD1"},
        PictureCase{"TradedWithTotals", [] { return Traded(); }, false, true, "CTXDP1"},
        // The totals need only an average, not a traded quantity.
        PictureCase{"TotalsWithoutTrade", [] { auto p = Picture(); p.AvgRate = 50.0f; return p; }, false, true, "P1"},
        PictureCase{"BigBidQuantity", [] { auto p = Picture(); p.BidQty[0] = 70000; return p; }, false, false, "QQ"},
        PictureCase{"FiveLevels", [] { return Traded(); }, true, true, "CTXDPQQQQQQQQQQ"}),
    [](const auto& info) { return std::string(info.param.name); });

// With totals on, Traded yields C, T, X, D, P and 1 in that order. The trade record's quantity is
// 0, and its volume carries TotalQty (1000). The byte at offset 23 of the totals record holds 'P'.
TEST(NcxBuilder, TradeRecordsCarryTheirFields) {
  Builder b;
  b.builder.send_totals = true;
  b.builder.OnMarketPictureTick(Traded(), kOrders);
  const std::vector<Tick2>& t = b.Flushed();
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t[0].GetI32(tick2::kValueTrades), 0);
  EXPECT_EQ(t[0].GetF32(tick2::kClosePrice), 98.0f);
  EXPECT_EQ(t[1].GetF32(tick2::kTradePrice), 100.0f);
  EXPECT_EQ(t[1].GetI32(tick2::kTradeQty), 0);
  EXPECT_EQ(t[1].GetU32(tick2::kTradeVolume), 1000u);
  EXPECT_EQ(t[1].GetU8(tick2::kTradeFlag), 'T');
  EXPECT_EQ(t[2].GetI32(tick2::kValueTrades), 0);
  EXPECT_EQ(t[2].GetI64(tick2::kValue), 997500000);
  EXPECT_EQ(t[3].GetF32(tick2::kOpen), 99.0f);
  EXPECT_EQ(t[3].GetF32(tick2::kHigh), 101.0f);
  EXPECT_EQ(t[3].GetF32(tick2::kLow), 97.5f);
  EXPECT_EQ(t[4].GetF32(tick2::kAvgPrice), 99.75f);
  EXPECT_EQ(t[4].GetI32(tick2::kTotalBuy), 5000);
  EXPECT_EQ(t[4].GetI32(tick2::kTotalSell), 6000);
  EXPECT_EQ(t[4].GetU8(23), 'P');
  EXPECT_EQ(t[5].GetF32(tick2::kBidPrice), 99.5f);
  EXPECT_EQ(t[5].GetF32(tick2::kOfferPrice), 100.5f);
  EXPECT_EQ(t[5].GetU16(tick2::kBidQty), 100);
  EXPECT_EQ(t[5].GetU16(tick2::kOfferQty), 200);
}

// A zero high and low are replaced by the last rate, so both become 100.
TEST(NcxBuilder, DayRangeFollowsTheLastRate) {
  Builder b;
  TIMLUsableMarketPicture p = Traded();
  p.High = 0;
  p.Low = 0;
  b.builder.OnMarketPictureTick(p, kOrders);
  const Tick2& d = b.Flushed()[3];
  ASSERT_EQ(d.Kind, 'D');
  EXPECT_EQ(d.GetF32(tick2::kHigh), 100.0f);
  EXPECT_EQ(d.GetF32(tick2::kLow), 100.0f);
}

// Records alternate bid and offer per level: level n's bid is at 2n-2 and its offer at 2n-1. For
// level 3 that is bid t[4] at 97.5 with quantity 102 and 3 orders, and offer t[5] at 102.5 with
// quantity 202 and 13 orders.
TEST(NcxBuilder, FiveLevelsGiveTenQRecordsWithOrderCounts) {
  Builder b;
  b.builder.five_levels = true;
  b.builder.OnMarketPictureTick(Picture(), kOrders);
  const std::vector<Tick2>& t = b.Flushed();
  ASSERT_EQ(t.size(), 10u);
  for (int n = 1; n <= 5; ++n) {
    const Tick2& bid = t[static_cast<size_t>(2 * n - 2)];
    const Tick2& offer = t[static_cast<size_t>(2 * n - 1)];
    const size_t i = static_cast<size_t>(n - 1);
    EXPECT_EQ(bid.Kind, 'Q');
    EXPECT_EQ(bid.GetU8(tick2::kQSide), 'B');
    EXPECT_EQ(bid.GetU8(tick2::kQLevel), n);
    EXPECT_EQ(bid.GetF32(tick2::kQPrice), Picture().BidRate[i]);
    EXPECT_EQ(bid.GetI32(tick2::kQQty), 100 + n - 1);
    EXPECT_EQ(bid.GetI16(tick2::kQOrders), kOrders[i]);
    EXPECT_EQ(offer.GetU8(tick2::kQSide), 'O');
    EXPECT_EQ(offer.GetU8(tick2::kQLevel), n);
    EXPECT_EQ(offer.GetF32(tick2::kQPrice), Picture().OfferRate[i]);
    EXPECT_EQ(offer.GetI32(tick2::kQQty), 200 + n - 1);
    EXPECT_EQ(offer.GetI16(tick2::kQOrders), kOrders[5 + i]);
  }
}

// A level-1 offer of 80000 also turns depth into a Q pair. Each side keeps its full quantity and
// its own order count (1 for the bid, 11 for the offer).
TEST(NcxBuilder, BigQuantityKeepsBothSidesInFull) {
  Builder b;
  TIMLUsableMarketPicture p = Picture();
  p.OfferQty[0] = 80000;
  b.builder.OnMarketPictureTick(p, kOrders);
  const std::vector<Tick2>& t = b.Flushed();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].GetI32(tick2::kQQty), 100);
  EXPECT_EQ(t[0].GetI16(tick2::kQOrders), 1);
  EXPECT_EQ(t[1].GetI32(tick2::kQQty), 80000);
  EXPECT_EQ(t[1].GetI16(tick2::kQOrders), 11);
}

// ---------------------------------------------------------------- tokens, open interest, batches

TEST(NcxBuilder, MissingTokenIsLoggedAndMakesNothing) {
  Builder b;
  TIMLUsableMarketPicture p = Traded();
  // 30099 is not in the token file.
  p.ScripCode = 30099;
  b.builder.OnMarketPictureTick(p, kOrders);
  b.builder.OnOpenInterestTick(30099, 1234, kAt10);
  EXPECT_TRUE(b.Flushed().empty());
  // Two lines match because the open-interest message also contains the shorter text. The next
  // check tells them apart.
  EXPECT_EQ(b.LogLinesWith("token 30099 is missing"), 2);
  EXPECT_EQ(b.LogLinesWith("token 30099 is missing OI 1234"), 1);
  EXPECT_EQ(b.builder.MissingTokens(), 2u);
}

// The record takes the time passed in (11:30), not the clock's time. An open interest of zero
// still gives a record, and the high and low stay 0.
TEST(NcxBuilder, OpenInterestGivesAnIRecordEvenForZero) {
  Builder b;
  const TDateTime at = EncodeDateTime(2026, 12, 14, 11, 30, 0);
  b.builder.OnOpenInterestTick(kToken, 4321, at);
  b.builder.OnOpenInterestTick(30001, 0, at);
  const std::vector<Tick2>& t = b.Flushed();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].Kind, 'I');
  EXPECT_EQ(t[0].Exchange, 'X');
  EXPECT_EQ(t[0].ScripNo(), kScrip);
  EXPECT_EQ(t[0].TickTime(), DateTimeToTickTime(at));
  EXPECT_EQ(t[0].GetI32(tick2::kOpenInt), 4321);
  EXPECT_EQ(t[0].GetI32(tick2::kOpenIntHigh), 0);
  EXPECT_EQ(t[0].GetI32(tick2::kOpenIntLow), 0);
  // Token 30001 maps to 2600001 through the second pair the Builder wrote.
  EXPECT_EQ(t[1].ScripNo(), 2600001);
  EXPECT_EQ(t[1].GetI32(tick2::kOpenInt), 0);
}

// The first batch of an NCX builder carries the nfo series name, numbered from 10001.
TEST(NcxBuilder, FirstBatchIsNfo10001) {
  Builder b;
  b.builder.OnMarketPictureTick(Traded(), kOrders);
  b.Flushed();
  ASSERT_FALSE(b.batch_names.empty());
  EXPECT_EQ(b.batch_names[0], "scast.ticks.nfo.10001");
}

TEST(NcxBuilder, MissingTokenFileLeavesAnEmptyListWithOneLine) {
  Builder b(false);
  EXPECT_EQ(b.builder.Tokens().Count(), 0u);
  // An absent token file leaves an empty list and a single log line.
  EXPECT_EQ(b.LogLinesWith("Q8NCXScripsV3.dat cannot be read"), 1);
  b.builder.OnMarketPictureTick(Traded(), kOrders);
  EXPECT_EQ(b.LogLinesWith("token 30005 is missing"), 1);
  // Start runs once.
  WriteTokenFile({{kScrip, kToken}});
  b.builder.Start();
  EXPECT_EQ(b.builder.Tokens().Count(), 0u);
}

}  // namespace
