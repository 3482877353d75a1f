// The BSE and MCX tick builders: the records each makes of a usable market
// picture, index record, parser tick and open interest, with the demo
// masters as their scrip tables.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <chrono>

#include "store/DemoMasters.h"
#include "store/TickTesting.h"
#include "testing/TempDir.h"
#include "ticks/IML2Tick2.h"
#include "ticks/MCXExchFeed2Tick2.h"

namespace {

const TDateTime kAt = EncodeDateTime(2024, 5, 17, 10, 0, 0);

std::string Line(const Tick2& t) {
  std::string s = fmt::format("{}{} {} ", t.Exchange, t.Kind, t.ScripNo());
  switch (t.Kind) {
    case 'C': return s + fmt::format("{} {:.2f}", t.GetI32(11), t.GetF32(15));
    case 'T': return s + fmt::format("{:.2f} {} {} {}", t.GetF32(11), t.GetI32(15), t.GetU32(19), char(t.GetU8(23)));
    case 'D': return s + fmt::format("{:.2f} {:.2f} {:.2f}", t.GetF32(11), t.GetF32(15), t.GetF32(19));
    case 'P': return s + fmt::format("{:.2f} {} {} {}", t.GetF32(11), t.GetI32(15), t.GetI32(19), char(t.GetU8(23)));
    case 'X': return s + fmt::format("{} {}", t.GetI32(11), t.GetI64(15));
    case 'Q':
      return s + fmt::format("{}{} {:.2f} {} {}", char(t.GetU8(11)), t.GetU8(12), t.GetF32(13), t.GetI32(17), t.GetI16(21));
    case 'I': return s + fmt::format("{} {} {}", t.GetI32(11), t.GetI32(15), t.GetI32(19));
    default:
      return s + fmt::format("{:.2f} {:.2f} {} {} {}", t.GetF32(11), t.GetF32(15), t.GetU16(19), t.GetU16(21), t.GetU8(23));
  }
}

// Every record written, flushed or not, and the batches handed on.
struct Captured {
  std::vector<std::string> batches;
  std::vector<std::string> flushed;
  void Attach(TTickBatchOutput& out) {
    out.OnTickBatch.Set([this](int32_t zero, char r, const std::string& name, const Bytes& ticks, int32_t, uint8_t) {
      EXPECT_EQ(zero, 0);
      EXPECT_EQ(r, 'R');
      batches.push_back(name);
      for (size_t i = 0; i < TickCount(ticks.size()); ++i) {
        const Tick2 t = TickAt(ticks.data(), ticks.size(), i);
        EXPECT_EQ(t.TickTime(), DateTimeToTickTime(kAt));
        flushed.push_back(Line(t));
      }
    });
  }
};

TIMLUsableMarketPicture Picture(char exch, int32_t code) {
  TIMLUsableMarketPicture p = MakeUsableMarketPicture(exch);
  p.ScripCode = code;
  p.Time = kAt;
  return p;
}

struct Masters {
  TempDataRoot root;
  FrozenClock clock{kAt};
  Masters() {
    demo::TMasterSet set = demo::BuildMasterSet(kAt);
    set.mcx[0].QtyFactor = 0;    // 220001: no factor given
    set.mcx[1].QtyFactor = 100;  // 220002
    std::string error;
    EXPECT_TRUE(demo::WriteMasterSet(set, "\\zelvane\\masters\\", &error)) << error;
  }
};

struct Bse : Masters {
  TFormIML2Tick2 b;
  Captured got;
  Bse() {
    b.Start(true);
    got.Attach(b.Output());
    clock.Advance(400);  // every flagged write may hand on
  }
  std::vector<std::string> Records() {
    b.Output().FlushTicks();
    clock.Advance(400);
    b.Output().FlushTicks();
    return got.flushed;
  }
};

}  // namespace

TEST(BseBuilder, MarketPictures) {
  const int32_t code = demo::kBseCash.first_token, s = demo::kBseCash.first_scrip;
  const struct {
    const char* name;
    std::function<void(TIMLUsableMarketPicture&, TFormIML2Tick2&)> set;
    std::vector<std::string> want;
  } cases[] = {
      {"no trade: close and level 1",
       [](auto& p, auto&) {
         p.PrevClose = 412.5f;
         p.BidRate[0] = 410, p.BidQty[0] = 100, p.OfferRate[0] = 411, p.OfferQty[0] = 65000;
       },
       {fmt::format("BC {} 0 412.50", s), fmt::format("B1 {} 410.00 411.00 100 65000 0", s)}},
      {"offer of 80000 with Send Bid/Offer off: the bid Q only",
       [](auto& p, auto& b) {
         b.switches.send_bid_offer = false;
         p.BidRate[0] = 410, p.BidQty[0] = 5, p.OfferRate[0] = 411, p.OfferQty[0] = 80000;
       },
       {fmt::format("BQ {} B1 410.00 5 0", s)}},
      {"a trade with every switch on and five levels",
       [](auto& p, auto& b) {
         b.switches.send_totals = b.switches.send_trades = b.five_levels = true;
         p.PrevClose = 100, p.Open = 101, p.High = 0, p.Low = 0, p.LastRate = 102.5f, p.TotalQty = 900;
         p.AvgRate = 101.75f, p.TotalBuy = 30, p.TotalSell = 40, p.Trades = 12, p.Turnover = 920000000;
         for (int l = 0; l < 5; ++l) p.BidRate[l] = 102 - l, p.BidQty[l] = 10, p.OfferRate[l] = 103 + l, p.OfferQty[l] = 20;
         p.BidQty[2] = 65001;
       },
       {fmt::format("BC {} 0 100.00", s), fmt::format("BT {} 102.50 0 900 T", s),
        fmt::format("BD {} 101.00 102.50 102.50", s), fmt::format("BP {} 101.75 30 40 P", s),
        fmt::format("BX {} 12 920000000", s), fmt::format("B1 {} 102.00 103.00 10 20 0", s),
        fmt::format("B2 {} 101.00 104.00 10 20 0", s), fmt::format("BQ {} B3 100.00 65001 0", s),
        fmt::format("BQ {} O3 105.00 20 0", s), fmt::format("B4 {} 99.00 106.00 10 20 0", s),
        fmt::format("B5 {} 98.00 107.00 10 20 0", s)}},
      {"switches off: no C, T, D, X; P only with totals on",
       [](auto& p, auto& b) {
         b.switches.send_pclose = b.switches.send_trade = b.switches.send_summary = false;
         b.switches.send_trades = true;
         p.PrevClose = 100, p.LastRate = 50, p.TotalQty = 1, p.AvgRate = 50, p.High = 60, p.Low = 40, p.Trades = 0;
         p.Turnover = 5;
       },
       {fmt::format("B1 {} 0.00 0.00 0 0 0", s)}},
      {"day range keeps a high above and a low below the last rate",
       [](auto& p, auto& b) {
         b.switches.send_bid_offer = false;
         p.LastRate = 50, p.TotalQty = 3, p.Open = 49, p.High = 55, p.Low = 45;
       },
       {fmt::format("BT {} 50.00 0 3 T", s), fmt::format("BD {} 49.00 55.00 45.00", s)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bse run;
    TIMLUsableMarketPicture p = Picture('B', code);
    c.set(p, run.b);
    run.b.OnMarketPictureTick(p);
    EXPECT_EQ(run.Records(), c.want);
    EXPECT_EQ(run.got.batches.front(), "scast.ticks.bse.10001");
  }
}

TEST(BseBuilder, IndexRecordsParserTicksAndMissingCodes) {
  Bse run;
  TIMLUsableIndex x{};
  x.Exchange = 'B';
  x.ScripNo = 13456;
  x.Time = kAt;
  run.b.OnIndexTick(x);  // value 0 still gives its trade record
  x.PrevClose = 73000, x.Open = 73100, x.High = 73500, x.Low = 0, x.Value = 73200;
  run.b.OnIndexTick(x);

  Tick2 trade = MakeTrade('B', demo::kBseCash.Token(4), DateTimeToTickTime(kAt), 10, 5);
  run.b.OnTickRecord(trade);
  Tick2 sensex = MakeTrade('R', 13456, DateTimeToTickTime(kAt), 74000, 1200);
  run.b.OnTickRecord(sensex);
  run.b.OnTickRecord(MakeTrade('B', 599999, DateTimeToTickTime(kAt), 1, 1));  // dropped without a line
  run.b.OnMarketPictureTick(Picture('B', 599998));
  EXPECT_EQ(run.Records(), (std::vector<std::string>{
                               "NT 13456 0.00 0 0 T", "ND 13456 0.00 0.00 0.00", "NC 13456 0 73000.00",
                               "NT 13456 73200.00 0 0 T", "ND 13456 73100.00 73500.00 73200.00",
                               fmt::format("BT {} 10.00 0 5 T", demo::kBseCash.Scrip(4)), "RT 13456 74000.00 0 1200 T"}));
  EXPECT_EQ(run.b.MissingTokens(), 1);
  EXPECT_NE(run.b.Log().Lines().back().find("token 599998 is missing"), std::string::npos);
}

namespace {

struct Mcx : Masters {
  boost::asio::io_context io;
  TFormMCXExchFeed2Tick2 b{io};
  Captured got;
  Mcx() {
    b.Start();
    got.Attach(b.Output());
    clock.Advance(600);
  }
  std::vector<std::string> Records() {
    b.Output().FlushTicks();
    clock.Advance(600);
    b.Output().FlushTicks();
    return got.flushed;
  }
};

}  // namespace

TEST(McxBuilder, QuantityFactorAndDifferences) {
  const int32_t s0 = demo::kMcx.Scrip(0), s1 = demo::kMcx.Scrip(1), s2 = demo::kMcx.Scrip(2);
  const int32_t f2 = demo::BuildMasterSet(kAt).mcx[2].QtyFactor;
  const struct {
    const char* name;
    int32_t token;
    std::function<void(TIMLUsableMarketPicture&, TFormMCXExchFeed2Tick2&)> set;
    std::vector<std::string> want;
  } cases[] = {
      {"factor 0 counts as 1; no C record; a trade without a rate", demo::kMcx.Token(0),
       [](auto& p, auto&) {
         p.PrevClose = 70000, p.TotalQty = 3, p.LastRate = 0, p.BidQty[0] = 700, p.OfferQty[0] = 1;
         p.BidRate[0] = 71000, p.OfferRate[0] = 71001;
       },
       {fmt::format("MT {} 0.00 0 3 T", s0), fmt::format("MD {} 0.00 0.00 0.00", s0),
        fmt::format("M1 {} 71000.00 71001.00 700 1 0", s0)}},
      {"factor 100: a bid of 700 is 70000, two Q records", demo::kMcx.Token(1),
       [](auto& p, auto& b) {
         b.switches.send_totals = b.switches.send_trades = true;
         p.TotalQty = 3, p.LastRate = 88000, p.AvgRate = 87900, p.TotalBuy = 4, p.TotalSell = 5, p.Trades = 2;
         p.Turnover = 77;
         p.BidQty[0] = 700, p.OfferQty[0] = 1, p.BidRate[0] = 87990, p.OfferRate[0] = 88010;
         p.BidQty[1] = 9;  // level 2 is never made
       },
       {fmt::format("MT {} 88000.00 0 300 T", s1), fmt::format("MD {} 0.00 88000.00 88000.00", s1),
        fmt::format("MP {} 87900.00 400 500 P", s1), fmt::format("MX {} 2 77", s1),
        fmt::format("MQ {} B1 87990.00 70000 0", s1), fmt::format("MQ {} O1 88010.00 100 0", s1)}},
      {"the contract's own factor cuts compact quantities to 16 bits", demo::kMcx.Token(2),
       [](auto& p, auto&) { p.BidQty[0] = 1, p.OfferQty[0] = 2; },
       {fmt::format("M1 {} 0.00 0.00 {} {} 0", s2, f2, 2 * f2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mcx run;
    TIMLUsableMarketPicture p = Picture('M', c.token);
    c.set(p, run.b);
    run.b.OnMarketPictureTick(p);
    EXPECT_EQ(run.Records(), c.want);
    EXPECT_EQ(run.got.batches.front(), "scast.ticks.mcx.1");
  }
}

// Volumes are unsigned 32-bit, the other quantities signed: a product past
// its field saturates and is counted instead of wrapping.
TEST(McxBuilder, AQuantityTimesItsFactorThatDoesNotFitSaturatesAndIsCounted) {
  const int32_t s1 = demo::kMcx.Scrip(1);  // factor 100
  Mcx run;
  run.b.switches.send_totals = true;
  TIMLUsableMarketPicture p = Picture('M', demo::kMcx.Token(1));
  p.LastRate = 88000, p.AvgRate = 88000, p.TotalBuy = 4, p.TotalSell = 5;
  p.TotalQty = 30000000;  // 3e9 fits
  run.b.OnMarketPictureTick(p);
  EXPECT_EQ(run.b.SaturatedQuantities(), 0);
  p.TotalQty = 50000000, p.TotalBuy = 30000000;
  run.b.OnMarketPictureTick(p);
  run.b.OnOpenInterestTick(demo::kMcx.Token(1), 30000000, kAt);
  std::vector<std::string> kept;
  for (const std::string& r : run.Records())
    if (r[1] == 'T' || r[1] == 'P' || r[1] == 'I') kept.push_back(r);
  EXPECT_EQ(kept, (std::vector<std::string>{
                      fmt::format("MT {} 88000.00 0 3000000000 T", s1), fmt::format("MP {} 88000.00 400 500 P", s1),
                      fmt::format("MT {} 88000.00 0 4294967295 T", s1),
                      fmt::format("MP {} 88000.00 2147483647 500 P", s1), fmt::format("MI {} 2147483647 0 0", s1)}));
  EXPECT_EQ(run.b.SaturatedQuantities(), 3);
}

TEST(McxBuilder, OpenInterest) {
  Mcx run;
  run.b.OnOpenInterestTick(demo::kMcx.Token(1), 0, kAt);  // 0: no record
  run.b.OnOpenInterestTick(demo::kMcx.Token(1), 5, kAt);
  run.b.OnOpenInterestTick(999, 5, kAt);
  EXPECT_EQ(run.Records(), std::vector<std::string>{fmt::format("MI {} 500 0 0", demo::kMcx.Scrip(1))});
  EXPECT_NE(run.b.Log().Lines().back().find("token 999 is missing. OI 5"), std::string::npos);
}

TEST(McxBuilder, TheTimerHandsOnWhatWaits) {
  Mcx run;
  EXPECT_TRUE(run.b.FlushTimerOn());
  TIMLUsableMarketPicture p = Picture('M', demo::kMcx.Token(0));
  p.TotalQty = 1, p.LastRate = 10;
  run.b.switches.send_bid_offer = false;  // nothing written with flush
  run.b.OnMarketPictureTick(p);
  EXPECT_TRUE(run.got.batches.empty());
  run.clock.Advance(600);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (run.got.batches.empty() && std::chrono::steady_clock::now() < until) run.io.run_one_for(std::chrono::milliseconds(100));
  ASSERT_EQ(run.got.batches, std::vector<std::string>{"scast.ticks.mcx.1"});
  EXPECT_EQ(run.got.flushed.size(), 2u);
}

TEST(ExchangeBuilders, MissingMastersDoNotStopTheStart) {
  TempDataRoot root;
  FrozenClock clock{kAt};
  boost::asio::io_context io;
  TFormIML2Tick2 bse;
  bse.Start(true);
  TFormMCXExchFeed2Tick2 mcx{io};
  mcx.Start();
  EXPECT_TRUE(mcx.FlushTimerOn());
  EXPECT_NE(bse.Log().Lines().back().find("every BSE scrip code is missing"), std::string::npos);
  EXPECT_NE(mcx.Log().Lines().back().find("every MCX token is missing"), std::string::npos);
  bse.OnMarketPictureTick(Picture('B', demo::kBseCash.first_token));
  mcx.OnMarketPictureTick(Picture('M', demo::kMcx.first_token));
  EXPECT_EQ(bse.MissingTokens(), 1);
  EXPECT_EQ(mcx.MissingTokens(), 1);
}
