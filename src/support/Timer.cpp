#include "support/Timer.h"

void TTimer::SetEnabled(bool on) {
  if (on == enabled_) return;
  enabled_ = on;
  ++generation_;
  timer_.cancel();
  if (on) Arm();
}

void TTimer::SetInterval(int ms) {
  interval_ms_ = ms;
  if (enabled_) {
    ++generation_;
    timer_.cancel();
    Arm();
  }
}

void TTimer::Arm() {
  const unsigned gen = generation_;
  timer_.expires_after(std::chrono::milliseconds(interval_ms_));
  timer_.async_wait([this, gen](const boost::system::error_code& ec) {
    if (ec || gen != generation_ || !enabled_) return;
    // Nothing is armed while the handler runs; it is re-armed afterwards
    // unless the handler switched the timer off (or re-armed it itself).
    OnTimer();
    if (gen == generation_ && enabled_) Arm();
  });
}

void TTimer::RunNow() {
  const bool armed = enabled_;
  if (armed) {
    ++generation_;
    timer_.cancel();
  }
  const unsigned gen = generation_;
  OnTimer();
  if (armed && gen == generation_ && enabled_) Arm();
}
