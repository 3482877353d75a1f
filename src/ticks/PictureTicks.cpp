#include "ticks/PictureTicks.h"

namespace {

Tick2 Record(const TPictureTicks& p, int32_t time, char kind) {
  Tick2 t;
  InitTick2(t, p.exchange);
  t.SetTickTime(time);
  t.SetScripNo(p.scrip);
  t.Kind = kind;
  return t;
}

void Depth(TTickBatchOutput& out, const TPictureTicks& p, bool five_levels) {
  // One buffer serves every level: a record keeps what an earlier one wrote
  // where it writes nothing itself.
  Tick2 t = Record(p, p.message_time, 0);
  const int levels = five_levels ? 5 : 1;
  for (int n = 1; n <= levels; ++n) {
    const int i = n - 1;
    if (five_levels || p.bid_qty[i] > kCompactDepthQtyLimit || p.offer_qty[i] > kCompactDepthQtyLimit) {
      t.Kind = 'Q';
      t.SetU8(tick2::kQSide, 'B');
      t.SetU8(tick2::kQLevel, static_cast<uint8_t>(n));
      t.SetF32(tick2::kQPrice, p.bid_price[i]);
      t.SetI32(tick2::kQQty, p.bid_qty[i]);
      t.SetI16(tick2::kQOrders, p.bid_orders[i]);
      out.WriteTick(t, false);
      t.SetU8(tick2::kQSide, 'O');
      t.SetF32(tick2::kQPrice, p.offer_price[i]);
      t.SetI32(tick2::kQQty, p.offer_qty[i]);
      t.SetI16(tick2::kQOrders, p.offer_orders[i]);
      out.WriteTick(t, true);
    } else {
      t.Kind = static_cast<char>('0' + n);
      t.SetF32(tick2::kBidPrice, p.bid_price[i]);
      t.SetF32(tick2::kOfferPrice, p.offer_price[i]);
      t.SetU16(tick2::kBidQty, static_cast<uint16_t>(p.bid_qty[i] & 0xFFFF));
      t.SetU16(tick2::kOfferQty, static_cast<uint16_t>(p.offer_qty[i] & 0xFFFF));
      out.WriteTick(t, true);
    }
  }
}

}  // namespace

void WritePictureTicks(TTickBatchOutput& out, const TPictureTicks& p, bool five_levels, bool send_totals) {
  if (p.close > 0) {
    Tick2 t = Record(p, p.message_time, 'C');
    t.SetI32(tick2::kValueTrades, 0);
    t.SetF32(tick2::kClosePrice, p.close);
    out.WriteTick(t, false);
  }
  if (p.volume != 0 && p.last_price > 0) {
    Tick2 t = Record(p, p.trade_time, 'T');
    t.SetF32(tick2::kTradePrice, p.last_price);
    t.SetI32(tick2::kTradeQty, p.trade_qty);
    t.SetU32(tick2::kTradeVolume, p.volume);
    t.SetU8(tick2::kTradeFlag, 'T');
    out.WriteTick(t, false);

    t = Record(p, p.trade_time, 'X');
    t.SetI32(tick2::kValueTrades, p.trades);
    t.SetI64(tick2::kValue, p.traded_value);
    out.WriteTick(t, false);

    t = Record(p, p.trade_time, 'D');
    t.SetF32(tick2::kOpen, p.open);
    t.SetF32(tick2::kHigh, p.high > p.last_price ? p.high : p.last_price);
    t.SetF32(tick2::kLow, p.low > 0 && p.low < p.last_price ? p.low : p.last_price);
    out.WriteTick(t, false);
  }
  if (p.average > 0 && send_totals) {
    Tick2 t = Record(p, p.message_time, 'P');
    t.SetF32(tick2::kAvgPrice, p.average);
    t.SetI32(tick2::kTotalBuy, p.total_buy);
    t.SetI32(tick2::kTotalSell, p.total_sell);
    t.SetU8(23, 'P');
    out.WriteTick(t, false);
  }
  Depth(out, p, five_levels);
}
