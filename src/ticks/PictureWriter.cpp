#include "ticks/PictureWriter.h"

#include <limits>

namespace {

// Quantities times the contract's factor: a product beyond its field
// saturates and is counted, never wraps.
struct TScaledQty {
  int64_t factor;
  int saturated = 0;

  uint32_t Volume(uint32_t v) {
    const uint64_t p = uint64_t{v} * static_cast<uint64_t>(factor);
    if (p <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(p);
    ++saturated;
    return std::numeric_limits<uint32_t>::max();
  }
  int32_t Qty(int32_t v) {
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

Tick2 Record(char exchange, int32_t time, int32_t scrip, char kind) {
  Tick2 t;
  InitTick2(t, exchange);
  t.SetTickTime(time);
  t.SetScripNo(scrip);
  t.Kind = kind;
  return t;
}

void WriteValue(const TPictureTicks& p, const TPictureTickRules& r, TTickBatchOutput& out) {
  Tick2 v = Record(r.exchange, p.trade_time, p.scrip, 'X');
  v.SetI32(tick2::kValueTrades, p.trades);
  v.SetI64(tick2::kValue, p.traded_value);
  out.WriteTick(v, false);
}

// Each level's records start clean: no byte of one level shows in the next.
void WriteDepth(const TPictureTicks& p, const TPictureTickRules& r, TScaledQty& scaled, TTickBatchOutput& out) {
  for (int n = 1; n <= r.levels && n <= 5; ++n) {
    const int i = n - 1;
    const int32_t bid_qty = scaled.Qty(p.bid_qty[i]), offer_qty = scaled.Qty(p.offer_qty[i]);
    if (r.all_levels_q || bid_qty > kCompactDepthQtyLimit || offer_qty > kCompactDepthQtyLimit) {
      Tick2 b = Record(r.exchange, p.message_time, p.scrip, 'Q');
      b.SetU8(tick2::kQSide, 'B');
      b.SetU8(tick2::kQLevel, static_cast<uint8_t>(n));
      b.SetF32(tick2::kQPrice, p.bid_price[i]);
      b.SetI32(tick2::kQQty, bid_qty);
      b.SetI16(tick2::kQOrders, p.bid_orders[i]);
      out.WriteTick(b, false);
      Tick2 o = Record(r.exchange, p.message_time, p.scrip, 'Q');
      o.SetU8(tick2::kQSide, 'O');
      o.SetU8(tick2::kQLevel, static_cast<uint8_t>(n));
      o.SetF32(tick2::kQPrice, p.offer_price[i]);
      o.SetI32(tick2::kQQty, offer_qty);
      o.SetI16(tick2::kQOrders, p.offer_orders[i]);
      if (r.bid_offer) out.WriteTick(o, r.offer_q_flushes);
    } else {
      Tick2 c = Record(r.exchange, p.message_time, p.scrip, static_cast<char>('0' + n));
      c.SetF32(tick2::kBidPrice, p.bid_price[i]);
      c.SetF32(tick2::kOfferPrice, p.offer_price[i]);
      c.SetU16(tick2::kBidQty, static_cast<uint16_t>(bid_qty & 0xFFFF));
      c.SetU16(tick2::kOfferQty, static_cast<uint16_t>(offer_qty & 0xFFFF));
      if (r.bid_offer) out.WriteTick(c, true);
    }
  }
}

}  // namespace

TPictureTicks PictureOfNse(const TNSEMarketPicture& p, int32_t scrip) {
  TPictureTicks t;
  t.scrip = scrip;
  t.message_time = DateTimeToTickTime(p.MessageTime);
  t.trade_time = DateTimeToTickTime(p.LastTradeTime);
  t.close = p.Close;
  t.open = p.Open;
  t.high = p.High;
  t.low = p.Low;
  t.last_price = p.LastTradedPrice;
  t.trade_qty = p.LastTradeQty;
  t.volume = p.Volume;
  t.trades = p.Trades;
  t.traded_value = p.TradedValue;
  t.average = p.AveragePrice;
  t.total_buy = p.TotalBuyQty;
  t.total_sell = p.TotalSellQty;
  for (int i = 0; i < 5; ++i) {
    t.bid_qty[i] = p.BidQty[i];
    t.bid_price[i] = p.BidPrice[i];
    t.bid_orders[i] = p.BidOrders[i];
    t.offer_qty[i] = p.OfferQty[i];
    t.offer_price[i] = p.OfferPrice[i];
    t.offer_orders[i] = p.OfferOrders[i];
  }
  return t;
}

TPictureTicks PictureOfUsable(const TIMLUsableMarketPicture& p, int32_t scrip) {
  TPictureTicks t;
  t.scrip = scrip;
  t.message_time = DateTimeToTickTime(p.Time);
  t.trade_time = t.message_time;
  t.close = p.PrevClose;
  t.open = p.Open;
  t.high = p.High;
  t.low = p.Low;
  t.last_price = p.LastRate;
  t.volume = p.TotalQty;
  t.trades = p.Trades;
  t.traded_value = p.Turnover;
  t.average = p.AvgRate;
  t.total_buy = p.TotalBuy;
  t.total_sell = p.TotalSell;
  for (int i = 0; i < 5; ++i) {
    t.bid_qty[i] = p.BidQty[i];
    t.bid_price[i] = p.BidRate[i];
    t.offer_qty[i] = p.OfferQty[i];
    t.offer_price[i] = p.OfferRate[i];
  }
  return t;
}

TPictureTickRules NsePictureRules(char exchange, bool five_levels, bool send_totals) {
  TPictureTickRules r;
  r.exchange = exchange;
  r.value_with_trade = true;
  r.totals = send_totals;
  r.totals_need_volume = false;
  r.levels = five_levels ? 5 : 1;
  r.all_levels_q = five_levels;
  return r;
}

void TPictureSwitches::AddTo(Component& owner) {
  owner.AddSwitch("Send PClose Record ?", send_pclose);
  owner.AddSwitch("Send Trade Record ?", send_trade);
  owner.AddSwitch("Send Summary Record ?", send_summary);
  owner.AddSwitch("Send TotalBuy/Sell Qty ?", send_totals);
  owner.AddSwitch("Send Trades ?", send_trades);
  owner.AddSwitch("Send Bid/Offer ?", send_bid_offer);
}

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
  d.SetF32(tick2::kHigh, high > last ? high : last);
  d.SetF32(tick2::kLow, low > 0 && low < last ? low : last);
}

int WritePictureTicks(const TPictureTicks& p, const TPictureTickRules& r, TTickBatchOutput& out) {
  TScaledQty scaled{r.qty_factor < 1 ? 1 : r.qty_factor};
  const char x = r.exchange;

  if (r.close_record && p.close > 0) {
    Tick2 c = Record(x, p.message_time, p.scrip, 'C');
    c.SetF32(tick2::kClosePrice, p.close);
    out.WriteTick(c, false);
  }
  if (p.volume != 0 && (p.last_price > 0 || !r.trade_needs_rate)) {
    Tick2 t = Record(x, p.trade_time, p.scrip, 'T');
    t.SetF32(tick2::kTradePrice, p.last_price);
    t.SetI32(tick2::kTradeQty, p.trade_qty);
    t.SetU32(tick2::kTradeVolume, scaled.Volume(p.volume));
    t.SetU8(tick2::kTradeFlag, 'T');
    if (r.trade) out.WriteTick(t, false);
    if (r.value_with_trade) WriteValue(p, r, out);
    Tick2 d = Record(x, p.trade_time, p.scrip, 'D');
    SetDayRange(d, p.open, p.high, p.low, p.last_price);
    if (r.summary) out.WriteTick(d, false);
  }
  if (p.average > 0 && r.totals && (p.volume != 0 || !r.totals_need_volume)) {
    Tick2 a = Record(x, p.message_time, p.scrip, 'P');
    a.SetF32(tick2::kAvgPrice, p.average);
    a.SetI32(tick2::kTotalBuy, scaled.Qty(p.total_buy));
    a.SetI32(tick2::kTotalSell, scaled.Qty(p.total_sell));
    a.SetU8(23, 'P');
    out.WriteTick(a, false);
  }
  if (!r.value_with_trade && r.trades_value && p.trades > 0 && p.traded_value > 0) WriteValue(p, r, out);
  WriteDepth(p, r, scaled, out);
  return scaled.saturated;
}
