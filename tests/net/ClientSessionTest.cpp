#include <gtest/gtest.h>

#include <string>

#include "net/ClientSession.h"
#include "protocol/FrameFixtures.h"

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

// The client can be closed from inside any delivery of its own bytes: the
// splitter's or the reader's. What they are walking stays put until the
// delivery returns; then both are empty for the next client.
enum class CloseAt { Never, SplitterPiece, ReaderMessage };

struct CloseCase {
  const char* name;
  CloseAt close_at;
  bool split_finished;
  std::vector<std::string> delivered;
};

class ClientSessionClose : public testing::TestWithParam<CloseCase> {};

TEST_P(ClientSessionClose, InputIsEmptiedWhenTheDeliveryReturns) {
  const CloseCase& c = GetParam();
  TClientSession session;
  session.record.slot = 7;
  session.record.session = 900;
  session.record.connected = 1;
  session.Reset(TClientSession::Clock::now());
  auto close = [&] {
    session.record.connected = 0;
    session.Reset(TClientSession::Clock::now());
  };
  const Bytes marker = ToBytes(kLineMarker);
  const Bytes stream = Concat({NamedFrame("a.", "1").Encode(), NamedFrame("b.", "2").Encode(), marker,
                               NamedFrame("c.", "3").Encode(), marker, {'#', 'Z'}});
  std::vector<std::string> delivered;
  int64_t rejected = 0;
  const TClientSession::Deliver deliver = [&](const TReceivedMsg& m) {
    delivered.push_back(m.name);
    if (c.close_at == CloseAt::ReaderMessage) close();
  };
  const bool finished = session.SplitAtMarkers(stream, [&](std::span<const uint8_t> piece, bool) {
    if (c.close_at == CloseAt::SplitterPiece) close();
    session.ReadFrames(piece, deliver, rejected);
    return session.Connected();
  });
  EXPECT_EQ(finished, c.split_finished);
  EXPECT_EQ(delivered, c.delivered);
  EXPECT_EQ(rejected, 0);
  if (c.close_at == CloseAt::Never) {
    EXPECT_GT(session.splitter.Held(), 0u);
    return;
  }
  EXPECT_EQ(session.splitter.Held(), 0u);
  EXPECT_EQ(session.reader.Buffer().UnreadCount(), 0);
  EXPECT_EQ(session.reader.connection_id, -1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientSessionClose,
    testing::Values(CloseCase{"StaysOpen", CloseAt::Never, true, {"a.", "b.", "c."}},
                    CloseCase{"ClosedBeforeTheFirstPieceIsRead", CloseAt::SplitterPiece, false, {}},
                    CloseCase{"ClosedByItsFirstMessage", CloseAt::ReaderMessage, false, {"a."}}),
    [](const testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

}  // namespace
