/*
 * Turns one usable market picture into tick records: a close record, a trade and day-range pair, a
 * totals record, a trades-and-value record, and depth records for up to five levels. Each record
 * is built from a blank Tick2 that has the picture's time, the scrip and a kind letter. Quantities
 * pass through TScaledQty, which multiplies them by the rules' factor and counts every product
 * that had to saturate. TPictureSwitches registers a builder's operator switches and copies them
 * into a TPictureTickRules, whose other fields keep their defaults.
 */
#include "ticks/UsableTicks.h"

#include <cstdint>
#include <limits>

namespace {

// Depth quantities above this limit go out as a pair of 'Q' records. Lower ones fit the compact
// level record's 16-bit fields: 70000 makes a 'Q' pair, 65000 a compact record.
constexpr int64_t kCompactQtyLimit = 65000;

// Quantities times the contract's factor: a product beyond its field
// saturates and is counted, never wraps.
struct TScaledQty {
  int64_t factor;
  int saturated = 0;

  uint32_t Volume(uint32_t v) {
    // The product is taken in 64 bits. With a factor of 2, a volume of 3000000000 gives
    // 6000000000, above 4294967295, so the result is 4294967295 and saturated rises by 1.
    const uint64_t p = uint64_t{v} * static_cast<uint64_t>(factor);
    if (p <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(p);
    ++saturated;
    return std::numeric_limits<uint32_t>::max();
  }
  int32_t Qty(int32_t v) {
    // Two 32-bit values multiplied in 64 bits cannot overflow, so only the clamp to the int32
    // range is needed, in either direction.
    const int64_t p = int64_t{v} * factor;
    if (p > std::numeric_limits<int32_t>::max()) {
      ++saturated;
      return std::numeric_limits<int32_t>::max();
    }
    if (p < std::numeric_limits<int32_t>::min()) {
      ++saturated;
      return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(p);
  }
};

// The fresh record is initialised for the exchange before the time, scrip and kind are set, so no
// field of an earlier record carries over.
Tick2 Record(char exchange, int32_t time, int32_t scrip, char kind) {
  Tick2 t;
  InitTick2(t, exchange);
  t.SetTickTime(time);
  t.SetScripNo(scrip);
  t.Kind = kind;
  return t;
}

}  // namespace

void TPictureSwitches::AddTo(Component& owner) {
  owner.AddSwitch("Send PClose Record ?", send_pclose);
  owner.AddSwitch("Send Trade Record ?", send_trade);
  owner.AddSwitch("Send Summary Record ?", send_summary);
  owner.AddSwitch("Send TotalBuy/Sell Qty ?", send_totals);
  owner.AddSwitch("Send Trades ?", send_trades);
  owner.AddSwitch("Send Bid/Offer ?", send_bid_offer);
}

// Only the six switches are copied; exchange comes from the argument, and qty_factor,
// trade_needs_rate, levels and offer_q_flushes keep their struct defaults for the builder to
// change.
TPictureTickRules TPictureSwitches::Rules(char exchange) const {
  TPictureTickRules r;
  r.exchange = exchange;
  r.close_record = send_pclose;
  r.trade = send_trade;
  r.summary = send_summary;
  r.totals = send_totals;
  r.trades_value = send_trades;
  r.bid_offer = send_bid_offer;
  return r;
}

void SetDayRange(Tick2& d, float open, float high, float low, float last) {
  d.SetF32(tick2::kOpen, open);
  // The high is raised to at least the last rate. The low is used only when it lies strictly
  // between 0 and last: with last 100, a low of 0 or of 101 becomes 100, and a low of 98 stays 98.
  d.SetF32(tick2::kHigh, high > last ? high : last);
  d.SetF32(tick2::kLow, low > 0 && low < last ? low : last);
}

int WritePictureTicks(const TIMLUsableMarketPicture& p, int32_t scrip, const TPictureTickRules& rules,
                      TTickBatchOutput& out) {
  const int32_t t = DateTimeToTickTime(p.Time);
  // A factor under 1 counts as 1, which also keeps the unsigned cast in Volume non-negative.
  TScaledQty scaled{rules.qty_factor < 1 ? 1 : rules.qty_factor};
  const char x = rules.exchange;
  auto qty = [&scaled](int32_t v) { return scaled.Qty(v); };

  if (rules.close_record && p.PrevClose > 0) {
    Tick2 c = Record(x, t, scrip, 'C');
    c.SetF32(tick2::kClosePrice, p.PrevClose);
    out.WriteTick(c, false);
  }
  // The 'D' record is built whenever a trade is made, but it is written only when the summary
  // switch is on, whatever the trade switch says.
  if (p.TotalQty != 0 && (p.LastRate > 0 || !rules.trade_needs_rate)) {
    Tick2 tr = Record(x, t, scrip, 'T');
    tr.SetF32(tick2::kTradePrice, p.LastRate);
    tr.SetU32(tick2::kTradeVolume, scaled.Volume(p.TotalQty));
    tr.SetU8(tick2::kTradeFlag, 'T');
    if (rules.trade) out.WriteTick(tr, false);
    Tick2 d = Record(x, t, scrip, 'D');
    SetDayRange(d, p.Open, p.High, p.Low, p.LastRate);
    if (rules.summary) out.WriteTick(d, false);
  }
  if (p.AvgRate > 0 && p.TotalQty != 0 && rules.totals) {
    Tick2 a = Record(x, t, scrip, 'P');
    a.SetF32(tick2::kAvgPrice, p.AvgRate);
    a.SetI32(tick2::kTotalBuy, qty(p.TotalBuy));
    a.SetI32(tick2::kTotalSell, qty(p.TotalSell));
    a.SetU8(23, 'P');
    out.WriteTick(a, false);
  }
  if (p.Trades > 0 && p.Turnover > 0 && rules.trades_value) {
    Tick2 v = Record(x, t, scrip, 'X');
    v.SetI32(tick2::kValueTrades, p.Trades);
    v.SetI64(tick2::kValue, p.Turnover);
    out.WriteTick(v, false);
  }
  // Each depth record starts clean: no byte of one level's record shows in the next.
  for (int n = 1; n <= rules.levels && n <= 5; ++n) {
    // The scaled quantities stay 64-bit here so that they can be compared with the compact limit
    // before any narrowing.
    const int64_t bid_qty = qty(p.BidQty[n - 1]), offer_qty = qty(p.OfferQty[n - 1]);
    if (bid_qty > kCompactQtyLimit || offer_qty > kCompactQtyLimit) {
      Tick2 b = Record(x, t, scrip, 'Q');
      b.SetU8(tick2::kQSide, 'B');
      b.SetU8(tick2::kQLevel, static_cast<uint8_t>(n));
      b.SetF32(tick2::kQPrice, p.BidRate[n - 1]);
      b.SetI32(tick2::kQQty, static_cast<int32_t>(bid_qty));
      out.WriteTick(b, false);
      Tick2 o = Record(x, t, scrip, 'Q');
      o.SetU8(tick2::kQSide, 'O');
      o.SetU8(tick2::kQLevel, static_cast<uint8_t>(n));
      o.SetF32(tick2::kQPrice, p.OfferRate[n - 1]);
      o.SetI32(tick2::kQQty, static_cast<int32_t>(offer_qty));
      // Only the offer 'Q' record carries the rule's flush flag, so a bid and offer pair normally
      // goes out in the same batch.
      if (rules.bid_offer) out.WriteTick(o, rules.offer_q_flushes);
    } else {
      // The kind letter is the level digit, '1' to '5'.
      Tick2 c = Record(x, t, scrip, static_cast<char>('0' + n));
      c.SetF32(tick2::kBidPrice, p.BidRate[n - 1]);
      c.SetF32(tick2::kOfferPrice, p.OfferRate[n - 1]);
      c.SetU16(tick2::kBidQty, static_cast<uint16_t>(bid_qty));
      c.SetU16(tick2::kOfferQty, static_cast<uint16_t>(offer_qty));
      if (rules.bid_offer) out.WriteTick(c, true);
    }
  }
  // The count covers every Volume and Qty call made for this picture.
  return scaled.saturated;
}
