#include "parsers/NCXStructures.h"

#include <cstring>

#include "parsers/NSECMStructuresConversions.h"
#include "parsers/NSEWireRead.h"

using nsewire::Chars;

namespace {

constexpr size_t kTextPart = 38;

// The rest of the message, at most 239 characters; zeros after it.
void Text(std::span<const uint8_t> bytes, char (&field)[239]) {
  std::memset(field, 0, sizeof field);
  if (bytes.size() <= kTextPart) return;
  const size_t n = std::min(bytes.size() - kTextPart, sizeof field);
  std::memcpy(field, bytes.data() + kTextPart, n);
}

float Rupees(int32_t paise) { return static_cast<float>(paise) / 100.0f; }

}  // namespace

bool Decode(std::span<const uint8_t> bytes, TNCXOpenInterestWire& out) {
  if (bytes.size() < sizeof out) return false;
  TByteReader r(bytes);
  out.Token = r.BE16();
  out.OpenInterest = r.BE32s();
  return r.Ok();
}

bool Decode(std::span<const uint8_t> bytes, TNCXGeneralMessageWire& out) {
  if (bytes.size() < kTextPart) return false;
  TByteReader r(bytes);
  out.BranchNumber = r.BE16();
  Chars(r, out.BrokerNumber);
  Chars(r, out.ActionCode);
  r.Skip(sizeof out.Reserved);
  std::memset(out.Reserved, 0, sizeof out.Reserved);
  out.MessageLength = r.BE16();
  Text(bytes, out.Message);
  return r.Ok();
}

bool Decode(std::span<const uint8_t> bytes, TNCXMarketStatusWire& out) {
  if (bytes.size() < kTextPart) return false;
  TByteReader r(bytes);
  r.Skip(sizeof out.Reserved);
  std::memset(out.Reserved, 0, sizeof out.Reserved);
  Chars(r, out.Symbol);
  Chars(r, out.Series);
  out.Value1 = r.BE32s();
  out.Value2 = r.BE32s();
  r.Skip(sizeof out.Reserved2);
  std::memset(out.Reserved2, 0, sizeof out.Reserved2);
  out.MarketKind = r.BE16();
  out.Flag1 = r.U8();
  out.Flag2 = r.U8();
  out.MessageLength = r.BE16();
  Text(bytes, out.Message);
  return r.Ok();
}

void ConvertNCXMarketPicture(const TNCXMBPRecordWire& in, TDateTime exchange_time, TIMLUsableMarketPicture& out,
                             TNCXOrderCounts& counts) {
  out = MakeUsableMarketPicture('C');
  const int32_t volume = static_cast<int32_t>(in.Volume);
  out.ScripCode = in.Token;
  out.Time = exchange_time;
  out.PrevClose = Rupees(in.ClosePrice);
  out.Open = Rupees(in.OpenPrice);
  out.High = in.HighPrice < 0 ? 0.0f : Rupees(in.HighPrice);
  out.Low = in.LowPrice < 0 ? 0.0f : Rupees(in.LowPrice);
  out.LastRate = Rupees(in.LastTradedPrice);
  out.CarriedQty = in.LastTradeQty;
  out.TotalQty = volume;
  out.Turnover = NSETradedValue(in.AveragePrice, volume);
  out.Trades = 0;
  out.AvgRate = Rupees(in.AveragePrice);
  out.TotalBuy = RoundToInt32(in.TotalBuyQty);
  out.TotalSell = RoundToInt32(in.TotalSellQty);
  out.LowerLimit = 0;
  out.UpperLimit = 0;
  out.Flag = ' ';
  for (int n = 0; n < 5; ++n) {
    const TNSEDepthEntryWire& bid = in.Depth[n];
    const TNSEDepthEntryWire& offer = in.Depth[5 + n];
    out.BidQty[n] = bid.Quantity;
    out.BidRate[n] = Rupees(bid.Price);
    out.OfferQty[n] = offer.Quantity;
    out.OfferRate[n] = Rupees(offer.Price);
    counts[static_cast<size_t>(n)] = static_cast<uint16_t>(bid.Orders);
    counts[static_cast<size_t>(5 + n)] = static_cast<uint16_t>(offer.Orders);
  }
}
