#include "parsers/NSECMStructures.h"

#include <cstring>

#include "support/ByteReader.h"

namespace {

int16_t BE16s(TByteReader& r) { return static_cast<int16_t>(r.BE16()); }

// Doubles travel with all eight bytes reversed.
double BEDouble(TByteReader& r) {
  const uint64_t bits = r.BE64();
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

template <size_t N>
void Chars(TByteReader& r, char (&field)[N]) {
  const std::span<const uint8_t> b = r.Bytes(N);
  if (b.size() == N) std::memcpy(field, b.data(), N);
  else std::memset(field, 0, N);
}

template <size_t N>
void Raw(TByteReader& r, uint8_t (&field)[N]) {
  const std::span<const uint8_t> b = r.Bytes(N);
  if (b.size() == N) std::memcpy(field, b.data(), N);
  else std::memset(field, 0, N);
}

// Whether the record's full size is there; nothing is read otherwise.
template <typename T>
bool Fits(std::span<const uint8_t> bytes) { return bytes.size() >= sizeof(T); }

}  // namespace

bool Decode(std::span<const uint8_t> bytes, TNSEMBPRecordWire& out) {
  if (!Fits<TNSEMBPRecordWire>(bytes)) return false;
  TByteReader r(bytes);
  out.Token = r.BE16();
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

bool Decode(std::span<const uint8_t> bytes, TNSEIndexWire& out) {
  if (!Fits<TNSEIndexWire>(bytes)) return false;
  TByteReader r(bytes);
  Chars(r, out.Name);
  out.Value = r.BE32s();
  out.High = r.BE32s();
  out.Low = r.BE32s();
  out.Open = r.BE32s();
  out.Close = r.BE32s();
  out.PercentChange = r.BE32s();
  out.YearlyHigh = r.BE32s();
  out.YearlyLow = r.BE32s();
  out.UpMoves = r.BE32s();
  out.DownMoves = r.BE32s();
  out.MarketCapHigh = r.BE32();
  out.MarketCapLow = r.BE32();
  Raw(r, out.Filler);
  return r.Ok();
}

bool Decode(std::span<const uint8_t> bytes, TNSEIndustryIndexWire& out) {
  if (!Fits<TNSEIndustryIndexWire>(bytes)) return false;
  TByteReader r(bytes);
  Chars(r, out.Name);
  out.Value = r.BE32s();
  return r.Ok();
}

bool Decode(std::span<const uint8_t> bytes, TNSETickerWire& out) {
  if (!Fits<TNSETickerWire>(bytes)) return false;
  TByteReader r(bytes);
  out.Token = r.BE16();
  out.MarketType = r.BE16();
  out.FillPrice = r.BE32s();
  out.FillVolume = r.BE32s();
  out.IndexValue = r.BE32s();
  return r.Ok();
}

bool Decode(std::span<const uint8_t> bytes, TNSEMarketWatchWire& out) {
  if (!Fits<TNSEMarketWatchWire>(bytes)) return false;
  TByteReader r(bytes);
  out.Token = r.BE16();
  for (TNSEMarketWatchLevelWire& l : out.Level) {
    l.Indicator = BE16s(r);
    l.BuyVolume = r.BE32s();
    l.BuyPrice = r.BE32s();
    l.SellVolume = r.BE32s();
    l.SellPrice = r.BE32s();
    l.LastTradedPrice = r.BE32s();
    l.LastTradeTime = r.BE32s();
  }
  return r.Ok();
}

bool Decode(std::span<const uint8_t> bytes, TNSEGeneralMessageWire& out) {
  if (!Fits<TNSEGeneralMessageWire>(bytes)) return false;
  TByteReader r(bytes);
  out.BranchNumber = r.BE16();
  Chars(r, out.BrokerNumber);
  Chars(r, out.ActionCode);
  Raw(r, out.Reserved);
  Raw(r, out.Destination);
  out.MessageLength = r.BE16();
  Chars(r, out.Message);
  return r.Ok();
}

bool Decode(std::span<const uint8_t> bytes, TNSEMarketStatusWire& out) {
  if (!Fits<TNSEMarketStatusWire>(bytes)) return false;
  TByteReader r(bytes);
  Chars(r, out.Symbol);
  Chars(r, out.Series);
  out.MarketType = r.BE16();
  Raw(r, out.Destination);
  out.MessageLength = r.BE16();
  Chars(r, out.Message);
  return r.Ok();
}

bool Decode(std::span<const uint8_t> bytes, TNSEAuctionStatusWire& out) {
  if (!Fits<TNSEAuctionStatusWire>(bytes)) return false;
  TByteReader r(bytes);
  Chars(r, out.Symbol);
  Chars(r, out.Series);
  Raw(r, out.Unused);
  Raw(r, out.Flags);
  out.MessageLength = r.BE16();
  Chars(r, out.Message);
  return r.Ok();
}

TNSERecordCount CountRecords(std::span<const uint8_t> data, size_t record_size) {
  TNSERecordCount c;
  TByteReader r(data);
  c.announced = r.BE16();
  c.has_count = r.Ok();
  if (!c.has_count || c.announced == 0) return c;
  const size_t whole = r.Remaining() / record_size;
  c.present = static_cast<int>(whole < static_cast<size_t>(c.announced) ? whole : static_cast<size_t>(c.announced));
  return c;
}
