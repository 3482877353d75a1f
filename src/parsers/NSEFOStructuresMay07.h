#pragma once
// The messages of the NSE futures-and-options broadcast, which the currency
// futures broadcast shares record for record. Each struct is the layout
// (packed, size asserted); its Decode reads the fields big-endian through the
// bounds-checked reader into host order.
#include <cstddef>
#include <cstdint>
#include <span>

#include "parsers/NSECMStructures.h"

#pragma pack(push, 1)
// 7208, one record of market by price: the cash layout with a 32-bit token,
// so every later field sits two bytes further on.
//
// The exchange's table gives the auction block a width of 20, but its own
// fields (three of 2 bytes, four of 4 bytes) make 22, and the depth entries
// start at offset 56 = 34 + 22 with the record ending at 214. The offsets
// decide: the block is 22 bytes wide.
using TNSEFOMBPRecordWire = TNSEMBPRecordLayout<int32_t>;

// 7130, one open-interest record; the message is a plain array of them.
struct TNSEFOOpenInterestWire {
  int32_t Token;
  int32_t OpenInterest;
};

// 7202, one ticker record with the day's open-interest range.
struct TNSEFOTickerWire {
  int32_t Token;
  uint16_t MarketType;
  int32_t FillPrice;
  int32_t FillVolume;
  int32_t OpenInterest;
  int32_t DayHighOI;
  int32_t DayLowOI;
};

// 7201, one market-watch record: three levels and the open interest.
struct TNSEFOMarketWatchWire {
  int32_t Token;
  TNSEMarketWatchLevelWire Level[3];
  int32_t OpenInterest;
};

// 6501.
struct TNSEFOGeneralMessageWire {
  uint16_t BranchNumber;
  char BrokerNumber[5];
  char ActionCode[3];
  uint8_t Reserved[28];
  uint16_t MessageLength;
  char Message[239];
};

// 6511, 6521, 6522, 6531, 6571.
struct TNSEFOMarketStatusWire {
  int32_t Token;
  char InstrumentName[6];
  char Symbol[10];
  char Series[2];
  int32_t ExpiryDate;
  int32_t StrikePrice;
  char OptionType[2];
  uint16_t CALevel;
  uint16_t MarketType;  // 0 normal, 3 auction
  uint8_t Destination[2];
  uint16_t MessageLength;
  char Message[239];
};
#pragma pack(pop)

static_assert(sizeof(TNSEFOMBPRecordWire) == 214);
static_assert(offsetof(TNSEFOMBPRecordWire, AuctionNumber) == 34);
static_assert(offsetof(TNSEFOMBPRecordWire, Depth) == 56);
static_assert(offsetof(TNSEFOMBPRecordWire, TotalBuyQty) == 180);
static_assert(offsetof(TNSEFOMBPRecordWire, ClosePrice) == 198);
static_assert(sizeof(TNSEFOOpenInterestWire) == 8);
static_assert(sizeof(TNSEFOTickerWire) == 26);
static_assert(sizeof(TNSEFOMarketWatchWire) == 86);
static_assert(offsetof(TNSEFOMarketWatchWire, OpenInterest) == 82);
static_assert(sizeof(TNSEFOGeneralMessageWire) == 279);
static_assert(offsetof(TNSEFOGeneralMessageWire, MessageLength) == 38);
static_assert(sizeof(TNSEFOMarketStatusWire) == 279);
static_assert(offsetof(TNSEFOMarketStatusWire, MarketType) == 34);
static_assert(offsetof(TNSEFOMarketStatusWire, Message) == 40);

bool Decode(std::span<const uint8_t> bytes, TNSEFOMBPRecordWire& out);
bool Decode(std::span<const uint8_t> bytes, TNSEFOOpenInterestWire& out);
bool Decode(std::span<const uint8_t> bytes, TNSEFOTickerWire& out);
bool Decode(std::span<const uint8_t> bytes, TNSEFOMarketWatchWire& out);
bool Decode(std::span<const uint8_t> bytes, TNSEFOGeneralMessageWire& out);
bool Decode(std::span<const uint8_t> bytes, TNSEFOMarketStatusWire& out);
