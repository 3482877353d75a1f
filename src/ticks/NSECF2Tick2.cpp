#include "ticks/NSECF2Tick2.h"

#include <fmt/printf.h>

#include "ticks/PictureTicks.h"

TFormNseCF2Tick2::TFormNseCF2Tick2() : TDerivativesTickBuilder("NseCF2Tick2", "NSE CF 2 Tick2") {
  SetMenu("NSE-CF", "Build Tick2");
  DeclareTickSurface();
}

void TFormNseCF2Tick2::OnMarketPicture(const TIMLUsableMarketPicture& picture, const TNSECFOrderCounts& counts) {
  const TIMLUsableMarketPicture p = picture;
  const TNSECFOrderCounts c = counts;
  ++pictures_;
  TPictureTicks t;
  t.scrip = ScripForToken(p.ScripCode);
  if (t.scrip == 0) {
    NoteMissing(p.ScripCode, "");
    return;
  }
  t.exchange = 'U';
  // The converted record has no last trade time: everything at the message time.
  t.message_time = DateTimeToTickTime(p.Time);
  t.trade_time = t.message_time;
  t.close = p.PrevClose;
  t.open = p.Open;
  t.high = p.High;
  t.low = p.Low;
  t.last_price = p.LastRate;
  t.trade_qty = 0;
  t.volume = p.TotalQty;
  t.trades = p.Trades;
  t.traded_value = p.Turnover;
  t.average = p.AvgRate;
  t.total_buy = p.TotalBuy;
  t.total_sell = p.TotalSell;
  for (int i = 0; i < 5; ++i) {
    t.bid_qty[i] = p.BidQty[i];
    t.bid_price[i] = p.BidRate[i];
    t.bid_orders[i] = static_cast<int16_t>(c.Bid[i] & 0xFFFF);
    t.offer_qty[i] = p.OfferQty[i];
    t.offer_price[i] = p.OfferRate[i];
    t.offer_orders[i] = static_cast<int16_t>(c.Offer[i] & 0xFFFF);
  }
  WritePictureTicks(output_, t, five_levels, send_totals);
}

void TFormNseCF2Tick2::OnOpenInterest(int32_t token, int32_t oi, TDateTime time) {
  ++open_interests_;
  const int32_t scrip = ScripForToken(token);
  if (scrip == 0) {
    NoteMissing(token, fmt::sprintf(" OI %d", oi));
    return;
  }
  // Every currency value goes on, 0 included.
  output_.WriteTick(OpenInterestTick('U', scrip, time, oi, 0, 0), true);
}
