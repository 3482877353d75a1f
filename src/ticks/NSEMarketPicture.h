#pragma once
// The converted records the NSE parsers hand to their tick builders: one
// market picture per market-by-price record, one index record per index.
// Host byte order, packed, the same in both feeds (cash "N", F&O "F").
#include <cstddef>
#include <cstdint>

#include "support/DateTime.h"

#pragma pack(push, 1)
struct TNSEMarketPicture {
  char RecordLetter;        // 0: 'M'
  uint8_t Reserved[4];      // 1
  char Exchange;            // 5: 'N' cash, 'F' F&O
  int32_t Token;            // 6
  double MessageTime;       // 10: the parser's latest LogTime as a date-time
  float Close;              // 18: rupees
  float Open;               // 22
  float High;               // 26: never negative
  float Low;                // 30: never negative
  float LastTradedPrice;    // 34
  double LastTradeTime;     // 38
  int32_t LastTradeQty;     // 46
  uint32_t Volume;          // 50: traded today
  int64_t TradedValue;      // 54: rupees x 10000
  int32_t Trades;           // 62: 0, the broadcast gives none
  float AveragePrice;       // 66
  int32_t TotalBuyQty;      // 70
  int32_t TotalSellQty;     // 74
  int32_t BidQty[5];        // 78
  float BidPrice[5];        // 98
  int16_t BidOrders[5];     // 118
  float OfferPrice[5];      // 128
  int32_t OfferQty[5];      // 148
  int16_t OfferOrders[5];   // 168
};
struct TNSEIndexRecord {
  char Letter;              // 0: 'N'
  int32_t ScripNo;          // 1: the index's fixed scrip number, 0 when unknown
  double DateTime;          // 5: receive time of the block
  float Close;              // 13
  float Open;               // 17
  float High;               // 21
  float Low;                // 25
  float Value;              // 29
};
#pragma pack(pop)
static_assert(sizeof(TNSEMarketPicture) == 178);
static_assert(offsetof(TNSEMarketPicture, TradedValue) == 54);
static_assert(offsetof(TNSEMarketPicture, OfferOrders) == 168);
static_assert(sizeof(TNSEIndexRecord) == 33);
static_assert(offsetof(TNSEIndexRecord, Value) == 29);
