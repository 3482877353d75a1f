// The benches that measure push-to-receipt latency carry the push time in
// the record itself, so a receiver needs nothing but the record.
#pragma once

#include <chrono>
#include <cstdint>

#include "store/Tick2Record.h"

inline int64_t MonoMicros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// A totals record whose total-buy field carries the push time.
inline Tick2 Stamped(int32_t scrip, int32_t time, int64_t micros) {
  Tick2 t;
  InitTick2(t, 'N');
  t.SetTickTime(time);
  t.SetScripNo(scrip);
  t.Kind = 'P';
  t.SetF32(tick2::kAvgPrice, 100.0f);
  t.SetI64(tick2::kTotalBuy, micros);
  return t;
}
