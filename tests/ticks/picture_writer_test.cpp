// The one market-picture writer under each exchange's rules: which records
// it writes, in which order, where it flushes, and what the quantity factor
// does to the quantities.
#include <gtest/gtest.h>

#include "store/TickTesting.h"
#include "ticks/PictureWriter.h"

namespace {

// The kinds written in order; "|" where a flagged write handed a batch on.
struct Written {
  std::string kinds;
  std::vector<Tick2> ticks;
};

Written Write(const TPictureTicks& p, const TPictureTickRules& r, int* saturated = nullptr) {
  TTickBatchOutput out("t.%d", 1, 1 << 30);
  Written w;
  out.OnTickBatch.Set([&w](int32_t, char, const std::string&, const Bytes& bytes, int32_t, uint8_t) {
    for (size_t i = 0; i < TickCount(bytes.size()); ++i) {
      const Tick2 t = TickAt(bytes.data(), bytes.size(), i);
      w.kinds += t.Kind;
      w.ticks.push_back(t);
    }
    w.kinds += '|';
  });
  const int s = WritePictureTicks(p, r, out);
  if (saturated) *saturated = s;
  out.FlushTicks();
  return w;
}

TPictureTicks Traded() {
  TPictureTicks p;
  p.scrip = 7;
  p.message_time = 1000;
  p.trade_time = 990;
  p.close = 100;
  p.open = 101;
  p.high = 104;
  p.low = 99;
  p.last_price = 102;
  p.trade_qty = 5;
  p.volume = 500;
  p.trades = 9;
  p.traded_value = 51000;
  p.average = 101.5f;
  p.total_buy = 300;
  p.total_sell = 200;
  for (int i = 0; i < 5; ++i) {
    p.bid_qty[i] = 10 + i;
    p.offer_qty[i] = 20 + i;
    p.bid_price[i] = 101.5f - static_cast<float>(i);
    p.offer_price[i] = 102.5f + static_cast<float>(i);
    p.bid_orders[i] = static_cast<int16_t>(1 + i);
    p.offer_orders[i] = static_cast<int16_t>(2 + i);
  }
  return p;
}

TPictureTickRules Switched(void (*set)(TPictureSwitches&)) {
  TPictureSwitches s;
  set(s);
  TPictureTickRules r = s.Rules('B');
  r.levels = 5;
  return r;
}

TPictureTickRules Mcx() {
  TPictureTickRules r = TPictureSwitches{}.Rules('M');
  r.close_record = false;
  r.trade_needs_rate = false;
  r.offer_q_flushes = false;
  return r;
}

}  // namespace

TEST(PictureWriter, EachExchangesRulesWriteTheirRecords) {
  TPictureTicks untraded = Traded();
  untraded.volume = 0;
  TPictureTicks no_rate = Traded();
  no_rate.last_price = 0;
  TPictureTicks deep = Traded();
  deep.offer_qty[0] = 70000;

  struct Case {
    const char* name;
    TPictureTicks picture;
    TPictureTickRules rules;
    const char* kinds;
  };
  const Case cases[] = {
      {"nse", Traded(), NsePictureRules('N', false, false), "CTXD1|"},
      {"nse totals", Traded(), NsePictureRules('N', false, true), "CTXDP1|"},
      {"nse untraded totals", untraded, NsePictureRules('N', false, true), "CP1|"},
      {"nse five levels", Traded(), NsePictureRules('F', true, false), "CTXDQQ|QQ|QQ|QQ|QQ|"},
      {"nse big offer", deep, NsePictureRules('U', false, false), "CTXDQQ|"},
      {"nse no last rate", no_rate, NsePictureRules('X', false, false), "C1|"},
      {"bse", Traded(), Switched([](TPictureSwitches&) {}), "CTD1|2|3|4|5|"},
      {"bse trades after totals", Traded(),
       Switched([](TPictureSwitches& s) { s.send_totals = s.send_trades = true; }), "CTDPX1|2|3|4|5|"},
      {"bse untraded totals", untraded, Switched([](TPictureSwitches& s) { s.send_totals = true; }), "C1|2|3|4|5|"},
      {"bse without trade and summary", Traded(),
       Switched([](TPictureSwitches& s) { s.send_trade = s.send_summary = s.send_pclose = false; }), "1|2|3|4|5|"},
      {"bse big offer without bid/offer", deep, Switched([](TPictureSwitches& s) { s.send_bid_offer = false; }),
       "CTDQ|"},
      {"mcx no last rate", no_rate, Mcx(), "TD1|"},
      {"mcx big offer", deep, Mcx(), "TDQQ|"},
  };
  for (const Case& c : cases) EXPECT_EQ(Write(c.picture, c.rules).kinds, c.kinds) << c.name;
}

TEST(PictureWriter, NseRecordsCarryTheirTimesAndOrderCounts) {
  const Written w = Write(Traded(), NsePictureRules('F', true, false));
  ASSERT_EQ(w.kinds, "CTXDQQ|QQ|QQ|QQ|QQ|");
  EXPECT_EQ(w.ticks[0].TickTime(), 1000);  // C at the message time
  EXPECT_EQ(w.ticks[1].TickTime(), 990);   // the trade at its own
  EXPECT_EQ(w.ticks[1].GetI32(tick2::kTradeQty), 5);
  EXPECT_EQ(w.ticks[2].GetI64(tick2::kValue), 51000);
  EXPECT_EQ(w.ticks[4].TickTime(), 1000);
  for (int n = 0; n < 5; ++n) {
    const Tick2& b = w.ticks[4 + 2 * n];
    const Tick2& o = w.ticks[5 + 2 * n];
    EXPECT_EQ(b.GetU8(tick2::kQLevel), n + 1);
    EXPECT_EQ(b.GetI16(tick2::kQOrders), 1 + n);
    EXPECT_EQ(o.GetI16(tick2::kQOrders), 2 + n);
    EXPECT_EQ(o.GetI32(tick2::kQQty), 20 + n);
  }
}

TEST(PictureWriter, TheQuantityFactorScalesAndSaturates) {
  TPictureTicks p = Traded();
  p.volume = 3'000'000'000u;
  p.bid_qty[0] = 1000;
  p.offer_qty[0] = 2'000'000'000;
  TPictureTickRules r = Mcx();
  r.qty_factor = 100;
  r.totals = true;
  int saturated = 0;
  const Written w = Write(p, r, &saturated);
  ASSERT_EQ(w.kinds, "TDPQQ|");
  EXPECT_EQ(w.ticks[0].GetU32(tick2::kTradeVolume), UINT32_MAX);
  EXPECT_EQ(w.ticks[2].GetI32(tick2::kTotalBuy), 30000);
  EXPECT_EQ(w.ticks[3].GetI32(tick2::kQQty), 100000);  // over the compact limit once scaled
  EXPECT_EQ(w.ticks[4].GetI32(tick2::kQQty), INT32_MAX);
  EXPECT_EQ(saturated, 2);
}
