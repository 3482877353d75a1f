// The whole road of the NSE F&O and currency feeds: tickora-feedsim sends
// the broadcast over UDP to the real server's connection; a subscribed
// client receives every contract's last trade and open interest as the
// simulator says it sent them.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "StreamTicks.h"
#include "parsers/NSEDerivFixtures.h"
#include "store/DemoMasters.h"
#include "testing/Process.h"
#include "testing/ServerProcess.h"
#include "testing/TempDir.h"
#include "testing/Udp.h"

using namespace std::chrono_literals;

namespace {

struct Last {
  float price = 0;
  uint32_t volume = 0;
  int32_t open_interest = -1;
  bool operator==(const Last&) const = default;
};

struct FeedCase {
  const char* feed;
  const char* connection;
  const char* parser;
  char exchange;
  uint8_t market_type;
  size_t header_size;
  double price_unit;  // wire units per rupee
  int count;          // datagrams: one round over every contract and its open interest, and more
  size_t contracts;
};

void PrintTo(const FeedCase& c, std::ostream* os) { *os << c.feed; }

class NseDerivativesFeed : public ::testing::TestWithParam<FeedCase> {};

}  // namespace

TEST_P(NseDerivativesFeed, LastTradesAndOpenInterestReachASubscribedClient) {
  const FeedCase& c = GetParam();
  TempDir root;
  WriteDemoMasters(root.Path());
  const int port = OpenFeedPort(root.Path(), c.connection);
  TickoraProcess server(root.Path(), {"--port", "0"});
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  ASSERT_TRUE(WaitUntil([&] { return server.Counter(c.connection, "ReceiveBufferGranted") > 0; }, 10s))
      << server.Process().Output();

  TClientLink client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port()));
  ASSERT_TRUE(client.Send("protocol.subscribe.add.", 0, "bcast.ticks."));
  const std::string json = root / "sent.json";
  ChildProcess sim(ProgramPath("tickora-feedsim"),
                   {c.feed, "--port", std::to_string(port), "--rate", "500", "--count", std::to_string(c.count),
                    "--json", json},
                   root / "sim.log");
  ASSERT_EQ(sim.Wait(120s), 0) << sim.Output();
  const nlohmann::json sent = nlohmann::json::parse(ReadFileText(json));
  ASSERT_EQ(sent["instruments"].size(), c.contracts);
  std::map<int32_t, Last> expected;  // by scrip
  for (const auto& in : sent["instruments"])
    expected[in["scrip"].get<int32_t>()] = {static_cast<float>(in["ltp"].get<int32_t>() / c.price_unit),
                                            in["volume"].get<uint32_t>(), in["oi"].get<int32_t>()};

  // A builder hands its batch on at a flagged write once the batch is old
  // enough: the first contract's open interest again, as sent, a moment
  // after the run, sends the last batch on without changing any value.
  std::this_thread::sleep_for(500ms);
  const auto& first = sent["instruments"][0];
  const nsefix::Bytes again = nsefix::Packet({nsefix::Plain(
      derivfix::Message(c.header_size, 7130, 0, derivfix::OIData({{first["token"], first["oi"]}})), c.market_type)});
  UdpSender("127.0.0.1").SendTo("127.0.0.1", port, std::string(again.begin(), again.end()));

  // Until every contract's last trade and open interest have arrived (a lost
  // datagram would leave one short: the wait then ends on its timeout).
  std::map<int32_t, Last> seen;
  ReceiveTicks(client, 30s, [&] { return seen == expected; }, [&](const Tick2& t) {
    if (t.Exchange != c.exchange) return;
    Last& last = seen[t.ScripNo()];
    if (t.Kind == 'T') {
      last.price = t.GetF32(tick2::kTradePrice);
      last.volume = t.GetU32(tick2::kTradeVolume);
    }
    if (t.Kind == 'I') last.open_interest = t.GetI32(tick2::kOpenInt);
  });
  for (const auto& [scrip, want] : expected) {
    SCOPED_TRACE(scrip);
    ASSERT_TRUE(seen.count(scrip));
    EXPECT_FLOAT_EQ(seen[scrip].price, want.price);
    EXPECT_EQ(seen[scrip].volume, want.volume);
    EXPECT_EQ(seen[scrip].open_interest, want.open_interest);
  }
  EXPECT_EQ(server.Counter(c.parser, "Rejected"), 0);
  EXPECT_EQ(server.Counter(c.parser, "DecompressFailures"), 0);
  EXPECT_GT(server.Counter(c.parser, "Msg 7130"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Feeds, NseDerivativesFeed,
    ::testing::Values(FeedCase{"nse-fo", "NSE F&O", "ParserNSEFO", 'F', 2, 40, 100.0, 80,
                               static_cast<size_t>(demo::kNseFutures.count + demo::kNseOptions.count)},
                      FeedCase{"nse-cf", "NSE Cur Fut", "ParserNSECurFut", 'U', 6, 38, 1e7, 40,
                               static_cast<size_t>(demo::kNseCurrency.count)}));
