#pragma once
// From the cash broadcast's wire records to the converted records the tick
// builder takes.
#include <cstdint>
#include <cstring>
#include <string>

#include "parsers/NSECMStructures.h"
#include "support/DateTime.h"
#include "ticks/IMLStructuresUsable.h"
#include "ticks/NSEMarketPicture.h"

// The exchange's seconds since 1980-01-01 as a date-time.
TDateTime NSETimeToDateTime(int32_t seconds);
// A double from the wire rounded to an int32, saturating (NaN gives 0).
int32_t RoundToInt32(double v);
// round(average price x volume / 100 x 10000) in 64 bits, saturating.
int64_t NSETradedValue(int32_t average_paise, int64_t volume);

void ConvertMarketPicture(const TNSEMBPRecordWire& in, char exchange, TDateTime message_time, TNSEMarketPicture& out);
void ConvertIndex(const TNSEIndexWire& in, int32_t scrip_no, TDateTime receive_time, TNSEIndexRecord& out);

inline float PaiseToRupees(int32_t paise) { return static_cast<float>(paise / 100.0); }

// One market-by-price record of either NSE layout (cash or F&O: the same
// fields, a 16- or 32-bit token) into the converted market picture.
template <typename Record>
void ConvertMBPRecord(const Record& in, char exchange, TDateTime message_time, TNSEMarketPicture& out) {
  std::memset(&out, 0, sizeof out);
  out.RecordLetter = 'M';
  out.Exchange = exchange;
  out.Token = static_cast<int32_t>(in.Token);
  out.MessageTime = message_time;
  out.Close = PaiseToRupees(in.ClosePrice);
  out.Open = PaiseToRupees(in.OpenPrice);
  out.High = in.HighPrice < 0 ? 0.0f : PaiseToRupees(in.HighPrice);
  out.Low = in.LowPrice < 0 ? 0.0f : PaiseToRupees(in.LowPrice);
  out.LastTradedPrice = PaiseToRupees(in.LastTradedPrice);
  out.LastTradeTime = NSETimeToDateTime(in.LastTradeTime);
  out.LastTradeQty = in.LastTradeQty;
  out.Volume = in.Volume;
  out.TradedValue = NSETradedValue(in.AveragePrice, in.Volume);
  out.Trades = 0;
  out.AveragePrice = PaiseToRupees(in.AveragePrice);
  out.TotalBuyQty = RoundToInt32(in.TotalBuyQty);
  out.TotalSellQty = RoundToInt32(in.TotalSellQty);
  for (int n = 0; n < 5; ++n) {
    const TNSEDepthEntryWire& bid = in.Depth[n];
    const TNSEDepthEntryWire& offer = in.Depth[5 + n];
    out.BidQty[n] = bid.Quantity;
    out.BidPrice[n] = PaiseToRupees(bid.Price);
    out.BidOrders[n] = bid.Orders;
    out.OfferPrice[n] = PaiseToRupees(offer.Price);
    out.OfferQty[n] = offer.Quantity;
    out.OfferOrders[n] = offer.Orders;
  }
}

// The same record into the usable market picture. Price units and the
// traded value differ by exchange, so the caller brings both; the order
// counts go to `orders(level, bid, offer)` in whatever form its builder takes.
template <typename Record, typename Price, typename Orders>
void ConvertMBPToUsable(const Record& in, char exchange, TDateTime time, Price price, int64_t traded_value,
                        TIMLUsableMarketPicture& out, Orders orders) {
  out = MakeUsableMarketPicture(exchange);
  out.ScripCode = in.Token;
  out.Time = time;
  out.PrevClose = price(in.ClosePrice);
  out.Open = price(in.OpenPrice);
  out.High = in.HighPrice < 0 ? 0.0f : price(in.HighPrice);
  out.Low = in.LowPrice < 0 ? 0.0f : price(in.LowPrice);
  out.LastRate = price(in.LastTradedPrice);
  out.CarriedQty = in.LastTradeQty;
  out.TotalQty = in.Volume;
  out.Turnover = traded_value;
  out.Trades = 0;
  out.AvgRate = price(in.AveragePrice);
  out.TotalBuy = RoundToInt32(in.TotalBuyQty);
  out.TotalSell = RoundToInt32(in.TotalSellQty);
  out.LowerLimit = 0;
  out.UpperLimit = 0;
  out.Flag = ' ';
  for (int n = 0; n < 5; ++n) {
    const TNSEDepthEntryWire& bid = in.Depth[n];
    const TNSEDepthEntryWire& offer = in.Depth[5 + n];
    out.BidQty[n] = bid.Quantity;
    out.BidRate[n] = price(bid.Price);
    out.OfferQty[n] = offer.Quantity;
    out.OfferRate[n] = price(offer.Price);
    orders(n, static_cast<uint16_t>(bid.Orders), static_cast<uint16_t>(offer.Orders));
  }
}
