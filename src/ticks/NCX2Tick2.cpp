#include "ticks/NCX2Tick2.h"

#include <fmt/printf.h>

#include "ticks/RealTimeStructures.h"
#include "ticks/TickStructureConversions.h"

namespace {

Tick2 Record(int32_t time, int32_t scrip, char kind) {
  Tick2 t;
  InitTick2(t, exch::kNcdex);
  t.SetTickTime(time);
  t.SetScripNo(scrip);
  t.Kind = kind;
  return t;
}

}  // namespace

TFormNCX2Tick2::TFormNCX2Tick2() : TDerivativesTickBuilder("NCX2Tick2", "NCDEX 2 Tick2") {
  SetMenu("NCDEX", "Build Tick2");
  AddCounter("Tokens", [this] { return static_cast<double>(tokens_.Count()); });
  DeclareTickSurface();
}

void TFormNCX2Tick2::Start() { Start(kNcdexTokenFile); }

void TFormNCX2Tick2::Start(const std::string& token_file) {
  if (!not_started_) return;
  not_started_ = false;
  LoadTokenFile(token_file, tokens_, &Log());
}

int32_t TFormNCX2Tick2::ScripOf(int32_t token, const std::string& what) {
  const int32_t s = tokens_.FindScrip(token);
  if (s > 0) return s;
  NoteMissing(token, what);
  return 0;
}

void TFormNCX2Tick2::OnMarketPictureTick(const TIMLUsableMarketPicture& picture, const TNCXOrderCounts& orders) {
  const TIMLUsableMarketPicture p = picture;
  ++pictures_;
  const int32_t s = ScripOf(p.ScripCode, "");
  if (s == 0) return;
  const int32_t t = DateTimeToTickTime(p.Time);
  if (p.PrevClose > 0) {
    Tick2 c = Record(t, s, 'C');
    c.SetI32(tick2::kValueTrades, 0);
    c.SetF32(tick2::kClosePrice, p.PrevClose);
    output_.WriteTick(c, false);
  }
  if (p.TotalQty != 0 && p.LastRate > 0) {
    Tick2 tr = Record(t, s, 'T');
    tr.SetF32(tick2::kTradePrice, p.LastRate);
    tr.SetI32(tick2::kTradeQty, 0);
    tr.SetU32(tick2::kTradeVolume, p.TotalQty);
    tr.SetU8(tick2::kTradeFlag, 'T');
    output_.WriteTick(tr, false);
    Tick2 x = Record(t, s, 'X');
    x.SetI32(tick2::kValueTrades, p.Trades);
    x.SetI64(tick2::kValue, p.Turnover);
    output_.WriteTick(x, false);
    Tick2 d = Record(t, s, 'D');
    d.SetF32(tick2::kOpen, p.Open);
    d.SetF32(tick2::kHigh, p.High > p.LastRate ? p.High : p.LastRate);
    d.SetF32(tick2::kLow, p.Low > 0 && p.Low < p.LastRate ? p.Low : p.LastRate);
    output_.WriteTick(d, false);
  }
  if (p.AvgRate > 0 && send_totals) {
    Tick2 a = Record(t, s, 'P');
    a.SetF32(tick2::kAvgPrice, p.AvgRate);
    a.SetI32(tick2::kTotalBuy, p.TotalBuy);
    a.SetI32(tick2::kTotalSell, p.TotalSell);
    a.SetU8(23, 'P');
    output_.WriteTick(a, false);
  }
  Depth(p, orders, s, t);
}

void TFormNCX2Tick2::Depth(const TIMLUsableMarketPicture& p, const TNCXOrderCounts& orders, int32_t scrip,
                           int32_t time) {
  const int levels = five_levels ? 5 : 1;
  for (int n = 1; n <= levels; ++n) {
    const size_t i = static_cast<size_t>(n - 1);
    if (five_levels || p.BidQty[i] > kQtyCompactLimit || p.OfferQty[i] > kQtyCompactLimit) {
      Tick2 b = Record(time, scrip, 'Q');
      b.SetU8(tick2::kQSide, 'B');
      b.SetU8(tick2::kQLevel, static_cast<uint8_t>(n));
      b.SetF32(tick2::kQPrice, p.BidRate[i]);
      b.SetI32(tick2::kQQty, p.BidQty[i]);
      b.SetI16(tick2::kQOrders, static_cast<int16_t>(orders[i]));
      output_.WriteTick(b, false);
      Tick2 o = Record(time, scrip, 'Q');
      o.SetU8(tick2::kQSide, 'O');
      o.SetU8(tick2::kQLevel, static_cast<uint8_t>(n));
      o.SetF32(tick2::kQPrice, p.OfferRate[i]);
      o.SetI32(tick2::kQQty, p.OfferQty[i]);
      o.SetI16(tick2::kQOrders, static_cast<int16_t>(orders[5 + i]));
      output_.WriteTick(o, true);
    } else {
      Tick2 c = Record(time, scrip, static_cast<char>('0' + n));
      c.SetF32(tick2::kBidPrice, p.BidRate[i]);
      c.SetF32(tick2::kOfferPrice, p.OfferRate[i]);
      c.SetU16(tick2::kBidQty, static_cast<uint16_t>(p.BidQty[i] & 0xFFFF));
      c.SetU16(tick2::kOfferQty, static_cast<uint16_t>(p.OfferQty[i] & 0xFFFF));
      output_.WriteTick(c, true);
    }
  }
}

void TFormNCX2Tick2::OnOpenInterestTick(int32_t token, int32_t open_interest, TDateTime time) {
  ++open_interests_;
  const int32_t s = ScripOf(token, fmt::sprintf(" OI %d", open_interest));
  if (s == 0) return;
  Tick2 i = Record(DateTimeToTickTime(time), s, 'I');
  i.SetI32(tick2::kOpenInt, open_interest);
  i.SetI32(tick2::kOpenIntHigh, 0);
  i.SetI32(tick2::kOpenIntLow, 0);
  output_.WriteTick(i, true);
}
