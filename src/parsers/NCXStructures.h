#pragma once
// The messages of the NCDEX broadcast as they lie on the wire (big-endian),
// and their conversion into the usable market picture of the builders.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "parsers/NSECMStructures.h"
#include "support/DateTime.h"
#include "ticks/IMLStructuresUsable.h"
#include "ticks/NCX2Tick2.h"

// 7208: NCDEX keeps the cash feed's 212-byte market-by-price record, so the
// cash layout and its decoder serve both. The volume is signed on NCDEX.
using TNCXMBPRecordWire = TNSEMBPRecordWire;
static_assert(sizeof(TNCXMBPRecordWire) == 212);

#pragma pack(push, 1)
// 7130, one open-interest record.
struct TNCXOpenInterestWire {
  uint16_t Token;
  int32_t OpenInterest;
};

// 6501.
struct TNCXGeneralMessageWire {
  uint16_t BranchNumber;
  char BrokerNumber[5];
  char ActionCode[3];
  uint8_t Reserved[26];
  uint16_t MessageLength;
  char Message[239];
};

// 6511, 6521, 6522, 6531, 6571.
struct TNCXMarketStatusWire {
  uint8_t Reserved[10];
  char Symbol[10];
  char Series[2];
  int32_t Value1;
  int32_t Value2;
  uint8_t Reserved2[2];
  uint16_t MarketKind;  // 0 normal market, 3 auction
  uint8_t Flag1;
  uint8_t Flag2;
  uint16_t MessageLength;
  char Message[239];
};
#pragma pack(pop)

static_assert(sizeof(TNCXOpenInterestWire) == 6);
static_assert(sizeof(TNCXGeneralMessageWire) == 277);
static_assert(offsetof(TNCXGeneralMessageWire, ActionCode) == 7);
static_assert(offsetof(TNCXGeneralMessageWire, MessageLength) == 36);
static_assert(sizeof(TNCXMarketStatusWire) == 277);
static_assert(offsetof(TNCXMarketStatusWire, Series) == 20);
static_assert(offsetof(TNCXMarketStatusWire, MarketKind) == 32);
static_assert(offsetof(TNCXMarketStatusWire, Message) == 38);

// Each reads one record from the front of bytes into host order; false when
// the bytes are too few. The text messages need their fixed part (38 bytes);
// the text is what follows, up to 239 characters, NUL-padded.
bool Decode(std::span<const uint8_t> bytes, TNCXOpenInterestWire& out);
bool Decode(std::span<const uint8_t> bytes, TNCXGeneralMessageWire& out);
bool Decode(std::span<const uint8_t> bytes, TNCXMarketStatusWire& out);

// A market-by-price record as the builder takes it: letter 'C', rates in
// rupees, the record time the exchange time; the orders of bid levels 1-5,
// then offer levels 1-5, into counts.
void ConvertNCXMarketPicture(const TNCXMBPRecordWire& in, TDateTime exchange_time, TIMLUsableMarketPicture& out,
                             TNCXOrderCounts& counts);

// A character field's text up to its first NUL.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
  size_t n = 0;
  while (n < N && field[n] != 0) ++n;
  return std::string(field, n);
}
