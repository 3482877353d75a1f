// The NSE F&O and currency tick builders on the demo masters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "store/DemoMasters.h"
#include "store/TickTesting.h"
#include "testing/TempDir.h"
#include "ticks/NSECF2Tick2.h"
#include "ticks/NSEFO2Tick2.h"

namespace {

// The trade time is two seconds before the message time, so records taking either time can be told
// apart.
const TDateTime kAt10 = EncodeDateTime(2026, 12, 14, 10, 0, 0);
const TDateTime kTraded = EncodeDateTime(2026, 12, 14, 9, 59, 58);

// Holds the F&O and currency builders under one data root and clock. fo is started first, then cf
// is given pointers to fo's future and option tables before its own Start, so both members must
// live together.
struct Builders {
  TempDataRoot root;
  FrozenClock clock{kAt10};
  TFormNseFO2Tick2 fo;
  TFormNseCF2Tick2 cf;
  std::vector<Tick2> ticks;
  std::vector<std::string> batch_names;

  Builders() {
    std::string error;
    EXPECT_TRUE(demo::WriteMasterSet(demo::BuildMasterSet(kAt10), TMasterTable::kMastersDir, &error)) << error;
    fo.Start();
    cf.UseTables(&fo.FutTable(), &fo.OptTable());
    cf.Start();
    // One collector serves both outputs, so ticks and batch_names interleave in the order the two
    // builders hand over.
    const auto collect = [this](int32_t, char, const std::string& name, const Bytes& s, int32_t, uint8_t) {
      batch_names.push_back(name);
      for (size_t i = 0; i < TickCount(s.size()); ++i) ticks.push_back(TickAt(s.data(), s.size(), i));
    };
    fo.Output().OnTickBatch.Set(collect);
    cf.Output().OnTickBatch.Set(collect);
  }
  // Whatever is pending, handed over as a later flagged write would.
  std::vector<Tick2>& Flushed() {
    clock.Advance(1000);
    // Flushes both outputs directly instead of sending an end-of-block signal.
    fo.Output().FlushTicks();
    cf.Output().FlushTicks();
    return ticks;
  }
  std::string Kinds() {
    std::string k;
    for (const Tick2& t : Flushed()) k += t.Kind;
    return k;
  }
};

// Fills every part a picture can yield: close, range, trade, value, average and five levels. Bid
// order counts are 2..6 and offer counts 4..8.
TNSEMarketPicture FOPicture(int32_t token) {
  TNSEMarketPicture p;
  std::memset(&p, 0, sizeof p);
  p.RecordLetter = 'M';
  p.Exchange = 'F';
  p.Token = token;
  p.MessageTime = kAt10;
  p.LastTradeTime = kTraded;
  p.Close = 250.5f;
  p.Open = 251.0f;
  p.High = 255.0f;
  p.Low = 249.0f;
  p.LastTradedPrice = 252.0f;
  p.LastTradeQty = 75;
  p.Volume = 1500;
  p.TradedValue = 3780000000;
  p.AveragePrice = 252.0f;
  for (int i = 0; i < 5; ++i) {
    p.BidQty[i] = 100 + i;
    p.BidPrice[i] = 251.5f - i;
    p.BidOrders[i] = static_cast<int16_t>(2 + i);
    p.OfferQty[i] = 200 + i;
    p.OfferPrice[i] = 252.5f + i;
    p.OfferOrders[i] = static_cast<int16_t>(4 + i);
  }
  return p;
}

// A nonzero TotalQty with a last rate makes a trade. AvgRate feeds the totals record when that
// switch is on.
TIMLUsableMarketPicture CFPicture(int32_t token) {
  TIMLUsableMarketPicture p = MakeUsableMarketPicture('F');
  p.ScripCode = token;
  p.Time = kAt10;
  p.PrevClose = 83.25f;
  p.Open = 83.3f;
  p.High = 83.5f;
  p.Low = 83.1f;
  p.LastRate = 83.4f;
  p.TotalQty = 2;
  p.Turnover = 1470000000;
  p.AvgRate = 73.5f;
  for (int i = 0; i < 5; ++i) {
    p.BidQty[i] = 10 + i;
    p.BidRate[i] = 83.39f - 0.01f * i;
    p.OfferRate[i] = 83.41f + 0.01f * i;
    p.OfferQty[i] = 20 + i;
  }
  return p;
}

// An F&O picture yields the same kinds as a cash one, under exchange 'F'. The close takes the
// message time, and the trade takes LastTradeTime with quantity 0 despite LastTradeQty 75.
TEST(NseFO2Tick2, MarketPictureGivesTheCashRecordsUnderF) {
  Builders b;
  b.fo.OnMarketPicture(FOPicture(demo::kNseFutures.Token(4)));
  ASSERT_EQ(b.Kinds(), "CTXD1");
  for (const Tick2& t : b.ticks) {
    EXPECT_EQ(t.Exchange, 'F');
    EXPECT_EQ(t.ScripNo(), demo::kNseFutures.Scrip(4));
  }
  EXPECT_EQ(b.ticks[0].TickTime(), DateTimeToTickTime(kAt10));
  EXPECT_EQ(b.ticks[0].GetF32(tick2::kClosePrice), 250.5f);
  const Tick2& trade = b.ticks[1];
  EXPECT_EQ(trade.TickTime(), DateTimeToTickTime(kTraded));
  EXPECT_EQ(trade.GetF32(tick2::kTradePrice), 252.0f);
  EXPECT_EQ(trade.GetI32(tick2::kTradeQty), 0);  // no last trade quantity in F&O trades
  EXPECT_EQ(trade.GetU32(tick2::kTradeVolume), 1500u);
  EXPECT_EQ(trade.GetU8(tick2::kTradeFlag), 'T');
  EXPECT_EQ(b.ticks[2].GetI64(tick2::kValue), 3780000000);
  EXPECT_EQ(b.ticks[3].GetF32(tick2::kHigh), 255.0f);
  EXPECT_EQ(b.ticks[3].GetF32(tick2::kLow), 249.0f);
  EXPECT_EQ(b.batch_names.at(0), "scast.ticks.nfo.10001");
}

// A token found only in the options table resolves to the options scrip.
TEST(NseFO2Tick2, OptionsOnlyTokenTicksUnderTheOptionsScrip) {
  Builders b;
  b.fo.OnMarketPicture(FOPicture(demo::kNseOptions.Token(7)));
  ASSERT_FALSE(b.Flushed().empty());
  EXPECT_EQ(b.ticks[0].ScripNo(), demo::kNseOptions.Scrip(7));
}

TEST(NseFO2Tick2, UnknownTokenIsLoggedAndMakesNothing) {
  Builders b;
  // Tokens 99 and 98 are unknown. Each logs one line in call order, and MissingTokens counts both.
  b.fo.OnMarketPicture(FOPicture(99));
  b.fo.OnOpenInterest(98, 1234, kAt10);
  EXPECT_TRUE(b.Flushed().empty());
  ASSERT_EQ(b.fo.Log().Lines().size(), 2u);
  EXPECT_NE(b.fo.Log().Lines()[0].find("token 99 is missing"), std::string::npos);
  EXPECT_NE(b.fo.Log().Lines()[1].find("token 98 is missing OI 1234"), std::string::npos);
  EXPECT_EQ(b.fo.MissingTokens(), 2u);
}

// ---------------------------------------------------------------- open interest

struct OICase {
  const char* name;
  // Routes the case to the currency builder.
  bool currency;
  // Uses OnOpenInterestRange with the case's high and low instead of plain OnOpenInterest.
  bool range;
  int32_t oi, high, low;
  bool record;  // an "I" record is made
};
// Lets gtest print a failing case by its name.
std::ostream& operator<<(std::ostream& os, const OICase& c) { return os << c.name; }

class OpenInterest : public testing::TestWithParam<OICase> {};

// A zero F&O open interest gives no record, even with a range, while a zero currency one still
// does. Records carry 'U' for currency and 'F' for F&O.
TEST_P(OpenInterest, MakesItsRecord) {
  const OICase& c = GetParam();
  Builders b;
  const int32_t token = c.currency ? demo::kNseCurrency.Token(1) : demo::kNseFutures.Token(2);
  const TDateTime at = EncodeDateTime(2026, 12, 14, 10, 5, 0);
  if (c.currency) b.cf.OnOpenInterest(token, c.oi, at);
  else if (c.range) b.fo.OnOpenInterestRange(token, c.oi, c.high, c.low, at);
  else b.fo.OnOpenInterest(token, c.oi, at);
  ASSERT_EQ(b.Flushed().size(), c.record ? 1u : 0u);
  if (!c.record) return;
  const Tick2& t = b.ticks[0];
  EXPECT_EQ(t.Kind, 'I');
  EXPECT_EQ(t.Exchange, c.currency ? 'U' : 'F');
  EXPECT_EQ(t.ScripNo(), c.currency ? demo::kNseCurrency.Scrip(1) : demo::kNseFutures.Scrip(2));
  EXPECT_EQ(t.TickTime(), DateTimeToTickTime(at));
  EXPECT_EQ(t.GetI32(tick2::kOpenInt), c.oi);
  EXPECT_EQ(t.GetI32(tick2::kOpenIntHigh), c.high);
  EXPECT_EQ(t.GetI32(tick2::kOpenIntLow), c.low);
}

INSTANTIATE_TEST_SUITE_P(NseDerivatives, OpenInterest,
                         testing::Values(OICase{"FOPlain", false, false, 4200, 0, 0, true},
                                         OICase{"FOZeroMakesNoRecord", false, false, 0, 0, 0, false},
                                         OICase{"FORange", false, true, 500, 700, 300, true},
                                         OICase{"FORangeOfZero", false, true, 0, 700, 300, false},
                                         OICase{"CurrencyZeroIsARecord", true, false, 0, 0, 0, true},
                                         OICase{"Currency", true, false, 1500, 0, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- currency pictures

TEST(NseCF2Tick2, NoTradeGivesCloseAndDepthAtTheMessageTime) {
  Builders b;
  TIMLUsableMarketPicture p = CFPicture(demo::kNseCurrency.Token(0));
  p.TotalQty = 0;
  b.cf.OnMarketPicture(p, TNSECFOrderCounts{});
  ASSERT_EQ(b.Kinds(), "C1");
  for (const Tick2& t : b.ticks) {
    EXPECT_EQ(t.Exchange, 'U');
    EXPECT_EQ(t.TickTime(), DateTimeToTickTime(kAt10));
    EXPECT_EQ(t.ScripNo(), demo::kNseCurrency.Scrip(0));
  }
  EXPECT_EQ(b.ticks[0].GetF32(tick2::kClosePrice), 83.25f);
  EXPECT_EQ(b.ticks[1].GetF32(tick2::kBidPrice), 83.39f);
}

// Every record, the trade included, takes the message time. The trade quantity is 0, and the
// volume is TotalQty (2).
TEST(NseCF2Tick2, TradeRecordsCarryTheMessageTime) {
  Builders b;
  b.cf.send_totals = true;
  b.cf.OnMarketPicture(CFPicture(demo::kNseCurrency.Token(3)), TNSECFOrderCounts{});
  ASSERT_EQ(b.Kinds(), "CTXDP1");
  for (const Tick2& t : b.ticks) EXPECT_EQ(t.TickTime(), DateTimeToTickTime(kAt10));
  EXPECT_EQ(b.ticks[1].GetI32(tick2::kTradeQty), 0);
  EXPECT_EQ(b.ticks[1].GetU32(tick2::kTradeVolume), 2u);
  EXPECT_EQ(b.ticks[2].GetI64(tick2::kValue), 1470000000);
  EXPECT_EQ(b.ticks[4].GetF32(tick2::kAvgPrice), 73.5f);
}

// Zero TotalQty and PrevClose remove C, T, X and D, and totals stay off, so only ten Q records
// remain. Bid counts are 11..15 and offer counts 21..25.
TEST(NseCF2Tick2, FiveLevelsGiveTenQuotesWithTheOrderCounts) {
  Builders b;
  b.cf.five_levels = true;
  TNSECFOrderCounts counts{};
  for (int i = 0; i < 5; ++i) {
    counts.Bid[i] = 11 + i;
    counts.Offer[i] = 21 + i;
  }
  counts.Offer[4] = 70000;  // the record keeps the low 16 bits
  TIMLUsableMarketPicture p = CFPicture(demo::kNseCurrency.Token(2));
  p.TotalQty = 0;
  p.PrevClose = 0;
  b.cf.OnMarketPicture(p, counts);
  ASSERT_EQ(b.Kinds(), "QQQQQQQQQQ");
  for (int level = 1; level <= 5; ++level) {
    const Tick2& bid = b.ticks[static_cast<size_t>(2 * (level - 1))];
    const Tick2& offer = b.ticks[static_cast<size_t>(2 * (level - 1) + 1)];
    EXPECT_EQ(bid.GetU8(tick2::kQSide), 'B');
    EXPECT_EQ(bid.GetU8(tick2::kQLevel), level);
    EXPECT_EQ(bid.GetI16(tick2::kQOrders), 10 + level);
    EXPECT_EQ(bid.GetI32(tick2::kQQty), 9 + level);
    EXPECT_EQ(offer.GetU8(tick2::kQSide), 'O');
    // 70000 & 0xFFFF is the low 16 bits the offer record keeps for level 5.
    EXPECT_EQ(offer.GetI16(tick2::kQOrders), level == 5 ? static_cast<int16_t>(70000 & 0xFFFF) : 20 + level);
    EXPECT_EQ(offer.GetF32(tick2::kQPrice), 83.41f + 0.01f * (level - 1));
  }
}

// The demo masters give the first currency contract the token of a future.
TEST(NseDerivatives, ATokenOfBothSegmentsReachesEachSegmentsOwnScrip) {
  // The same token goes to the currency builder's own scrip, while fo still maps it to the future
  // at offset token - first_token.
  Builders b;
  const int32_t token = demo::kNseCurrency.Token(0);
  ASSERT_TRUE(demo::kNseFutures.HoldsToken(token));
  b.cf.OnMarketPicture(CFPicture(token), TNSECFOrderCounts{});
  ASSERT_FALSE(b.Flushed().empty());
  for (const Tick2& t : b.ticks) EXPECT_EQ(t.ScripNo(), demo::kNseCurrency.Scrip(0));
  EXPECT_EQ(b.fo.ScripForToken(token), demo::kNseFutures.Scrip(token - demo::kNseFutures.first_token));
}

TEST(NseCF2Tick2, SharesTheFOTablesAndOpensNone) {
  Builders b;
  EXPECT_EQ(b.cf.ScripForToken(demo::kNseCurrency.Token(5)), demo::kNseCurrency.Scrip(5));
  // An F&O token is no currency token.
  EXPECT_EQ(b.cf.ScripForToken(demo::kNseOptions.Token(0)), 0);
  EXPECT_EQ(b.cf.Log().Lines().size(), 0u);
  EXPECT_EQ(b.fo.Log().Lines().size(), 0u);  // the F&O start writes no line either
  // A currency builder never given the F&O tables resolves nothing.
  TFormNseCF2Tick2 alone;
  EXPECT_EQ(alone.ScripForToken(demo::kNseCurrency.Token(5)), 0);
}

// ---------------------------------------------------------------- batches and lots

TEST(NseFO2Tick2, RecordsWaitForALaterFlaggedWrite) {
  Builders b;
  b.fo.five_levels = false;
  TNSEMarketPicture p = FOPicture(demo::kNseFutures.Token(0));
  b.fo.OnMarketPicture(p);
  // The compact depth record is flagged, but the batch is neither big nor old yet.
  EXPECT_TRUE(b.ticks.empty());
  b.clock.Advance(400);
  b.fo.OnOpenInterest(demo::kNseFutures.Token(0), 10, kAt10);
  EXPECT_EQ(b.ticks.size(), 6u);
  EXPECT_EQ(b.batch_names.size(), 1u);
}

// checked counts every 'F' instrument, because the || stops before the increment for the others.
// Only each 37th is compared, so more than ten must exist. An unknown scrip gets a lot of 1.
TEST(NseFO2Tick2, MarketLotsFromTheFuturesThenTheOptions) {
  Builders b;
  const demo::TMasterSet set = demo::BuildMasterSet(kAt10);
  int checked = 0;
  for (const demo::TInstrument& in : set.instruments) {
    if (in.exch != 'F' || (checked++ % 37) != 0) continue;
    EXPECT_EQ(b.fo.MarketLotForScrip(in.scrip_no), in.market_lot) << in.symbol;
  }
  EXPECT_GT(checked, 10);
  EXPECT_EQ(b.fo.MarketLotForScrip(12345), 1);
}

}  // namespace
