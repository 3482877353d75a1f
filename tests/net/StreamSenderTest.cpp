// The sender of the live stream on real loopback sockets: one datagram per
// frame, by multicast when that path is open, long datagrams marked.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "ConnectionTesting.h"
#include "Loopback.h"
#include "net/StreamSender.h"
#include "protocol/MsgPacket.h"
#include "testing/TempDir.h"
#include "testing/Udp.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Each test gets a fresh data root and its own loop; the sender is built on io, so delivery is
// only checked after the test runs io.
class StreamSenderTest : public ::testing::Test {
 protected:
  TempDataRoot root;
  asio::io_context io;
};

TEST_F(StreamSenderTest, SendPrefersMulticastAndMarksLongDatagrams) {
  UdpListener udp;
  auto conn = std::make_unique<StreamSender>(io, "Sender");
  conn->show_data = true;
  conn->udp_send_host = "127.0.0.1";
  conn->udp_send_port = udp.Port();
  conn->SetUdpSend(true);
  ASSERT_TRUE(conn->UdpSendOpen());
  EXPECT_TRUE(conn->Send(AsBytes(std::string(1201, 'x'))));
  EXPECT_TRUE(conn->Send(AsBytes(std::string(1200, 'y'))));
  EXPECT_TRUE(ViewHas(conn->DataOut(), "1201 UDP??"));
  EXPECT_TRUE(ViewHas(conn->DataOut(), "1200 UDP"));
  EXPECT_EQ(conn->SentBlocks(), 2);
  // One datagram arrives per Send, so two sends give exactly two datagrams.
  ASSERT_TRUE(RunUntil(io, [&] { return udp.Take().size() == 2; }, 5s));

  conn->multicast.group = "239.192.7.8";
  conn->multicast.lan_ip = "127.0.0.1";
  conn->multicast.port = 0;
  conn->SetMulticast(true);
  ASSERT_TRUE(conn->MulticastOpen());
  EXPECT_TRUE(conn->Send(AsBytes(std::string("one frame"))));
  EXPECT_TRUE(ViewHas(conn->DataOut(), "MCast"));
  // Waiting first means the empty listener shows the frame was not sent by unicast, rather than
  // just late.
  RunFor(io, 100ms);
  EXPECT_TRUE(udp.Take().empty());  // only by multicast
}

}  // namespace
