#pragma once
// The converted records the BSE, MCX, NCDEX and NSE currency parsers hand to
// their tick builders: one market picture and one index record, whatever
// the feed. They live with the builders, the lower of the two subsystems.
// Rates are rupees as floats; these are in-memory records, never on a wire.
#include <cstddef>
#include <cstdint>

#include "support/DateTime.h"

#pragma pack(push, 1)
struct TIMLUsableMarketPicture {
  char Kind;               // 0: 'M'
  int32_t Zero;            // 1
  char Exchange;           // 5: 'B', 'M', 'C', 'F'
  int32_t ScripCode;       // 6: the exchange's scrip code or token
  TDateTime Time;          // 10
  float PrevClose;         // 18
  float Open;              // 22
  float High;              // 26: never below 0
  float Low;               // 30: never below 0
  float LastRate;          // 34
  int32_t CarriedQty;      // 38
  uint32_t TotalQty;       // 42
  int64_t Turnover;        // 46: rupees x 10000 (BSE: see its parser)
  int32_t Trades;          // 54
  float AvgRate;           // 58
  int32_t TotalBuy;        // 62
  int32_t TotalSell;       // 66
  float LowerLimit;        // 70
  float UpperLimit;        // 74
  char Flag;               // 78
  int32_t BidQty[5];       // 79
  float BidRate[5];        // 99
  float OfferRate[5];      // 119
  int32_t OfferQty[5];     // 139
};

struct TIMLUsableIndex {
  char Exchange;           // 0: 'B'
  int32_t ScripNo;         // 1: already the server's scrip number
  TDateTime Time;          // 5
  float PrevClose;         // 13
  float Open;              // 17
  float High;              // 21
  float Low;               // 25
  float Value;             // 29
};
#pragma pack(pop)
static_assert(sizeof(TIMLUsableMarketPicture) == 159);
static_assert(offsetof(TIMLUsableMarketPicture, Turnover) == 46);
static_assert(offsetof(TIMLUsableMarketPicture, Flag) == 78);
static_assert(offsetof(TIMLUsableMarketPicture, OfferQty) == 139);
static_assert(sizeof(TIMLUsableIndex) == 33);

// All bytes 0, then the record letter 'M' and the exchange letter.
inline TIMLUsableMarketPicture MakeUsableMarketPicture(char exchange) {
  TIMLUsableMarketPicture p{};
  p.Kind = 'M';
  p.Exchange = exchange;
  return p;
}
