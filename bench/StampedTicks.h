// The benches that measure push-to-receipt latency carry the push time in
// the record itself, so a receiver needs nothing but the record.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

#include "net/ClientLink.h"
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

// rate ticks a second for `seconds`, a batch every 10 ms, each tick a new
// scrip (numbers wrap past `wrap`) stamped as it is pushed.
inline void FeedStamped(TClientLink& feeder, int rate, int seconds, int32_t base_time, int32_t wrap = INT32_MAX) {
  using namespace std::chrono;
  const int total = rate * seconds;
  const int per_batch = std::max(1, rate / 100);
  auto next = steady_clock::now();
  for (int sent = 0; sent < total; sent += per_batch) {
    TickStream s;
    for (int i = sent; i < std::min(total, sent + per_batch); ++i)
      AppendTick(s, Stamped(1 + i % wrap, base_time + i / 10, MonoMicros()));
    feeder.Send("scast.ticks.bench.", sent, s);
    next += milliseconds(10);
    std::this_thread::sleep_until(next);
  }
}
