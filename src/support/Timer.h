#pragma once
// An interval timer on the event loop. The handler runs with the timer
// stopped and the timer is re-armed after it returns, so a slow handler never
// overlaps itself; a handler may disable its own timer. A handler must not
// destroy its timer (post such work to the loop instead).
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "support/Slot.h"

class TTimer {
 public:
  TTimer(boost::asio::io_context& io, int interval_ms) : timer_(io), interval_ms_(interval_ms) {}
  ~TTimer() { timer_.cancel(); }

  Slot<void()> OnTimer;

  void SetEnabled(bool on);
  bool Enabled() const { return enabled_; }
  void SetInterval(int ms);
  // Runs the handler now as a timed run does: the pending wait is dropped and
  // an enabled timer is re-armed a full interval after the handler returns.
  void RunNow();
  // When the armed wait ends (meaningful while enabled).
  std::chrono::steady_clock::time_point Expiry() const { return timer_.expiry(); }
  int Interval() const { return interval_ms_; }

 private:
  void Arm();

  boost::asio::steady_timer timer_;
  int interval_ms_;
  bool enabled_ = false;
  unsigned generation_ = 0;  // a wait from an older arming is ignored
};
