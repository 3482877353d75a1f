#pragma once
// Small builders of tick records and a frozen clock for the data log tests.
#include <cstdint>
#include <string>

#include "store/Tick2Record.h"
#include "support/Clock.h"

class FrozenClock {
 public:
  explicit FrozenClock(TDateTime t) { clock_.Freeze(t); InstallClock(&clock_); }
  ~FrozenClock() { InstallClock(nullptr); }
  void Set(TDateTime t) { clock_.Freeze(t); }
  void Advance(int64_t ms) { clock_.Advance(ms); }

 private:
  ShiftedClock clock_;
};

inline int32_t TickAtTime(int y, int mo, int d, int h, int mi, int s) {
  return DateTimeToTickTime(EncodeDateTime(y, mo, d, h, mi, s));
}

inline Tick2 MakeTick(char exch, int32_t scrip, char kind, int32_t time) {
  Tick2 t;
  InitTick2(t, exch);
  t.SetScripNo(scrip);
  t.Kind = kind;
  t.SetTickTime(time);
  return t;
}

inline Tick2 MakeTrade(char exch, int32_t scrip, int32_t time, float price, uint32_t volume, char flag = 'T') {
  Tick2 t = MakeTick(exch, scrip, 'T', time);
  t.SetF32(tick2::kTradePrice, price);
  t.SetU32(tick2::kTradeVolume, volume);
  t.SetU8(tick2::kTradeFlag, static_cast<uint8_t>(flag));
  return t;
}

inline Tick2 MakeCompact(char exch, int32_t scrip, int32_t time, int level, float bid, float offer, uint16_t bid_qty,
                         uint16_t offer_qty) {
  Tick2 t = MakeTick(exch, scrip, static_cast<char>('0' + level), time);
  t.SetF32(tick2::kBidPrice, bid);
  t.SetF32(tick2::kOfferPrice, offer);
  t.SetU16(tick2::kBidQty, bid_qty);
  t.SetU16(tick2::kOfferQty, offer_qty);
  return t;
}

inline Tick2 MakeDepth(char exch, int32_t scrip, int32_t time, char side, int level, float price, int32_t qty) {
  Tick2 t = MakeTick(exch, scrip, 'Q', time);
  t.SetU8(tick2::kQSide, static_cast<uint8_t>(side));
  t.SetU8(tick2::kQLevel, static_cast<uint8_t>(level));
  t.SetF32(tick2::kQPrice, price);
  t.SetI32(tick2::kQQty, qty);
  return t;
}

inline Tick2 MakeDayRange(char exch, int32_t scrip, int32_t time, float open, float high, float low) {
  Tick2 t = MakeTick(exch, scrip, 'D', time);
  t.SetF32(tick2::kOpen, open);
  t.SetF32(tick2::kHigh, high);
  t.SetF32(tick2::kLow, low);
  return t;
}

inline std::string RawBytes(const Tick2& t) { return std::string(reinterpret_cast<const char*>(t.Bytes()), 24); }
