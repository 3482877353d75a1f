// What ./scripts/run.sh sets up: every exchange's simulator sending at once
// to its own connection of one real server; a subscribed client sees the
// records of every exchange letter, open interest included.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "StreamTicks.h"
#include "store/DemoMasters.h"
#include "testing/Process.h"
#include "testing/ServerProcess.h"
#include "testing/TempDir.h"

using namespace std::chrono_literals;

TEST(EveryExchangeFeed, OneServerTicksEveryExchangeAtOnce) {
  TempDir root;
  WriteDemoMasters(root.Path());
  const std::vector<int> ports = OpenEveryFeedPort(root.Path());
  TickoraProcess server(root.Path(), {"--port", "0"});
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  ASSERT_TRUE(WaitUntil([&] { return server.Counter("NCDEX", "ReceiveBufferGranted") > 0; }, 10s))
      << server.Process().Output();

  TClientLink client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port()));
  ASSERT_TRUE(client.Send("protocol.subscribe.add.", 0, "bcast.ticks."));
  // A higher rate than run.sh's only shortens the wait.
  auto sims = StartFeedSims(root.Path(), ports, 100);

  // Exchange letter and record kind: trades of each exchange, the BSE
  // indices, open interest of F&O, currency, MCX and NCDEX.
  const std::set<std::pair<char, char>> wanted = {{'N', 'T'}, {'F', 'T'}, {'F', 'I'}, {'U', 'T'}, {'U', 'I'},
                                                  {'B', 'T'}, {'R', 'T'}, {'M', 'T'}, {'M', 'I'}, {'X', 'T'},
                                                  {'X', 'I'}};
  std::set<std::pair<char, char>> seen;
  // The demo masters give two currency contracts futures' tokens: each
  // segment's records still carry its own contracts' scrip numbers.
  std::set<int32_t> misplaced;
  bool colliding_contract_seen = false;
  ReceiveTicks(
      client, 60s,
      [&] {
        return colliding_contract_seen && std::includes(seen.begin(), seen.end(), wanted.begin(), wanted.end());
      },
      [&](const Tick2& t) {
        seen.insert({t.Exchange, t.Kind});
        const int32_t s = t.ScripNo();
        if (t.Exchange == 'U' && !demo::kNseCurrency.HoldsScrip(s)) misplaced.insert(s);
        if (t.Exchange == 'F' && !demo::kNseFutures.HoldsScrip(s) && !demo::kNseOptions.HoldsScrip(s))
          misplaced.insert(s);
        colliding_contract_seen |= t.Exchange == 'U' && (s == demo::kNseCurrency.Scrip(0) || s == demo::kNseCurrency.Scrip(1));
      });
  for (auto& sim : sims) sim->Signal(SIGTERM);
  for (const auto& w : wanted) EXPECT_TRUE(seen.count(w)) << w.first << " " << w.second;
  EXPECT_TRUE(colliding_contract_seen);
  EXPECT_TRUE(misplaced.empty()) << "a record under another segment's scrip " << *misplaced.begin();
}
