// Whole process: tickora-feedsim sends the BSE (both layouts) and MCX feeds
// by UDP to the real server's "BSE" and "MCX" connections, and a real
// tickora-client subscribed to the stream prints the demo instruments' ticks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <csignal>
#include <set>
#include <sstream>

#include "store/DemoMasters.h"
#include "testing/Process.h"
#include "testing/ServerProcess.h"
#include "testing/TempDir.h"

using namespace std::chrono_literals;

TEST(ExchangeFeeds, SimulatedFeedThroughServerToClient) {
  // nfcast picks the BSE layout through the W5TickoraFCast setting; range is the demo scrip range
  // that every tick of that exchange letter must fall in.
  const struct {
    const char* feed;
    const char* connection;
    bool nfcast;
    char exchange;
    demo::TRange range;
  } cases[] = {{"bse", "BSE", false, 'B', demo::kBseCash},
               {"bse-nfcast", "BSE", true, 'B', demo::kBseCash},
               {"mcx", "MCX", false, 'M', demo::kMcx}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.feed);
    TempDir root;
    WriteDemoMasters(root.Path());
    // The simulator sends to the UDP port of the named connection.
    const int port = OpenFeedPort(root.Path(), c.connection);
    SetSetting(root.Path(), "W5TickoraFCast", c.nfcast ? "1" : "0");
    TickoraProcess server(root.Path(), {"--port", "0"});
    ASSERT_NE(server.Port(), 0) << server.Process().Output();

    // The client starts before the simulator, so it is already subscribed when the first datagrams
    // arrive.
    ChildProcess client(ProgramPath("tickora-client"),
                        {"--port", std::to_string(server.Port()), "subscribe", "--from", "0", "--json", "--count", "200",
                         "--timeout", "30"},
                        root / "client.log");
    ChildProcess sim(ProgramPath("tickora-feedsim"),
                     {c.feed, "--port", std::to_string(port), "--rate", "200", "--count", "1000"},
                     root / "sim.log");
    // The simulator may still be sending its 1000 blocks once the client has finished, so it is
    // stopped here.
    ASSERT_EQ(client.Wait(60s), std::optional<int>(0)) << client.Output() << server.Process().Output();
    sim.Signal(SIGTERM);
    sim.Wait(10s);

    std::istringstream lines(client.Output());
    std::string line;
    std::set<int32_t> scrips;
    int ticks = 0;
    while (std::getline(lines, line)) {
      const auto j = nlohmann::json::parse(line, nullptr, false);
      // Lines that are not JSON objects, and records of any other exchange letter, are skipped.
      if (!j.is_object() || j["exchange"] != std::string(1, c.exchange)) continue;
      ++ticks;
      scrips.insert(j["scrip"].get<int32_t>());
    }
    EXPECT_GT(ticks, 0) << client.Output();
    for (int32_t s : scrips) EXPECT_TRUE(c.range.HoldsScrip(s)) << s;
    // More than one scrip shows that the feed covers several instruments and does not repeat a
    // single one.
    EXPECT_GT(scrips.size(), 1u);
    const std::string parser = c.exchange == 'B' ? "ParserBSE" : "ParserMCX";
    // The counters are looked up under the parser that matches the exchange; both must stay at
    // zero for blocks the simulator built.
    EXPECT_EQ(server.Counter(parser, "Unknown codes"), 0);
    EXPECT_EQ(server.Counter(parser, "Rejected"), 0);
  }
}
