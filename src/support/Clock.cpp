#include "support/Clock.h"

namespace {
Clock g_real_clock;
Clock* g_clock = &g_real_clock;
}  // namespace

int64_t Clock::UnixMs() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t ShiftedClock::UnixMs() const {
  if (frozen_) return frozen_ms_;
  return Clock::UnixMs() + offset_ms_;
}

void ShiftedClock::StartAt(TDateTime local_start) {
  frozen_ = false;
  offset_ms_ = UnixMsFromLocal(local_start) - Clock::UnixMs();
}

void ShiftedClock::Freeze(TDateTime local_moment) {
  frozen_ = true;
  frozen_ms_ = UnixMsFromLocal(local_moment);
}

void ShiftedClock::Advance(int64_t ms) {
  if (frozen_) frozen_ms_ += ms;
  else offset_ms_ += ms;
}

Clock& SystemClock() { return *g_clock; }
void InstallClock(Clock* clock) { g_clock = clock ? clock : &g_real_clock; }
