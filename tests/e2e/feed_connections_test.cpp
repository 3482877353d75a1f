// The real tickora process with its feed connections and send paths on
// loopback: feeds reopen at start from their settings, a wrong sender is
// kept away from the parsers, every broadcast frame is copied as one
// datagram (none with five levels on), and a flood on a feed port leaves
// the client port and the console answering.

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "PushedTrades.h"
#include "net/ClientLink.h"
#include "protocol/ClassProcessorMsg.h"
#include "store/Tick2Record.h"
#include "support/Clock.h"
#include "ticks/TickStructureConversions.h"
#include "testing/Process.h"
#include "testing/ServerProcess.h"
#include "testing/Udp.h"
#include "testing/TempDir.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Records carried by the datagrams waiting; every datagram must hold exactly one frame.
size_t Records(UdpListener& listener, int* bad_datagrams) {
  // Each datagram gets its own reader, so a frame split across datagrams is never joined.
  // OnMessage fires once per frame, and TickCount turns the frame's data length into a record
  // count. A datagram holding zero frames or several counts as bad. Callers add the results to
  // running totals, so each call counts only the datagrams taken since the last one.
  size_t records = 0;
  for (const std::string& d : listener.Take()) {
    TProcessorPacket reader;
    // Frames may arrive compressed; with decompress set, the reader expands them before OnMessage
    // sees the data.
    reader.decompress = true;
    int frames = 0;
    reader.OnMessage.Set([&](int32_t, const TReceivedMsg& m) {
      ++frames;
      records += TickCount(m.data.size());
    });
    reader.Receive(d.data(), static_cast<int32_t>(d.size()));
    if (frames != 1) ++*bad_datagrams;
  }
  return records;
}

bool Has(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace

// The group, local interface, port and allowed source address are set, and the Open flag makes the
// server join the group at start.
TEST(FeedConnections, MulticastFeedReopensAtStartAndKeepsAStrangerAway) {
  TempDir root;
  const int port = FreeUdpPort();
  SetSetting(root.Path(), "NSE CashMCastGr", "239.192.41.7");
  SetSetting(root.Path(), "NSE CashMCastLANIP", "127.0.0.1");
  SetSetting(root.Path(), "NSE CashMCastPort", std::to_string(port));
  SetSetting(root.Path(), "NSE CashMCastSrcIP", "127.0.0.1");
  SetSetting(root.Path(), "NSE CashMCastOpen", "1");
  TickoraProcess server(root.Path(), {"--port", "0"});
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  // A granted receive buffer shows the socket is open, so datagrams sent after this point are not
  // lost to a closed port.
  ASSERT_TRUE(WaitUntil([&] { return server.Counter("NSE Cash", "ReceiveBufferGranted") > 0; }, 10s));
  ASSERT_EQ(server.SetSwitch("NSE%20Cash", "Show", true), 200);
  UdpSender feed("127.0.0.1"), stranger("127.0.0.9");
  // The datagram is sent again on every poll, because the first ones can arrive before the group
  // join takes effect.
  ASSERT_TRUE(WaitUntil(
      [&] {
        feed.SendTo("239.192.41.7", port, std::string(512, 'f'));
        return server.Counter("NSE Cash", "ReceivedBlocks") >= 1;
      },
      10s));
  stranger.SendTo("239.192.41.7", port, std::string(77, 's'));
  ASSERT_TRUE(WaitUntil([&] { return server.Counter("NSE Cash", "WrongSource") == 1; }, 10s));
  EXPECT_TRUE(Has(server.Lines("NSE Cash", "Data In"), "127.0.0.9"));
  EXPECT_TRUE(Has(server.Lines("NSE Cash", "Data In"), "MCast"));
  // Nothing is dropped at this trickle, yet the metrics page must still list both counters.
  EXPECT_EQ(server.Counter("NSE Cash", "KernelDrops"), 0);
  const HttpReply metrics = HttpRequest(server.Console(), "GET", "/metrics");
  EXPECT_NE(metrics.body.find("KernelDrops"), std::string::npos);
  EXPECT_NE(metrics.body.find("WrongSource"), std::string::npos);
}

TEST(FeedConnections, RelayAndUdpSendersCopyEveryBroadcastFrameUnlessFiveLevels) {
  TempDir root;
  UdpListener relay, udp;
  // Two send paths, the relay connection and UDP sender 3, each aimed at its own local listener.
  SetSetting(root.Path(), "W5TICKORASENDUDPSend", "127.0.0.1");
  SetSetting(root.Path(), "W5TICKORASENDUdpSPort", std::to_string(relay.Port()));
  SetSetting(root.Path(), "W5TICKORASENDUdpSOpen", "1");
  SetSetting(root.Path(), "UDPSend3", "127.0.0.1");
  SetSetting(root.Path(), "UDPSendPort3", std::to_string(udp.Port()));
  TickoraProcess server(root.Path(), {"--port", "0"});
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  // Percent-encoded switch name: "Send ? 3".
  ASSERT_EQ(server.SetSwitch("UDP%20Server", "Send%20%3F%203", true), 200);

  TClientLink feeder;
  ASSERT_TRUE(feeder.Connect("127.0.0.1", server.Port()));
  // Trades numbered 1 to 1500 are pushed in as a client; each one must come out of both send
  // paths.
  PushTrades(feeder, 1, 1500, 100);
  int bad = 0;
  size_t from_relay = 0, from_udp = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        from_relay += Records(relay, &bad);
        from_udp += Records(udp, &bad);
        return from_relay >= 1500 && from_udp >= 1500;
      },
      20s))
      << from_relay << " " << from_udp;
  // Exact totals: no record was lost or duplicated on either path.
  EXPECT_EQ(from_relay, 1500u);
  EXPECT_EQ(from_udp, 1500u);
  EXPECT_EQ(bad, 0);

  // With five bid/offer levels switched on, neither path may copy any of the next trades.
  ASSERT_EQ(server.SetSwitch("Main", "Send%205%20Bid%2FOffers%20%3F", true), 200);
  PushTrades(feeder, 1501, 2000, 100);
  // The rise in Main's Broadcasts shows the second batch went out. The 500 ms pause then gives any
  // stray datagrams time to land before the listeners are counted.
  const double broadcasts = server.Counter("Main", "Broadcasts");
  ASSERT_TRUE(WaitUntil([&] { return server.Counter("Main", "Broadcasts") > broadcasts; }, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Records(relay, &bad) + Records(udp, &bad), 0u);
}

TEST(FeedConnections, AFloodOnAFeedPortLeavesClientsAndConsoleAnswering) {
  TempDir root;
  const int port = FreeUdpPort();
  SetSetting(root.Path(), "NSE F&OUdpRPort", std::to_string(port));
  SetSetting(root.Path(), "NSE F&OUdpROpen", "1");
  TickoraProcess server(root.Path(), {"--port", "0"});
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  // The flood thread sends 512-byte datagrams as fast as it can until stop is set; sent becomes
  // the upper bound checked at the end.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> sent{0};
  std::thread flood([&] {
    UdpSender d;
    const std::string payload(512, 'x');
    while (!stop) {
      d.SendTo("127.0.0.1", port, payload);
      ++sent;
    }
  });
  // Half a second of flood first, so the probes below run while the server is already under load.
  std::this_thread::sleep_for(500ms);
  int answered = 0;
  // Five rounds of one console request and one fresh client connect; every one must succeed.
  for (int i = 0; i < 5; ++i) {
    if (HttpRequest(server.Console(), "GET", "/api/components").status == 200) ++answered;
    TClientLink client;
    EXPECT_TRUE(client.Connect("127.0.0.1", server.Port()));
  }
  TClientLink feeder, watcher;
  ASSERT_TRUE(watcher.Connect("127.0.0.1", server.Port()));
  ASSERT_TRUE(watcher.Send("protocol.subscribe.add.", 0, "bcast.ticks."));
  // A pause so that the subscription is in place before any trades are pushed.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(feeder.Connect("127.0.0.1", server.Port()));
  PushTrades(feeder, 1, 200, 100);
  size_t got = 0;
  TReceivedMsg m;
  // Only bcast.ticks messages count. A 20 s silence ends the loop with got short of 200, and the
  // check below then fails.
  while (got < 200 && watcher.Receive(m, 20s))
    if (NameMatches(m.name, "bcast.ticks.")) got += TickCount(m.data.size());
  stop = true;
  flood.join();
  EXPECT_EQ(answered, 5);
  EXPECT_EQ(got, 200u);
  const double received = server.Counter("NSE F&O", "ReceivedBlocks");
  const double dropped = server.Counter("NSE F&O", "KernelDrops");
  EXPECT_GT(received, 0);
  // Every datagram the server received or the kernel dropped was one the flood sent, so their sum
  // cannot exceed sent.
  EXPECT_LE(received + dropped, static_cast<double>(sent.load()));
  std::printf("flood: %lld sent, %.0f received, %.0f dropped by the kernel\n", static_cast<long long>(sent.load()),
              received, dropped);
}
