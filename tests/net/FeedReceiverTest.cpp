// Exchange feeds on real loopback sockets: UDP and multicast receive with
// the valid-source rule, the receive buffer, kernel drops and the saved
// open state.

#include <gtest/gtest.h>

#include <cmath>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "ConnectionTesting.h"
#include "Loopback.h"
#include "net/FeedReceiver.h"
#include "support/Clock.h"
#include "support/UtilsRegistry.h"
#include "testing/TempDir.h"
#include "testing/Udp.h"

// Found by the shared fixture for this role.
void Listen(FeedReceiver& c, const DataCallback& blocks) { c.SetDataCallbacks(blocks); }

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

using FeedReceiverTest = ConnectionTest<FeedReceiver>;

TEST_F(FeedReceiverTest, UdpReceiveKeepsOnlyTheValidSource) {
  struct Case {
    std::string valid, from;
    bool delivered;
  };
  const std::vector<Case> cases = {
      {"", "127.0.0.1", true}, {"127.0.0.2", "127.0.0.1", false}, {"127.0.0.2", "127.0.0.2", true}};
  // A held clock, so the age of the last packet is known exactly.
  ShiftedClock clock;
  clock.Freeze(EncodeDateTime(2024, 3, 5, 9, 15, 2, 417));
  InstallClock(&clock);
  struct Restore {
    ~Restore() { InstallClock(nullptr); }
  } restore;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.valid + " <- " + c.from);
    blocks.clear();
    auto conn = Make("Feed");
    conn->udp_receive_port = 0;
    conn->udp_src_ip = c.valid;
    conn->SetUdpReceive(true);
    ASSERT_TRUE(conn->UdpReceiveOpen());
    UdpSender(c.from).SendTo("127.0.0.1", conn->UdpReceiveBoundPort(), "hello datagram");
    RunUntil(io, [&] { return !blocks.empty() || conn->WrongSource() > 0; }, 5s);
    if (c.delivered) {
      ASSERT_EQ(blocks.size(), 1u);
      EXPECT_EQ(blocks[0].source, "UDP");
      EXPECT_EQ(blocks[0].number, 1001);
      EXPECT_EQ(blocks[0].data, "hello datagram");
      EXPECT_EQ(conn->ActiveMode(), "udp");
      EXPECT_EQ(conn->ReceivedBlocks(), 1);
      EXPECT_EQ(conn->SecondsSinceLastPacket(), 0);
      clock.Advance(95'400);
      EXPECT_EQ(conn->SecondsSinceLastPacket(), 95);
    } else {
      EXPECT_TRUE(blocks.empty());
      EXPECT_EQ(conn->WrongSource(), 1);
      EXPECT_TRUE(std::isnan(conn->SecondsSinceLastPacket()));  // a stranger's datagram is no packet of the feed
      // Written even with "Show" off.
      EXPECT_TRUE(ViewHas(conn->DataIn(), c.from));
    }
  }
}

TEST_F(FeedReceiverTest, ReceiveBufferIsAskedForAndReported) {
  auto conn = Make("Feed");
  conn->udp_receive_port = 0;
  conn->SetUdpReceive(true);
  EXPECT_GT(conn->ReceiveBufferGranted(), 0);
  EXPECT_TRUE(ViewHas(conn->Log(), "granted"));
}

// A burst that overflows the socket and then stops: no later datagram
// reports the losses, yet every datagram sent is either taken or counted
// as dropped, and the count outlives the socket.
TEST_F(FeedReceiverTest, KernelDropsOfABurstThatFallsQuietAreCounted) {
  auto conn = Make("Feed");
  conn->udp_receive_port = 0;
  conn->receive_buffer_size = 65536;
  conn->SetUdpReceive(true);
  constexpr int kSent = 2000;
  UdpSender sender;
  const std::string datagram(1000, 'd');
  for (int i = 0; i < kSent; ++i) sender.SendTo("127.0.0.1", conn->UdpReceiveBoundPort(), datagram);
  ASSERT_TRUE(RunUntil(io, [&] { return conn->ReceivedBlocks() + conn->KernelDrops() >= kSent; }, 10s))
      << conn->ReceivedBlocks() << " taken, " << conn->KernelDrops() << " counted as dropped";
  EXPECT_GT(conn->KernelDrops(), 0);
  EXPECT_EQ(conn->ReceivedBlocks() + conn->KernelDrops(), kSent);
  const int64_t dropped = conn->KernelDrops();
  conn->SetUdpReceive(false);
  EXPECT_EQ(conn->KernelDrops(), dropped);
}

TEST_F(FeedReceiverTest, MulticastOnLoopbackWithValidSource) {
  auto conn = Make("Feed");
  conn->multicast.group = "239.192.7.7";
  conn->multicast.lan_ip = "127.0.0.1";
  conn->multicast.port = 0;
  conn->mcast_src_ip = "127.0.0.1";
  conn->show_data = false;
  conn->SetMulticast(true);
  ASSERT_TRUE(conn->MulticastOpen()) << conn->Log().Lines().back();
  const int port = conn->MulticastBoundPort();
  UdpSender("127.0.0.1").SendTo("239.192.7.7", port, "from the feed");
  UdpSender("127.0.0.5").SendTo("239.192.7.7", port, "from a stranger");
  ASSERT_TRUE(RunUntil(io, [&] { return blocks.size() == 1 && conn->WrongSource() == 1; }, 5s));
  EXPECT_EQ(blocks[0].source, "MCast");
  EXPECT_EQ(blocks[0].number, 1003);
  EXPECT_EQ(blocks[0].data, "from the feed");
  EXPECT_TRUE(ViewHas(conn->DataIn(), "127.0.0.5"));
  EXPECT_EQ(conn->ActiveMode(), "mcast");
}

TEST_F(FeedReceiverTest, OpenPathsAreReopenedAtTheNextStart) {
  {
    auto conn = Make("NSE Cash");
    conn->udp_receive_port = 0;
    conn->SetUdpReceive(true);
    ASSERT_TRUE(conn->UdpReceiveOpen());
  }
  EXPECT_EQ(ReadSettingInteger("NSE CashUdpROpen", 0), 1);
  auto again = Make("NSE Cash");
  EXPECT_FALSE(again->UdpReceiveOpen());
  again->ReopenSaved();
  EXPECT_TRUE(again->UdpReceiveOpen());
  again->SetUdpReceive(false);
  EXPECT_EQ(ReadSettingInteger("NSE CashUdpROpen", 1), 0);
}

}  // namespace
