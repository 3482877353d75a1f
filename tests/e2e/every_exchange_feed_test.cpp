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
  const struct {
    const char* connection;
    const char* feed;
  } feeds[] = {{"NSE Cash", "nse-cash"}, {"NSE F&O", "nse-fo"}, {"NSE Cur Fut", "nse-cf"},
               {"BSE", "bse"},           {"MCX", "mcx"},       {"NCDEX", "ncdex"}};
  TempDir root;
  WriteDemoMasters(root.Path());
  std::map<std::string, int> ports;
  for (const auto& f : feeds) ports[f.feed] = OpenFeedPort(root.Path(), f.connection);
  TickoraProcess server(root.Path(), {"--port", "0"});
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  ASSERT_TRUE(WaitUntil([&] { return server.Counter("NCDEX", "ReceiveBufferGranted") > 0; }, 10s))
      << server.Process().Output();

  TClientLink client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port()));
  ASSERT_TRUE(client.Send("protocol.subscribe.add.", 0, "bcast.ticks."));
  std::vector<std::unique_ptr<ChildProcess>> sims;
  // A higher rate than run.sh's only shortens the wait.
  for (const auto& f : feeds) {
    std::vector<std::string> args{f.feed, "--port", std::to_string(ports[f.feed]), "--rate", "100"};
    // The NCDEX simulator reads its tokens from the data root's token file when there is one.
    if (std::string(f.feed) == "ncdex") args.insert(args.end(), {"--root", root.Path()});
    sims.push_back(std::make_unique<ChildProcess>(ProgramPath("tickora-feedsim"), args,
                                                  root / (std::string(f.feed) + ".log")));
  }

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
