#pragma once
// The messages of the NSE cash broadcast, as they lie on the wire. Each
// struct is the layout (packed, size asserted); its Decode reads the fields
// big-endian through the bounds-checked reader into host order.
#include <cstddef>
#include <cstdint>
#include <span>

#pragma pack(push, 1)
struct TNSEDepthEntryWire {
  int32_t Quantity;
  int32_t Price;  // paise
  int16_t Orders;
  int16_t BuySellFlag;
};

// 7208, one record of market by price. The cash record carries a 16-bit
// token and the derivatives record a 32-bit one; every later field is the
// same, so each is this layout with its own token type.
template <typename TokenType>
struct TNSEMBPRecordLayout {
  TokenType Token;
  uint16_t BookType;
  uint16_t TradingStatus;
  uint32_t Volume;
  int32_t LastTradedPrice;
  char NetChangeIndicator;
  char Filler;
  int32_t NetPriceChange;
  int32_t LastTradeQty;
  int32_t LastTradeTime;  // seconds since 1980
  int32_t AveragePrice;
  int16_t AuctionNumber;
  int16_t AuctionStatus;
  int16_t InitiatorType;
  int32_t InitiatorPrice;
  int32_t InitiatorQty;
  int32_t AuctionPrice;
  int32_t AuctionQty;
  TNSEDepthEntryWire Depth[10];  // bid levels 1-5, then offer levels 1-5
  int16_t TotalBuyFlag;
  int16_t TotalSellFlag;
  double TotalBuyQty;
  double TotalSellQty;
  uint16_t Indicator;
  int32_t ClosePrice;
  int32_t OpenPrice;
  int32_t HighPrice;
  int32_t LowPrice;
};
using TNSEMBPRecordWire = TNSEMBPRecordLayout<uint16_t>;

// 7207, one index.
struct TNSEIndexWire {
  char Name[22];
  int32_t Value;
  int32_t High;
  int32_t Low;
  int32_t Open;
  int32_t Close;
  int32_t PercentChange;
  int32_t YearlyHigh;
  int32_t YearlyLow;
  int32_t UpMoves;
  int32_t DownMoves;
  uint32_t MarketCapHigh;  // each half reversed on its own; the first is the one used
  uint32_t MarketCapLow;
  uint8_t Filler[2];
};

// 7203, one industry index.
struct TNSEIndustryIndexWire {
  char Name[15];
  int32_t Value;
};

// 7202, one ticker record.
struct TNSETickerWire {
  uint16_t Token;
  uint16_t MarketType;
  int32_t FillPrice;
  int32_t FillVolume;
  int32_t IndexValue;
};

// 7201, one market-watch record of three levels.
struct TNSEMarketWatchLevelWire {
  int16_t Indicator;
  int32_t BuyVolume;
  int32_t BuyPrice;
  int32_t SellVolume;
  int32_t SellPrice;
  int32_t LastTradedPrice;
  int32_t LastTradeTime;
};
struct TNSEMarketWatchWire {
  uint16_t Token;
  TNSEMarketWatchLevelWire Level[3];
};

// 6501.
struct TNSEGeneralMessageWire {
  uint16_t BranchNumber;
  char BrokerNumber[5];
  char ActionCode[3];
  uint8_t Reserved[4];
  uint8_t Destination[2];
  uint16_t MessageLength;
  char Message[239];
};

// 6511, 6521, 6531, 6571.
struct TNSEMarketStatusWire {
  char Symbol[10];
  char Series[2];
  uint16_t MarketType;  // 0 normal, 3 auction
  uint8_t Destination[2];
  uint16_t MessageLength;
  char Message[239];
};

// 6581.
struct TNSEAuctionStatusWire {
  char Symbol[10];
  char Series[2];
  uint8_t Unused[6];
  uint8_t Flags[2];
  uint16_t MessageLength;
  char Message[239];
};
#pragma pack(pop)

static_assert(sizeof(TNSEDepthEntryWire) == 12);
static_assert(sizeof(TNSEMBPRecordWire) == 212);
static_assert(offsetof(TNSEMBPRecordWire, Depth) == 54);
static_assert(offsetof(TNSEMBPRecordWire, TotalBuyQty) == 178);
static_assert(offsetof(TNSEMBPRecordWire, ClosePrice) == 196);
static_assert(sizeof(TNSEIndexWire) == 72);
static_assert(offsetof(TNSEIndexWire, MarketCapHigh) == 62);
static_assert(sizeof(TNSEIndustryIndexWire) == 19);
static_assert(sizeof(TNSETickerWire) == 16);
static_assert(sizeof(TNSEMarketWatchLevelWire) == 26);
static_assert(sizeof(TNSEMarketWatchWire) == 80);
static_assert(sizeof(TNSEGeneralMessageWire) == 257);
static_assert(offsetof(TNSEGeneralMessageWire, Message) == 18);
static_assert(sizeof(TNSEMarketStatusWire) == 257);
static_assert(offsetof(TNSEMarketStatusWire, MarketType) == 12);
static_assert(sizeof(TNSEAuctionStatusWire) == 261);
static_assert(offsetof(TNSEAuctionStatusWire, Message) == 22);

// Each reads one record from the front of bytes (which must hold its full
// size) into host order; false when the bytes are too few.
bool Decode(std::span<const uint8_t> bytes, TNSEMBPRecordWire& out);
bool Decode(std::span<const uint8_t> bytes, TNSEIndexWire& out);
bool Decode(std::span<const uint8_t> bytes, TNSEIndustryIndexWire& out);
bool Decode(std::span<const uint8_t> bytes, TNSETickerWire& out);
bool Decode(std::span<const uint8_t> bytes, TNSEMarketWatchWire& out);
bool Decode(std::span<const uint8_t> bytes, TNSEGeneralMessageWire& out);
bool Decode(std::span<const uint8_t> bytes, TNSEMarketStatusWire& out);
bool Decode(std::span<const uint8_t> bytes, TNSEAuctionStatusWire& out);

// A record array after a 16-bit count: how many whole records the data holds
// and what it announces.
struct TNSERecordCount {
  int announced = 0;
  int present = 0;   // whole records the bytes hold, at most announced
  bool has_count = false;
};
TNSERecordCount CountRecords(std::span<const uint8_t> data, size_t record_size);
