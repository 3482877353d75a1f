// The link to an upstream server on real loopback sockets: the line
// marker both ways, the server list with its typed entries, auto-shift,
// reconnection and the send buffer's cap.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ConnectionTesting.h"
#include "Loopback.h"
#include "net/UpstreamClient.h"
#include "protocol/MsgPacket.h"
#include "support/IniFile.h"
#include "support/UtilsDir.h"
#include "support/UtilsRegistry.h"
#include "testing/TempDir.h"

// Found by the shared fixture for this role.
void Listen(UpstreamClient& c, const DataCallback& blocks) { c.OnTcpData = blocks; }

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

using UpstreamClientTest = ConnectionTest<UpstreamClient>;

// A TCP peer on loopback, driven by the test's loop.
class Peer {
 public:
  // Port 0 lets the system pick a free port; a single accept is started at once, and accepted_
  // turns true only when it completes without error while the test runs io.
  Peer(asio::io_context& io, const std::string& address = "127.0.0.1")
      : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address(address), 0)), socket_(io) {
    acceptor_.async_accept(socket_, [this](const boost::system::error_code& ec) { accepted_ = !ec; });
  }
  int Port() const { return acceptor_.local_endpoint().port(); }
  bool Accepted() const { return accepted_; }
  asio::ip::tcp::socket& Socket() { return socket_; }
  // Can return fewer than want bytes if 5 s pass first, so callers check the size themselves.
  std::string Read(asio::io_context& io, size_t want) {
    std::string got;
    RunUntil(io, [&] {
      char buf[4096];
      boost::system::error_code ec;
      // A non-blocking socket makes read_some return at once with n of 0 when nothing has arrived,
      // so the loop keeps driving the client under test.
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

TEST_F(UpstreamClientTest, LineMarkerModeSplitsAndTerminates) {
  Peer peer(io);
  auto conn = Make("Link");
  conn->SetLineMarkerMode(true);
  conn->show_data = true;
  conn->ChooseServer(5);
  conn->SetServer("127.0.0.1");
  conn->SetPort(peer.Port());
  std::vector<bool> events;
  conn->OnConnectionEvent.Set([&](const std::string& path, const std::string&, int32_t, bool up, const std::string&) {
    if (path == "TCP") events.push_back(up);
  });
  conn->SetTcpSourceNumber(9001);
  conn->Connect();
  // The up event is awaited too, because it can come on a later turn than the connect itself.
  ASSERT_TRUE(RunUntil(io, [&] { return conn->TcpConnected() && peer.Accepted() && !events.empty(); }, 5s));
  EXPECT_TRUE(events[0]);

  EXPECT_TRUE(conn->SendTcp(AsBytes(std::string(100, 'a'))));
  // 100 bytes sent arrive as 108: the client appends the 8-character marker.
  const std::string got = peer.Read(io, 108);
  ASSERT_EQ(got.size(), 108u);
  EXPECT_EQ(got.substr(100), "[-=**=-]");

  // Both messages come in one write; the client cuts them at the markers and hands each to the
  // blocks that Listen wired to OnTcpData.
  const std::string in = "first[-=**=-]second[-=**=-]";
  asio::write(peer.Socket(), asio::buffer(in));
  ASSERT_TRUE(RunUntil(io, [&] { return blocks.size() == 2; }, 5s));
  EXPECT_EQ(blocks[0].data, "first");
  EXPECT_EQ(blocks[1].data, "second");
  EXPECT_EQ(blocks[0].source, "TCP");
  EXPECT_EQ(blocks[0].number, 9001);
  EXPECT_TRUE(ViewHas(conn->DataIn(), "TCP.E"));

  // Closing the peer's side is what the client must notice on its own, ending in a down event.
  peer.Socket().close();
  ASSERT_TRUE(RunUntil(io, [&] { return !conn->TcpConnected(); }, 5s));
  EXPECT_FALSE(events.back());
}

TEST_F(UpstreamClientTest, TypedServerSixIsKeptInTheOverrideFile) {
  Peer peer(io, "127.0.0.3");
  {
    auto conn = Make("Link");
    conn->ChooseServer(5);
    conn->SetServer("127.0.0.3");
    conn->SetPort(peer.Port());
    conn->Connect();
    ASSERT_TRUE(RunUntil(io, [&] { return conn->TcpConnected(); }, 5s));
  }
  // Entry 5 is kept under the key "six".
  EXPECT_EQ(TIniFile(OverrideIniFilePath()).ReadString("Server", "six", ""), "127.0.0.3");
  // A link under a different name reads the same entry, so the server list does not depend on the
  // link's name; entry 0 stays at the default.
  auto again = Make("Other");
  EXPECT_EQ(again->ServerEntry(5), "127.0.0.3");
  EXPECT_EQ(again->ServerEntry(0), UpstreamClient::kDefaultServer);
}

// A port nothing listens on.
int ClosedPort() {
  // The acceptor is closed when the function returns, leaving a port that nothing listens on.
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

TEST_F(UpstreamClientTest, AutoShiftWrapsFromServerFiveToServerOne) {
  auto conn = Make("Link");
  // Index 4 is server five; with auto-shift on, one tick after a failed connect moves on to index
  // 0.
  conn->ChooseServer(4);
  conn->SetPort(ClosedPort());
  conn->SetAutoShift(true);
  conn->ReconnectTick();
  EXPECT_EQ(conn->ServerIndex(), 0);
  conn->ReconnectTick();  // a connect under way: no second shift
  EXPECT_EQ(conn->ServerIndex(), 0);
}

TEST_F(UpstreamClientTest, ReconnectStopsAfterThreeHundredFailures) {
  auto conn = Make("Link");
  conn->ChooseServer(5);
  conn->SetServer("127.0.0.1");
  conn->SetPort(ClosedPort());
  conn->SetReconnectInterval(1);
  conn->SetAutoReconnect(true);
  // With a 1 s interval the 301st failure switches auto-reconnect off, so 60 s is a ceiling, not
  // the expected wait.
  ASSERT_TRUE(RunUntil(io, [&] { return !conn->AutoReconnect(); }, 60s));
  EXPECT_EQ(conn->FailedConnects(), 301);
  RunFor(io, 50ms);
  EXPECT_EQ(conn->FailedConnects(), 301);  // nothing more is tried

  // A success in between resets the count.
  Peer peer(io);
  conn->SetPort(peer.Port());
  // An explicit Connect still works once auto-reconnect is off; its success resets the count and
  // switches auto-reconnect back on.
  conn->Connect();
  ASSERT_TRUE(RunUntil(io, [&] { return conn->TcpConnected(); }, 5s));
  EXPECT_EQ(conn->FailedConnects(), 0);
  EXPECT_TRUE(conn->AutoReconnect());
}

TEST_F(UpstreamClientTest, APeerThatStopsReadingCannotGrowTheSendBufferForever) {
  Peer peer(io);
  auto conn = Make("Link");
  conn->ChooseServer(5);
  conn->SetServer("127.0.0.1");
  conn->SetPort(peer.Port());
  conn->Connect();
  ASSERT_TRUE(RunUntil(io, [&] { return conn->TcpConnected(); }, 5s));
  // The peer never reads, so once the socket buffers fill, each 1 MiB block stays in the client's
  // send buffer until SendTcp refuses one; the loop stops at that first refusal.
  const std::string block(1 << 20, 'z');
  int refused = 0;
  for (int i = 0; i < 100 && refused == 0; ++i)
    if (!conn->SendTcp(AsBytes(block))) ++refused;
  EXPECT_EQ(refused, 1);
  EXPECT_LE(conn->SendBufferBytes(), UpstreamClient::kSendBufferLimit);
}

}  // namespace

namespace {

// The link's settings under its name: the integer and string scopes and the
// defaults as they were, a switch kept as "-1"/"0" text, a server number out
// of range taken as the first.
TEST_F(UpstreamClientTest, SettingsAreReadFromTheirScopesWithTheirDefaults) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> store;
    int32_t port;
    bool auto_shift;
    int index;
    std::string active_mode;
  };
  // Fresh checks the defaults; OutOfRange shows that server number 9 falls back to index 0 and an
  // unknown sheet name to "tcp", while Stored keeps 6 and lower-cases "UDP".
  const std::vector<Case> cases = {
      {"Fresh", [](const std::string&) {}, 7001, true, 0, "tcp"},
      {"Stored",
       [](const std::string& n) {
         WriteSettingInteger(n + "TcpPort", 7123);
         WriteSettingString(n + "TcpAutoShift", "0");
         WriteSettingInteger(n + "TcpServerNo", 6);
         WriteSettingString(n + "ActiveSheet", "UDP");
       },
       7123, false, 6, "udp"},
      {"OutOfRange",
       [](const std::string& n) {
         WriteSettingInteger(n + "TcpServerNo", 9);
         WriteSettingString(n + "ActiveSheet", "fax");
       },
       7001, true, 0, "tcp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings are stored under the case name, so no case sees another's keys.
    c.store(c.name);
    {
      auto conn = Make(c.name);
      EXPECT_EQ(conn->PortField(), c.port);
      EXPECT_EQ(conn->AutoShift(), c.auto_shift);
      EXPECT_EQ(conn->ServerIndex(), c.index);
      EXPECT_EQ(conn->ActiveMode(), c.active_mode);
    }
    // Written back in the same scopes when the link goes.
    EXPECT_EQ(ReadSettingInteger(c.name + "TcpPort", -1), c.port);
    // A true switch is written as "-1" text, not as an integer.
    EXPECT_EQ(ReadSettingString(c.name + "TcpAutoShift", "?"), c.auto_shift ? "-1" : "0");
    EXPECT_EQ(ReadSettingInteger(c.name + "TcpServerNo", -1), c.index);
    // TcpOpen is written as 0 because none of these links connected.
    EXPECT_EQ(ReadSettingInteger(c.name + "TcpOpen", -1), 0);
  }
}

}  // namespace
