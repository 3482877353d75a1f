#include "parsers/NSEFOStructuresConversions.h"

#include <limits>

#include "parsers/NSECMStructuresConversions.h"

namespace {

float CurrencyRupees(int32_t v) { return static_cast<float>(v / kNSECurrencyPriceUnit); }

}  // namespace

void ConvertFOMarketPicture(const TNSEFOMBPRecordWire& in, TDateTime message_time, TNSEMarketPicture& out) {
  ConvertMBPRecord(in, 'F', message_time, out);
}

int64_t NSECurrencyTradedValue(int32_t average, uint32_t volume) {
  // average / 10^7 x 1000 x volume x 10000 is average x volume exactly.
  const __int128 v = static_cast<__int128>(average) * volume;
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

void ConvertCurrencyMarketPicture(const TNSEFOMBPRecordWire& in, TDateTime message_time, TIMLUsableMarketPicture& out,
                                  TNSECFOrderCounts& counts) {
  out = MakeUsableMarketPicture('F');
  out.ScripCode = in.Token;
  out.Time = message_time;
  out.PrevClose = CurrencyRupees(in.ClosePrice);
  out.Open = CurrencyRupees(in.OpenPrice);
  out.High = in.HighPrice < 0 ? 0.0f : CurrencyRupees(in.HighPrice);
  out.Low = in.LowPrice < 0 ? 0.0f : CurrencyRupees(in.LowPrice);
  out.LastRate = CurrencyRupees(in.LastTradedPrice);
  out.CarriedQty = in.LastTradeQty;
  out.TotalQty = static_cast<int32_t>(in.Volume);
  out.Turnover = NSECurrencyTradedValue(in.AveragePrice, in.Volume);
  out.Trades = 0;
  out.AvgRate = CurrencyRupees(in.AveragePrice);
  out.TotalBuy = RoundToInt32(in.TotalBuyQty);
  out.TotalSell = RoundToInt32(in.TotalSellQty);
  out.LowerLimit = 0;
  out.UpperLimit = 0;
  out.Flag = ' ';
  for (int n = 0; n < 5; ++n) {
    const TNSEDepthEntryWire& bid = in.Depth[n];
    const TNSEDepthEntryWire& offer = in.Depth[5 + n];
    out.BidQty[n] = bid.Quantity;
    out.BidRate[n] = CurrencyRupees(bid.Price);
    out.OfferRate[n] = CurrencyRupees(offer.Price);
    out.OfferQty[n] = offer.Quantity;
    counts.Bid[n] = static_cast<uint16_t>(bid.Orders);
    counts.Offer[n] = static_cast<uint16_t>(offer.Orders);
  }
}
