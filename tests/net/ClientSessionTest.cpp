#include <gtest/gtest.h>

#include <string>

#include "net/ClientSession.h"

namespace {

using namespace std::chrono_literals;

struct TakeCase {
  const char* name;
  bool connected;
  size_t written;        // what the socket took of the message
  size_t left;           // what stayed in our queue
  int32_t kernel_at_1s;  // the kernel's unsent bytes at the two samples
  int32_t kernel_at_4s;
  double seconds_at_10s;
};

class ClientSessionTakes : public testing::TestWithParam<TakeCase> {};

TEST_P(ClientSessionTakes, SecondsSinceThePeerLastTook) {
  const TakeCase& c = GetParam();
  const auto t0 = TClientSession::Clock::now();
  TClientSession session;
  session.Reset(t0);
  session.record.connected = c.connected ? 1 : 0;
  const std::string message(c.written + c.left, 'x');
  session.out.Send([&](std::span<const uint8_t>, std::span<const uint8_t>,
                       boost::system::error_code&) -> size_t { return c.written; },
                   {reinterpret_cast<const uint8_t*>(message.data()), message.size()});
  ASSERT_EQ(session.out.Queued(), static_cast<int64_t>(c.left));
  session.SampleTake(c.kernel_at_1s, t0 + 1s);
  session.SampleTake(c.kernel_at_4s, t0 + 4s);
  EXPECT_DOUBLE_EQ(session.SecondsSinceTake(c.kernel_at_4s, t0 + 10s), c.seconds_at_10s);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientSessionTakes,
                         testing::Values(TakeCase{"EverythingGoneIsNoWait", true, 1000, 0, 500, 0, 0},
                                         TakeCase{"TakingSlowly", true, 1000, 0, 800, 600, 6},
                                         TakeCase{"StoppedAfterTheFirstSample", true, 1000, 0, 800, 800, 9},
                                         TakeCase{"NothingTakenSinceConnect", true, 1000, 0, 1000, 1000, 10},
                                         TakeCase{"OurQueueWaitsKernelEmpty", true, 1000, 500, 0, 0, 9},
                                         TakeCase{"GoneClientWaitsForNothing", false, 1000, 0, 1000, 1000, 0}),
                         [](const testing::TestParamInfo<TakeCase>& info) { return std::string(info.param.name); });

TEST(ClientSession, ResetForgetsTheLastClient) {
  TClientSession session;
  session.selection.AddIfNew(5);
  session.broadcast_mode = 3;
  session.out.Offer(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("abc"), 3));
  session.Reset(TClientSession::Clock::now());
  EXPECT_TRUE(session.selection.Empty());
  EXPECT_EQ(session.broadcast_mode, 1);
  EXPECT_TRUE(session.out.Empty());
}

}  // namespace
