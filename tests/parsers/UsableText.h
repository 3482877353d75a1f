#pragma once
// A usable market picture as one line, for comparing decoded records with
// the expected ones field by field (the flag as its character code). Depth levels that are all 0 are left out.
#include <fmt/format.h>

#include <string>

#include "support/DateTime.h"
#include "ticks/IMLStructuresUsable.h"

inline std::string PictureLine(const TIMLUsableMarketPicture& p, bool with_time) {
  std::string s = fmt::format("{}{}{} {}", p.Kind, p.Zero, p.Exchange, p.ScripCode);
  if (with_time) s += " " + FormatDateTime("yyyy-mm-dd hh:nn:ss", p.Time);
  s += fmt::format(" pc{:.2f} op{:.2f} hi{:.2f} lo{:.2f} lr{:.2f} cq{} tq{} to{} n{} av{:.2f} tb{} ts{} ll{:.2f} ul{:.2f} f{}",
                   p.PrevClose, p.Open, p.High, p.Low, p.LastRate, p.CarriedQty, p.TotalQty, p.Turnover, p.Trades,
                   p.AvgRate, p.TotalBuy, p.TotalSell, p.LowerLimit, p.UpperLimit, int(p.Flag));
  for (int l = 0; l < 5; ++l) {
    if (p.BidQty[l] == 0 && p.OfferQty[l] == 0 && p.BidRate[l] == 0 && p.OfferRate[l] == 0) continue;
    s += fmt::format(" {}:{}@{:.2f}/{}@{:.2f}", l + 1, p.BidQty[l], p.BidRate[l], p.OfferQty[l], p.OfferRate[l]);
  }
  return s;
}
