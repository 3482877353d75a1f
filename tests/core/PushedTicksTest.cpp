// The main component in this process, with a real client on loopback.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <thread>

#include "core/W5TickoraMain.h"
#include "net/ClientLink.h"
#include "store/Tick2Record.h"
#include "support/Clock.h"
#include "support/UtilsRegistry.h"
#include "testing/TempDir.h"

using namespace std::chrono_literals;

namespace {

bool RunUntil(boost::asio::io_context& io, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    io.run_for(5ms);
  }
  return true;
}

}  // namespace

// Timed-only broadcasting: a push that leaves the log far ahead of the
// broadcast is sent at once, and that run counts as the interval's run: the
// next timed one is a full interval later, not moments after it.
TEST(PushedTicks, AnImmediateFanOutRestartsTheBroadcastTimer) {
  TempDataRoot root;
  WriteSettingInteger("FanOutTimedOnly", 1);
  boost::asio::io_context io;
  ServerOptions options;
  options.client_port_given = true;
  options.client_port = 0;
  TFormW5TickoraMain main(io, options);
  main.FormActivate();
  ASSERT_GT(main.TcpServer().BoundPort(), 0);
  ASSERT_TRUE(main.FanOut().TimerOn());

  TClientLink feeder;
  ASSERT_TRUE(feeder.Connect("127.0.0.1", main.TcpServer().BoundPort()));
  ASSERT_TRUE(RunUntil(io, [&] { return main.TcpServer().MUsers() > 0; }));
  const int32_t before = main.Stream().LastSent();
  TickStream stream;
  const int32_t now = DateTimeToTickTime(Now());
  for (int32_t i = 0; i < FanOutScheduler::kImmediateFanOut + 20; ++i) {
    Tick2 t;
    InitTick2(t, 'N');
    t.SetTickTime(now - 1000 + i);
    t.SetScripNo(i + 1);
    t.Kind = 'T';
    t.SetF32(tick2::kTradePrice, 10.0f + static_cast<float>(i));
    t.SetI32(tick2::kTradeQty, 10);
    t.SetU32(tick2::kTradeVolume, 100);
    t.SetU8(tick2::kTradeFlag, 'T');
    AppendTick(stream, t);
  }
  const auto pushed = std::chrono::steady_clock::now();
  ASSERT_TRUE(feeder.Send("scast.ticks.test.1", 1, stream));
  ASSERT_TRUE(RunUntil(io, [&] { return main.Stream().LastSent() > before + FanOutScheduler::kImmediateFanOut; }));
  EXPECT_EQ(main.Stream().LastSent(), main.MemoryLog().LastSeqNo());
  EXPECT_GE(main.FanOut().Due(), pushed + std::chrono::milliseconds(main.FanOut().IntervalMs()));
}
