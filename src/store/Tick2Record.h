#pragma once
// The 24-byte tick record, identical in memory, streams, frames and files,
// with its time encoding and its two text forms.
//
// It lives in store, the lowest subsystem that reads it: the data log keys,
// compares and prints records. Tick code reaches it through
// ticks/RealTimeStructures.h and ticks/TickStructureConversions.h.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/DateTime.h"

// A stream of records: the same byte vector the protocol frames carry.
using TickStream = std::vector<uint8_t>;

#pragma pack(push, 1)
struct Tick2 {
  char Exchange;            // 0: exchange letter
  uint8_t TickTimeLE[4];    // 1: int32 seconds since 1998-12-01 00:00:00 local time
  char Source;              // 5: 'R' in every record the server makes
  uint8_t ScripNoLE[4];     // 6: int32 scrip number
  char Kind;                // 10: kind letter
  uint8_t Body[13];         // 11..23: laid out by Kind

  // Multi-byte fields are little-endian whatever the host; offsets count
  // from the start of the record, as in the record's layout table.
  uint8_t* Bytes() { return reinterpret_cast<uint8_t*>(this); }
  const uint8_t* Bytes() const { return reinterpret_cast<const uint8_t*>(this); }

  uint8_t GetU8(size_t at) const { assert(at < 24); return Bytes()[at]; }
  void SetU8(size_t at, uint8_t v) { assert(at < 24); Bytes()[at] = v; }
  uint16_t GetU16(size_t at) const { return static_cast<uint16_t>(Load(at, 2)); }
  void SetU16(size_t at, uint16_t v) { Store(at, 2, v); }
  int16_t GetI16(size_t at) const { return static_cast<int16_t>(GetU16(at)); }
  void SetI16(size_t at, int16_t v) { SetU16(at, static_cast<uint16_t>(v)); }
  uint32_t GetU32(size_t at) const { return static_cast<uint32_t>(Load(at, 4)); }
  void SetU32(size_t at, uint32_t v) { Store(at, 4, v); }
  int32_t GetI32(size_t at) const { return static_cast<int32_t>(GetU32(at)); }
  void SetI32(size_t at, int32_t v) { SetU32(at, static_cast<uint32_t>(v)); }
  int64_t GetI64(size_t at) const { return static_cast<int64_t>(Load(at, 8)); }
  void SetI64(size_t at, int64_t v) { Store(at, 8, static_cast<uint64_t>(v)); }
  float GetF32(size_t at) const {
    const uint32_t bits = GetU32(at);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }
  void SetF32(size_t at, float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    SetU32(at, bits);
  }

  int32_t TickTime() const { return GetI32(1); }
  void SetTickTime(int32_t t) { SetI32(1, t); }
  int32_t ScripNo() const { return GetI32(6); }
  void SetScripNo(int32_t s) { SetI32(6, s); }

 private:
  uint64_t Load(size_t at, size_t n) const {
    assert(at + n <= 24);
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(Bytes()[at + i]) << (8 * i);
    return v;
  }
  void Store(size_t at, size_t n, uint64_t v) {
    assert(at + n <= 24);
    for (size_t i = 0; i < n; ++i) Bytes()[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
};
#pragma pack(pop)
static_assert(sizeof(Tick2) == 24);

// Offsets of the body fields, by kind.
namespace tick2 {
constexpr size_t kSize = 24;
constexpr size_t kKindAt = 10;
// 'T' trade (and 'Z', its variant)
constexpr size_t kTradePrice = 11;   // float
constexpr size_t kTradeQty = 15;     // int32 last trade quantity
constexpr size_t kTradeVolume = 19;  // uint32 volume today ('Z': float)
constexpr size_t kTradeFlag = 23;    // letter: T, B/S, O/H/L
// 'C' previous close
constexpr size_t kClosePrice = 15;
// 'X' traded value
constexpr size_t kValueTrades = 11;  // int32
constexpr size_t kValue = 15;        // int64 rupees x 10000
// 'D' day range
constexpr size_t kOpen = 11, kHigh = 15, kLow = 19;
// 'P' average and totals
constexpr size_t kAvgPrice = 11, kTotalBuy = 15, kTotalSell = 19;
// 'Q' one depth level of one side
constexpr size_t kQSide = 11, kQLevel = 12, kQPrice = 13, kQQty = 17, kQOrders = 21;
// '1'..'5' compact depth level
constexpr size_t kBidPrice = 11, kOfferPrice = 15, kBidQty = 19, kOfferQty = 21;
// 'I' open interest
constexpr size_t kOpenInt = 11, kOpenIntHigh = 15, kOpenIntLow = 19;
}  // namespace tick2

// Reads record i of a byte stream of records; the stream holds
// TickCount(length) whole records, a partial tail is not a record.
inline size_t TickCount(size_t length) { return length / tick2::kSize; }
inline Tick2 TickAt(const uint8_t* data, size_t length, size_t i) {
  Tick2 t{};
  if (i < TickCount(length)) std::memcpy(&t, data + i * tick2::kSize, tick2::kSize);
  return t;
}
inline void AppendTick(TickStream& stream, const Tick2& t) {
  stream.insert(stream.end(), t.Bytes(), t.Bytes() + tick2::kSize);
}

// All 24 bytes 0, then the exchange letter and Source 'R'.
void InitTick2(Tick2& t, char exchange);

// Seconds since 1998-12-01 00:00:00 (date-time 36130); 0 at or before it.
constexpr double kTickEpoch = 36130.0;
int32_t DateTimeToTickTime(TDateTime d);
TDateTime TickTimeToDateTime(int32_t t);
// The day of a tick time (0 = 1998-12-01) and the tick time of its midnight.
int32_t TickDay(int32_t t);
int32_t TickDayStart(int32_t t);

// The short kind text that, with the scrip number, keys the data log.
std::string TickKindLabel(const Tick2& t);
// One line describing the record, for log views; never throws.
std::string TickToText(const Tick2& t);
