// The UDP copies of the live stream: five fixed senders and the list-driven
// sender, each frame one datagram that a listener cuts with the frame reader.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "net/UDPServer.h"
#include "net/UDPServerV2.h"
#include "protocol/ClassProcessorMsg.h"
#include "protocol/MsgPacket.h"
#include "support/UtilsRegistry.h"
#include "testing/TempDir.h"
#include "testing/Udp.h"

namespace {

// Every datagram waiting, each through a fresh frame reader: one message per datagram.
std::vector<TReceivedMsg> Messages(UdpListener& listener) {
  std::vector<TReceivedMsg> out;
  for (const std::string& d : listener.Take()) {
    TProcessorPacket reader;
    reader.decompress = true;
    int got = 0;
    reader.OnMessage.Set([&](int32_t, const TReceivedMsg& m) {
      out.push_back(m);
      ++got;
    });
    reader.Receive(d.data(), static_cast<int32_t>(d.size()));
    EXPECT_EQ(got, 1);
  }
  return out;
}

Bytes Frame(const std::string& name, SeqNo seq, const std::string& body) {
  TMsgPacket p;
  return p.Pack(kFormatRaw, name, seq, AsBytes(body));
}

class UDPSendersTest : public ::testing::Test {
 protected:
  TempDataRoot root;
  boost::asio::io_context io;
};

TEST_F(UDPSendersTest, OnlyTheSwitchedOnSendersSendAndEachFrameIsOneDatagram) {
  UdpListener two, four;
  TFormUDPServer server(io);
  server.Sender(2).destination = "127.0.0.1";
  server.Sender(2).port = two.Port();
  server.Sender(4).destination = "127.0.0.1";
  server.Sender(4).port = four.Port();
  server.Sender(2).SetSend(true);
  server.Sender(4).SetSend(true);
  EXPECT_EQ(server.SendAll(Frame("bcast.ticks.r.20001", 17, "abc")), 2);
  EXPECT_EQ(server.SendAll(Frame("bcast.ticks.r.20002", 18, "defg")), 2);
  for (UdpListener* l : {&two, &four}) {
    const auto m = Messages(*l);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].name, "bcast.ticks.r.20001");
    EXPECT_EQ(m[1].seq_no, 18);
  }
  EXPECT_EQ(server.Sender(2).datagrams_sent, 2);
  // Kept under the sender's number.
  EXPECT_EQ(ReadSettingInteger("UDPSendPort4", 0), four.Port());
  EXPECT_EQ(ReadSettingString("UDPSend4", ""), "127.0.0.1");

  // A frame no datagram can carry: the sender is counted, its own counters are not.
  EXPECT_EQ(server.SendAll(Bytes(70000, 'x')), 2);
  EXPECT_EQ(server.Sender(2).datagrams_sent, 2);
}

TEST_F(UDPSendersTest, ListSenderOpensOnePortPerSavedLine) {
  UdpListener a;
  TFormUDPServerV2 v2(io);
  // One port number for all destinations: three loopback addresses on a listener each is not
  // possible, so the list names the same listener three times.
  v2.port = a.Port();
  v2.destinations = "127.0.0.1\n\n 127.0.0.1 \n127.0.0.1\n";
  v2.SetSend(true);
  EXPECT_EQ(v2.OpenPorts(), 3u);
  EXPECT_EQ(ReadFileText(v2.ListFile()), v2.destinations);
  EXPECT_EQ(v2.SendAll(Frame("bcast.ticks.r.20001", 5, "x")), 3);
  EXPECT_EQ(Messages(a).size(), 3u);
  EXPECT_EQ(v2.SendAll(Bytes(70000, 'x')), 0);  // refused by the socket: not counted
  EXPECT_EQ(v2.handed_in, 2);
  v2.SetSend(false);
  EXPECT_EQ(v2.OpenPorts(), 0u);
  TFormUDPServerV2 again(io);
  EXPECT_EQ(again.destinations, v2.destinations);
}

}  // namespace
