#pragma once
// The MCX exchange feed: packets of a five-character length and a zlib
// stream; inside, messages of a five-character length, a 16-byte header and
// a body. Numbers are little-endian; rates are int32 paise.
#include <cstdint>
#include <span>

#include "support/ByteReader.h"

namespace mcx {

constexpr int32_t kMarketByPrice = 31038;
constexpr size_t kLengthChars = 5;
constexpr size_t kHeaderSize = 16;
constexpr size_t kCodeAt = 4;  // uint16 in the header
constexpr int32_t kMaxPacket = 65535;
constexpr size_t kMbpBodySize = 227;

#pragma pack(push, 1)
struct TMbpLevel {  // 14 bytes
  int32_t Qty;
  int32_t Rate;
  uint8_t Unused[6];
};
struct TMarketByPrice {  // the 227-byte body of message 31038
  uint8_t Unused0;
  int32_t Token;          // 1
  uint8_t Unused5;
  char InstrumentKind;    // 6: 'I' an index
  int32_t TotalQty;       // 7
  int32_t LastRate;       // 11
  int32_t CarriedQty;     // 15
  int32_t DataTime;       // 19: seconds since 1970-01-01 00:00:00, local
  int32_t AvgRate;        // 23
  TMbpLevel Bid[5];       // 27
  TMbpLevel Offer[5];     // 97
  double TotalBuy;        // 167
  double TotalSell;       // 175
  uint8_t Unused183[2];
  int32_t PrevClose;      // 185
  int32_t Open;           // 189
  int32_t High;           // 193
  int32_t Low;            // 197
  uint8_t Unused201[2];
  int32_t OpenInterest;   // 203
  int32_t Trades;         // 207
  uint8_t Unused211[8];
  double Turnover;        // 219: paise
};
#pragma pack(pop)
static_assert(sizeof(TMbpLevel) == 14);
static_assert(sizeof(TMarketByPrice) == kMbpBodySize);

// A five-character length field: characters up to the first NUL, blanks
// around them and leading '0's ignored, the rest decimal digits. -1 when it
// is not a number.
int32_t ReadLengthField(std::span<const uint8_t> five);

// The body's fields; the reader fails when the body is shorter than 227.
TMarketByPrice ReadMarketByPrice(TByteReader& r);

}  // namespace mcx
