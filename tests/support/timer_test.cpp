// The interval timer: a handler run on demand counts as a timed run.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <thread>

#include "support/Timer.h"

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// An immediate run re-arms an enabled timer a full interval after it, as
// the timed run does; a stopped timer runs the handler and stays stopped.
TEST(Timer, RunNowRestartsTheIntervalOfAnEnabledTimer) {
  boost::asio::io_context io;
  TTimer timer(io, 60000);
  int runs = 0;
  bool enabled_inside = false;
  timer.OnTimer.Set([&] {
    ++runs;
    enabled_inside = timer.Enabled();
  });
  timer.SetEnabled(true);
  const Steady::time_point first_due = timer.Expiry();
  std::this_thread::sleep_for(5ms);
  const Steady::time_point before = Steady::now();
  timer.RunNow();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(enabled_inside);
  EXPECT_TRUE(timer.Enabled());
  EXPECT_GE(timer.Expiry(), before + 60000ms);
  EXPECT_GT(timer.Expiry(), first_due);

  // A handler that switches its timer off is obeyed.
  timer.OnTimer.Set([&] {
    ++runs;
    timer.SetEnabled(false);
  });
  timer.RunNow();
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(timer.Enabled());

  timer.OnTimer.Set([&] { ++runs; });
  timer.RunNow();
  EXPECT_EQ(runs, 3);
  EXPECT_FALSE(timer.Enabled());
  io.poll();
  EXPECT_EQ(runs, 3) << "nothing was left armed";
}
