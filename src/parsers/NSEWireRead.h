#pragma once
// Field readers the NSE-family wire decoders share: signed 16-bit loads,
// doubles with all eight bytes reversed, fixed character and byte fields
// (zero-filled when the reader runs short), and the record parts the cash and
// derivatives layouts have in common.
#include <cstdint>
#include <cstring>
#include <span>

#include "parsers/NSECMStructures.h"
#include "support/ByteReader.h"

namespace nsewire {

inline int16_t BE16s(TByteReader& r) { return static_cast<int16_t>(r.BE16()); }

inline double BEDouble(TByteReader& r) {
  const uint64_t high = r.BE32();
  const uint64_t bits = (high << 32) | r.BE32();
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

template <typename T, size_t N>
void Chars(TByteReader& r, T (&field)[N]) {
  static_assert(sizeof(T) == 1);
  const std::span<const uint8_t> b = r.Bytes(N);
  if (b.size() == N) std::memcpy(field, b.data(), N);
  else std::memset(field, 0, N);
}

// Whether the record's full size is there; nothing is read otherwise.
template <typename T>
bool Fits(std::span<const uint8_t> bytes) { return bytes.size() >= sizeof(T); }

// A market-by-price record from the field after its token on (the same in
// the cash and derivatives layouts).
template <typename TokenType>
void ReadMBPAfterToken(TByteReader& r, TNSEMBPRecordLayout<TokenType>& out) {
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
}

// One level block of a market-watch record (the same in every layout).
inline void ReadMarketWatchLevel(TByteReader& r, TNSEMarketWatchLevelWire& l) {
  l.Indicator = BE16s(r);
  l.BuyVolume = r.BE32s();
  l.BuyPrice = r.BE32s();
  l.SellVolume = r.BE32s();
  l.SellPrice = r.BE32s();
  l.LastTradedPrice = r.BE32s();
  l.LastTradeTime = r.BE32s();
}

// A character field as bytes, for WireText.
template <size_t N>
std::span<const uint8_t> Field(const char (&field)[N]) { return {reinterpret_cast<const uint8_t*>(field), N}; }

}  // namespace nsewire
