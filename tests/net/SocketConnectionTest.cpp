// Feed connections on real loopback sockets: UDP and multicast receive with
// the valid-source rule, the send paths, the TCP client with the line
// marker, reconnection, the server list and the saved open state.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <string>
#include <vector>

#include "Loopback.h"
#include "net/SocketConnection.h"
#include "protocol/MsgPacket.h"
#include "support/Clock.h"
#include "support/IniFile.h"
#include "support/UtilsRegistry.h"
#include "testing/TempDir.h"
#include "testing/Udp.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// True when any line of the memo view contains the text. The tests use it to check what a
// connection wrote to its data views and its log.
bool ViewHas(const TFrameMemo& view, const std::string& text) {
  return std::any_of(view.Lines().begin(), view.Lines().end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// One delivery from any receive path, as captured by the test callback: the source label, the
// number passed with it, and the payload.
struct Block {
  std::string source;
  int32_t number;
  std::string data;
};

class SocketConnectionTest : public ::testing::Test {
 protected:
  // Creates a connection on the test's io_context and routes its UDP, multicast and TCP callbacks
  // into blocks. Each test therefore reads deliveries the same way, whatever path produced them.
  std::unique_ptr<TFormSocketConnection> Make(const std::string& name) {
    auto c = std::make_unique<TFormSocketConnection>(io, name);
    c->OnUdpData.Set([this](const std::string& s, int32_t n, TDateTime, std::span<const uint8_t> d) {
      blocks.push_back({s, n, std::string(d.begin(), d.end())});
    });
    c->OnMulticastData = c->OnUdpData;
    c->OnTcpData = c->OnUdpData;
    return c;
  }
  TempDataRoot root;
  asio::io_context io;
  std::vector<Block> blocks;
};

TEST_F(SocketConnectionTest, UdpReceiveKeepsOnlyTheValidSource) {
  struct Case {
    std::string valid, from;
    bool delivered;
  };
  // An empty valid address accepts any sender. Otherwise a datagram is delivered only when it
  // comes from that address, and every other datagram is counted as a wrong source.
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
    // Port 0 makes the system pick a free port, which the test reads back through
    // UdpReceiveBoundPort.
    conn->udp_receive_port = 0;
    conn->udp_src_ip = c.valid;
    conn->SetUdpReceive(true);
    ASSERT_TRUE(conn->UdpReceiveOpen());
    UdpSender(c.from).SendTo("127.0.0.1", conn->UdpReceiveBoundPort(), "hello datagram");
    // Waits for either outcome, so a rejected datagram does not hold the test for the full five
    // seconds.
    RunUntil(io, [&] { return !blocks.empty() || conn->WrongSource() > 0; }, 5s);
    if (c.delivered) {
      ASSERT_EQ(blocks.size(), 1u);
      EXPECT_EQ(blocks[0].source, "UDP");
      EXPECT_EQ(blocks[0].number, 1001);
      EXPECT_EQ(blocks[0].data, "hello datagram");
      EXPECT_EQ(conn->ActiveMode(), "udp");
      EXPECT_EQ(conn->ReceivedBlocks(), 1);
      EXPECT_EQ(conn->SecondsSinceLastPacket(), 0);
      // With the clock frozen, 95 400 ms later the age reads 95, so it is reported in whole
      // seconds.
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

TEST_F(SocketConnectionTest, ReceiveBufferIsAskedForAndReported) {
  auto conn = Make("Feed");
  conn->udp_receive_port = 0;
  conn->SetUdpReceive(true);
  // Only a positive granted size and a log line mentioning it are required, because the size the
  // kernel actually grants can differ from the size asked for.
  EXPECT_GT(conn->ReceiveBufferGranted(), 0);
  EXPECT_TRUE(ViewHas(conn->Log(), "granted"));
}

// A burst that overflows the socket and then stops: no later datagram
// reports the losses, yet every datagram sent is either taken or counted
// as dropped, and the count outlives the socket.
TEST_F(SocketConnectionTest, KernelDropsOfABurstThatFallsQuietAreCounted) {
  auto conn = Make("Feed");
  conn->udp_receive_port = 0;
  // A 64 KiB receive buffer is small beside 2000 datagrams of 1000 bytes sent without pause, so
  // the burst is expected to overflow it.
  conn->receive_buffer_size = 65536;
  conn->SetUdpReceive(true);
  constexpr int kSent = 2000;
  UdpSender sender;
  const std::string datagram(1000, 'd');
  for (int i = 0; i < kSent; ++i) sender.SendTo("127.0.0.1", conn->UdpReceiveBoundPort(), datagram);
  // Every datagram must end up either taken or counted as dropped, even though no later traffic
  // arrives to reveal the gap.
  ASSERT_TRUE(RunUntil(io, [&] { return conn->ReceivedBlocks() + conn->KernelDrops() >= kSent; }, 10s))
      << conn->ReceivedBlocks() << " taken, " << conn->KernelDrops() << " counted as dropped";
  EXPECT_GT(conn->KernelDrops(), 0);
  EXPECT_EQ(conn->ReceivedBlocks() + conn->KernelDrops(), kSent);
  const int64_t dropped = conn->KernelDrops();
  conn->SetUdpReceive(false);
  EXPECT_EQ(conn->KernelDrops(), dropped);
}

TEST_F(SocketConnectionTest, MulticastOnLoopbackWithValidSource) {
  auto conn = Make("Feed");
  conn->mcast_group = "239.192.7.7";
  conn->mcast_lan_ip = "127.0.0.1";
  conn->mcast_port = 0;
  conn->mcast_src_ip = "127.0.0.1";
  conn->show_data = false;
  conn->SetMulticast(true);
  ASSERT_TRUE(conn->MulticastOpen()) << conn->Log().Lines().back();
  const int port = conn->MulticastBoundPort();
  UdpSender("127.0.0.1").SendTo("239.192.7.7", port, "from the feed");
  UdpSender("127.0.0.5").SendTo("239.192.7.7", port, "from a stranger");
  // The stranger's datagram reaches the group too, but it only counts as a wrong source. Its
  // sender appears in the data-in view even though show_data is off.
  ASSERT_TRUE(RunUntil(io, [&] { return blocks.size() == 1 && conn->WrongSource() == 1; }, 5s));
  EXPECT_EQ(blocks[0].source, "MCast");
  EXPECT_EQ(blocks[0].number, 1003);
  EXPECT_EQ(blocks[0].data, "from the feed");
  EXPECT_TRUE(ViewHas(conn->DataIn(), "127.0.0.5"));
  EXPECT_EQ(conn->ActiveMode(), "mcast");
}

TEST_F(SocketConnectionTest, SendPrefersMulticastAndMarksLongDatagrams) {
  UdpListener udp;
  auto conn = Make("Sender");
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
  ASSERT_TRUE(RunUntil(io, [&] { return udp.Take().size() == 2; }, 5s));

  conn->mcast_group = "239.192.7.8";
  conn->mcast_lan_ip = "127.0.0.1";
  conn->mcast_port = 0;
  // Once a multicast path is open, Send uses it instead of the UDP send path, which the listener
  // confirms by receiving nothing more.
  conn->SetMulticast(true);
  ASSERT_TRUE(conn->MulticastOpen());
  EXPECT_TRUE(conn->Send(AsBytes(std::string("one frame"))));
  EXPECT_TRUE(ViewHas(conn->DataOut(), "MCast"));
  RunFor(io, 100ms);
  EXPECT_TRUE(udp.Take().empty());  // only by multicast
}

// A TCP peer on loopback, driven by the test's loop.
class Peer {
 public:
  Peer(asio::io_context& io, const std::string& address = "127.0.0.1")
      : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address(address), 0)), socket_(io) {
    acceptor_.async_accept(socket_, [this](const boost::system::error_code& ec) { accepted_ = !ec; });
  }
  int Port() const { return acceptor_.local_endpoint().port(); }
  bool Accepted() const { return accepted_; }
  asio::ip::tcp::socket& Socket() { return socket_; }
  // Polls the socket without blocking from inside RunUntil, collecting bytes until want have
  // arrived or five seconds pass; the caller checks the length it gets back.
  std::string Read(asio::io_context& io, size_t want) {
    std::string got;
    RunUntil(io, [&] {
      char buf[4096];
      boost::system::error_code ec;
      socket_.non_blocking(true);
      const size_t n = socket_.read_some(asio::buffer(buf), ec);
      got.append(buf, n);
      return got.size() >= want;
    }, 5s);
    return got;
  }

 private:
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket socket_;
  bool accepted_ = false;
};

TEST_F(SocketConnectionTest, LineMarkerModeSplitsAndTerminates) {
  Peer peer(io);
  auto conn = Make("Link");
  conn->SetLineMarkerMode(true);
  conn->show_data = true;
  // Index 5, the sixth entry, takes the address typed with SetServer; the override-file test shows
  // it saved under "six".
  conn->ChooseServer(5);
  conn->SetServer("127.0.0.1");
  conn->SetPort(peer.Port());
  std::vector<bool> events;
  conn->OnConnectionEvent.Set([&](const std::string& path, const std::string&, int32_t, bool up, const std::string&) {
    if (path == "TCP") events.push_back(up);
  });
  conn->SetTcpSourceNumber(9001);
  conn->Connect();
  ASSERT_TRUE(RunUntil(io, [&] { return conn->TcpConnected() && peer.Accepted() && !events.empty(); }, 5s));
  EXPECT_TRUE(events[0]);

  EXPECT_TRUE(conn->SendTcp(AsBytes(std::string(100, 'a'))));
  // Expects the 100 payload bytes followed by the 8-byte marker [-=**=-], which line marker mode
  // appends to each sent block.
  const std::string got = peer.Read(io, 108);
  ASSERT_EQ(got.size(), 108u);
  EXPECT_EQ(got.substr(100), "[-=**=-]");

  // Incoming data is split at each marker and the marker itself is dropped, which gives two
  // blocks.
  const std::string in = "first[-=**=-]second[-=**=-]";
  asio::write(peer.Socket(), asio::buffer(in));
  ASSERT_TRUE(RunUntil(io, [&] { return blocks.size() == 2; }, 5s));
  EXPECT_EQ(blocks[0].data, "first");
  EXPECT_EQ(blocks[1].data, "second");
  EXPECT_EQ(blocks[0].source, "TCP");
  EXPECT_EQ(blocks[0].number, 9001);
  EXPECT_TRUE(ViewHas(conn->DataIn(), "TCP.E"));

  peer.Socket().close();
  ASSERT_TRUE(RunUntil(io, [&] { return !conn->TcpConnected(); }, 5s));
  EXPECT_FALSE(events.back());
}

TEST_F(SocketConnectionTest, TypedServerSixIsKeptInTheOverrideFile) {
  Peer peer(io, "127.0.0.3");
  {
    auto conn = Make("Link");
    conn->ChooseServer(5);
    conn->SetServer("127.0.0.3");
    conn->SetPort(peer.Port());
    conn->Connect();
    ASSERT_TRUE(RunUntil(io, [&] { return conn->TcpConnected(); }, 5s));
  }
  // The typed address outlives the connection in the override file and is loaded by a later
  // connection of any name, while entry 0 keeps the built-in default.
  EXPECT_EQ(TIniFile(OverrideIniFilePath()).ReadString("Server", "six", ""), "127.0.0.3");
  auto again = Make("Other");
  EXPECT_EQ(again->ServerEntry(5), "127.0.0.3");
  EXPECT_EQ(again->ServerEntry(0), TFormSocketConnection::kDefaultServer);
}

// A port nothing listens on.
int ClosedPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

TEST_F(SocketConnectionTest, AutoShiftWrapsFromServerFiveToServerOne) {
  auto conn = Make("Link");
  conn->ChooseServer(4);
  conn->SetPort(ClosedPort());
  conn->SetAutoShift(true);
  // The first tick moves on from index 4 to index 0 instead of past the end of the list. The
  // second tick finds that connect still under way and shifts nothing.
  conn->ReconnectTick();
  EXPECT_EQ(conn->ServerIndex(), 0);
  conn->ReconnectTick();  // a connect under way: no second shift
  EXPECT_EQ(conn->ServerIndex(), 0);
}

TEST_F(SocketConnectionTest, ReconnectStopsAfterThreeHundredFailures) {
  auto conn = Make("Link");
  conn->ChooseServer(5);
  conn->SetServer("127.0.0.1");
  conn->SetPort(ClosedPort());
  conn->SetReconnectInterval(1);
  conn->SetAutoReconnect(true);
  // Automatic reconnection turns itself off after the 301st failure, and the failure count stops
  // changing from then on.
  ASSERT_TRUE(RunUntil(io, [&] { return !conn->AutoReconnect(); }, 60s));
  EXPECT_EQ(conn->FailedConnects(), 301);
  RunFor(io, 50ms);
  EXPECT_EQ(conn->FailedConnects(), 301);  // nothing more is tried

  // A success in between resets the count.
  Peer peer(io);
  conn->SetPort(peer.Port());
  conn->Connect();
  ASSERT_TRUE(RunUntil(io, [&] { return conn->TcpConnected(); }, 5s));
  // A successful connect clears the failure count and turns automatic reconnection back on.
  EXPECT_EQ(conn->FailedConnects(), 0);
  EXPECT_TRUE(conn->AutoReconnect());
}

TEST_F(SocketConnectionTest, OpenPathsAreReopenedAtTheNextStart) {
  {
    auto conn = Make("NSE Cash");
    conn->udp_receive_port = 0;
    conn->SetUdpReceive(true);
    ASSERT_TRUE(conn->UdpReceiveOpen());
  }
  // The open receive path is saved under a key made of the connection name followed by UdpROpen.
  // It is reopened only when ReopenSaved is called, not on construction, and closing the path
  // saves 0.
  EXPECT_EQ(ReadSettingInteger("NSE CashUdpROpen", 0), 1);
  auto again = Make("NSE Cash");
  EXPECT_FALSE(again->UdpReceiveOpen());
  again->ReopenSaved();
  EXPECT_TRUE(again->UdpReceiveOpen());
  again->SetUdpReceive(false);
  EXPECT_EQ(ReadSettingInteger("NSE CashUdpROpen", 1), 0);
}

TEST_F(SocketConnectionTest, FlowCheckRaisesAlarmsWhileNothingFlows) {
  auto conn = Make("Feed");
  conn->udp_receive_port = 0;
  conn->SetUdpReceive(true);
  conn->SetSwitch("Inflow check?", true);
  // With the check switched on, a check that finds no data since the previous one raises an alarm.
  // After a datagram arrives, the next check stays quiet and the one after it alarms again.
  conn->FlowCheck();
  EXPECT_EQ(conn->AlarmCount(), 1);
  UdpSender().SendTo("127.0.0.1", conn->UdpReceiveBoundPort(), "tick");
  ASSERT_TRUE(RunUntil(io, [&] { return !blocks.empty(); }, 5s));
  conn->FlowCheck();
  EXPECT_EQ(conn->AlarmCount(), 1);
  conn->FlowCheck();
  EXPECT_EQ(conn->AlarmCount(), 2);
}

TEST_F(SocketConnectionTest, APeerThatStopsReadingCannotGrowTheSendBufferForever) {
  Peer peer(io);
  auto conn = Make("Link");
  conn->ChooseServer(5);
  conn->SetServer("127.0.0.1");
  conn->SetPort(peer.Port());
  conn->Connect();
  ASSERT_TRUE(RunUntil(io, [&] { return conn->TcpConnected(); }, 5s));
  const std::string block(1 << 20, 'z');
  int refused = 0;
  // Sends 1 MiB blocks to a peer that never reads until one is refused. Exactly one refusal is
  // expected, and the buffered bytes must never exceed kSendBufferLimit.
  for (int i = 0; i < 100 && refused == 0; ++i)
    if (!conn->SendTcp(AsBytes(block))) ++refused;
  EXPECT_EQ(refused, 1);
  EXPECT_LE(conn->SendBufferBytes(), TFormSocketConnection::kSendBufferLimit);
}

}  // namespace
