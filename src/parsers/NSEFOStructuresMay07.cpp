#include "parsers/NSEFOStructuresMay07.h"

#include "parsers/NSEWireRead.h"

using namespace nsewire;

namespace {

void ReadLevel(TByteReader& r, TNSEMarketWatchLevelWire& l) {
  l.Indicator = BE16s(r);
  l.BuyVolume = r.BE32s();
  l.BuyPrice = r.BE32s();
  l.SellVolume = r.BE32s();
  l.SellPrice = r.BE32s();
  l.LastTradedPrice = r.BE32s();
  l.LastTradeTime = r.BE32s();
}

}  // namespace

bool Decode(std::span<const uint8_t> bytes, TNSEFOMBPRecordWire& out) {
  if (!Fits<TNSEFOMBPRecordWire>(bytes)) return false;
  TByteReader r(bytes);
  out.Token = r.BE32s();
  out.BookType = r.BE16();
  out.TradingStatus = r.BE16();
  out.Volume = r.BE32();
  out.LastTradedPrice = r.BE32s();
  out.NetChangeIndicator = static_cast<char>(r.U8());
  out.Filler = static_cast<char>(r.U8());
  out.NetPriceChange = r.BE32s();
  out.LastTradeQty = r.BE32s();
  out.LastTradeTime = r.BE32s();
  out.AveragePrice = r.BE32s();
  out.AuctionNumber = BE16s(r);
  out.AuctionStatus = BE16s(r);
  out.InitiatorType = BE16s(r);
  out.InitiatorPrice = r.BE32s();
  out.InitiatorQty = r.BE32s();
  out.AuctionPrice = r.BE32s();
  out.AuctionQty = r.BE32s();
  for (TNSEDepthEntryWire& d : out.Depth) {
    d.Quantity = r.BE32s();
    d.Price = r.BE32s();
    d.Orders = BE16s(r);
    d.BuySellFlag = BE16s(r);
  }
  out.TotalBuyFlag = BE16s(r);
  out.TotalSellFlag = BE16s(r);
  out.TotalBuyQty = BEDouble(r);
  out.TotalSellQty = BEDouble(r);
  out.Indicator = r.BE16();
  out.ClosePrice = r.BE32s();
  out.OpenPrice = r.BE32s();
  out.HighPrice = r.BE32s();
  out.LowPrice = r.BE32s();
  return r.Ok();
}

bool Decode(std::span<const uint8_t> bytes, TNSEFOOpenInterestWire& out) {
  if (!Fits<TNSEFOOpenInterestWire>(bytes)) return false;
  TByteReader r(bytes);
  out.Token = r.BE32s();
  out.OpenInterest = r.BE32s();
  return r.Ok();
}

bool Decode(std::span<const uint8_t> bytes, TNSEFOTickerWire& out) {
  if (!Fits<TNSEFOTickerWire>(bytes)) return false;
  TByteReader r(bytes);
  out.Token = r.BE32s();
  out.MarketType = r.BE16();
  out.FillPrice = r.BE32s();
  out.FillVolume = r.BE32s();
  out.OpenInterest = r.BE32s();
  out.DayHighOI = r.BE32s();
  out.DayLowOI = r.BE32s();
  return r.Ok();
}

bool Decode(std::span<const uint8_t> bytes, TNSEFOMarketWatchWire& out) {
  if (!Fits<TNSEFOMarketWatchWire>(bytes)) return false;
  TByteReader r(bytes);
  out.Token = r.BE32s();
  for (TNSEMarketWatchLevelWire& l : out.Level) ReadLevel(r, l);
  out.OpenInterest = r.BE32s();
  return r.Ok();
}

bool Decode(std::span<const uint8_t> bytes, TNSEFOGeneralMessageWire& out) {
  if (!Fits<TNSEFOGeneralMessageWire>(bytes)) return false;
  TByteReader r(bytes);
  out.BranchNumber = r.BE16();
  Chars(r, out.BrokerNumber);
  Chars(r, out.ActionCode);
  Chars(r, out.Reserved);
  out.MessageLength = r.BE16();
  Chars(r, out.Message);
  return r.Ok();
}

bool Decode(std::span<const uint8_t> bytes, TNSEFOMarketStatusWire& out) {
  if (!Fits<TNSEFOMarketStatusWire>(bytes)) return false;
  TByteReader r(bytes);
  out.Token = r.BE32s();
  Chars(r, out.InstrumentName);
  Chars(r, out.Symbol);
  Chars(r, out.Series);
  out.ExpiryDate = r.BE32s();
  out.StrikePrice = r.BE32s();
  Chars(r, out.OptionType);
  out.CALevel = r.BE16();
  out.MarketType = r.BE16();
  Chars(r, out.Destination);
  out.MessageLength = r.BE16();
  Chars(r, out.Message);
  return r.Ok();
}
