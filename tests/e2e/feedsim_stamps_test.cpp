// tickora-feedsim --seconds --stamps, as the whole-server benches use it:
// every feed's run ends by itself, its stamp records keep their order (due
// times never go back, nothing goes out before it is due, a scrip's volume
// only grows), and the trades they name reach a subscribed client of a real
// server under that scrip and volume.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>

#include "StreamTicks.h"
#include "store/DemoMasters.h"
#include "support/Clock.h"
#include "testing/Process.h"
#include "testing/ServerProcess.h"
#include "testing/TempDir.h"
#include "tickora-feedsim/SimStamps.h"

using namespace std::chrono_literals;

namespace {

std::vector<TSimStamp> ReadStamps(const std::string& file) {
  std::vector<TSimStamp> out;
  std::ifstream in(file, std::ios::binary);
  TSimStamp s;
  while (in.read(reinterpret_cast<char*>(&s), sizeof s)) out.push_back(s);
  return out;
}

}  // namespace

TEST(FeedSimStamps, EveryFeedStampsTradesAClientReceives) {
  TempDir root;
  WriteDemoMasters(root.Path());
  const std::vector<int> ports = OpenEveryFeedPort(root.Path());
  TickoraProcess server(root.Path(), {"--port", "0"});
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  ASSERT_TRUE(WaitUntil([&] { return server.Counter("NCDEX", "ReceiveBufferGranted") > 0; }, 20s));
  TClientLink client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port()));
  ASSERT_TRUE(client.Send("protocol.subscribe.add.", 0, "bcast.ticks."));

  std::vector<std::unique_ptr<ChildProcess>> sims;
  for (size_t i = 0; i < kEveryExchangeFeed.size(); ++i) {
    const std::string feed = kEveryExchangeFeed[i].feed;
    std::vector<std::string> args = FeedSimArgs(root.Path(), i, ports[i], 200);
    args.insert(args.end(), {"--seconds", "1", "--stamps", root / (feed + ".stamps")});
    sims.push_back(std::make_unique<ChildProcess>(ProgramPath("tickora-feedsim"), args, root / (feed + ".log")));
  }
  for (auto& sim : sims) EXPECT_EQ(sim->Wait(60s), 0) << sim->Output();

  std::set<std::pair<int32_t, uint32_t>> received;  // (scrip, volume) of trade records
  ReceiveTicks(client, 30s, [] { return false; }, [&](const Tick2& t) {
    if (t.Kind == 'T') received.insert({t.ScripNo(), t.GetU32(tick2::kTradeVolume)});
  });

  std::map<int32_t, int32_t> factor;  // the log holds MCX volumes times the contract's factor
  for (const demo::TInstrument& in : demo::BuildMasterSet(Now()).instruments) factor[in.scrip_no] = std::max(1, in.qty_factor);
  for (const auto& f : kEveryExchangeFeed) {
    SCOPED_TRACE(f.feed);
    const std::vector<TSimStamp> stamps = ReadStamps(root / (std::string(f.feed) + ".stamps"));
    ASSERT_FALSE(stamps.empty());
    std::map<int32_t, uint32_t> last_volume;
    size_t found = 0;
    for (size_t i = 0; i < stamps.size(); ++i) {
      const TSimStamp& s = stamps[i];
      ASSERT_TRUE(factor.count(s.scrip)) << "not a demo scrip: " << s.scrip;
      EXPECT_GE(s.sent_us, s.due_us);
      if (i > 0) {
        EXPECT_GE(s.due_us, stamps[i - 1].due_us);
      }
      EXPECT_GT(s.volume, last_volume[s.scrip]) << s.scrip;
      last_volume[s.scrip] = s.volume;
      found += received.count({s.scrip, s.volume * static_cast<uint32_t>(factor[s.scrip])});
    }
    // Changes of one key between two fan-out runs merge, so not every trade
    // is seen; but the trades a client sees are the ones stamped.
    EXPECT_GT(found, 0u) << stamps.size() << " stamps";
  }
}
