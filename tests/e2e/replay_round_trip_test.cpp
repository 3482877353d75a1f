// Recorded feeds through the real server: the same simulation sent live over
// UDP and written as a raw dump, then replayed into a fresh server, leaves
// the same tick records in the day's tick file; and a dump replayed at ten
// times its recorded speed writes the same tick file as one replayed as
// fast as possible.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "store/KeyDataCBNew.h"
#include "store/Tick2Record.h"
#include "support/FrameDumpFile.h"
#include "testing/Process.h"
#include "testing/ServerProcess.h"
#include "testing/TempDir.h"
#include "testing/Udp.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

// Where a simulator run sends its blocks: a UDP port, or a dump file.
struct Target {
  std::string root;
  int port = 0;
  std::string dump;  // non-empty: write this file instead of sending
};

// The simulators' options for the destination, kept here only.
Args HostPort(const Target& t) {
  if (!t.dump.empty()) return {"--out", t.dump};
  return {"--host", "127.0.0.1", "--port", std::to_string(t.port)};
}
Args HostPortAndRoot(const Target& t) {
  Args a = HostPort(t);
  a.insert(a.end(), {"--root", t.root});  // the token file the feed sends
  return a;
}
constexpr auto kBseMcxTarget = &HostPort;

struct Feed {
  const char* sim;         // tickora-feedsim subcommand
  Args (*target)(const Target&);
  const char* connection;  // the server's feed connection
  const char* kind;        // --replay-kind
  const char* builder;     // the tick builder the feed ends in
  bool nfcast;
};

const Feed kNseCash{"nse-cash", &HostPort, "NSE Cash", "nse", "NseCM2Tick2", false};
const Feed kMcx{"mcx", kBseMcxTarget, "MCX", "mcx", "MCXExchFeed2Tick2", false};

const Feed kFeeds[] = {
    kNseCash,
    {"nse-fo", &HostPort, "NSE F&O", "nfo", "NseFO2Tick2", false},
    {"nse-cf", &HostPort, "NSE Cur Fut", "ncf", "NseCF2Tick2", false},
    {"bse", kBseMcxTarget, "BSE", "bse", "IML2Tick2", false},
    {"bse-nfcast", kBseMcxTarget, "BSE", "bse", "IML2Tick2", true},
    kMcx,
    {"ncdex", &HostPortAndRoot, "NCDEX", "ncx", "NCX2Tick2", false},
};

// One simulator run to its end: count blocks at rate blocks a second.
void Simulate(const Feed& feed, const Target& target, int count, int rate, int seed) {
  Args args = {feed.sim, "--count", std::to_string(count), "--rate", std::to_string(rate), "--seed",
               std::to_string(seed)};
  const Args to = feed.target(target);
  args.insert(args.end(), to.begin(), to.end());
  ChildProcess sim(ProgramPath("tickora-feedsim"), args, target.root + "/sim" + std::to_string(target.port) + ".log");
  ASSERT_EQ(sim.Wait(120s), std::optional<int>(0)) << sim.Output();
}

// A data root with the demo masters and the feed's layout switch.
void PrepareRoot(const std::string& root, const Feed& feed) {
  ChildProcess masters(ProgramPath("tickora-feedsim"), {"masters", "--root", root}, root + "/masters.log");
  ASSERT_EQ(masters.Wait(120s), std::optional<int>(0)) << masters.Output();
  SetSetting(root, "W5TickoraFCast", feed.nfcast ? "1" : "0");
}

// Every tick the builder made has reached the data log (and so the tick file).
bool Settled(TickoraProcess& server, const Feed& feed) {
  const double made = server.Counter(feed.builder, "Ticks");
  return made > 0 && made == server.Counter("KeyDataCBNew", "Ticks In");
}

// The day's tick file of a root: its bytes.
std::string TickFileBytes(const std::string& root) {
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(root + "/zelvane/tickora"))
    if (e.path().extension() == ".t2") files.push_back(e.path().string());
  EXPECT_EQ(files.size(), 1u) << root;
  return files.empty() ? std::string() : ReadFileText(files[0]);
}

std::vector<Tick2> TickFile(const std::string& root) {
  const std::string bytes = TickFileBytes(root);
  std::vector<Tick2> ticks(TickCount(bytes.size()));
  for (size_t i = 0; i < ticks.size(); ++i) std::memcpy(&ticks[i], bytes.data() + i * tick2::kSize, tick2::kSize);
  return ticks;
}

// A trade with no volume of its own (an index value) takes the seconds since
// 08:55 of its day as volume in the data log. The open, high and low trades
// made from one keep that volume under a time a second or so later, so the
// volume is the clock when it lies within a few seconds of it (before 08:55
// it is negative, read as a signed number).
bool VolumeFromClock(const Tick2& t) {
  if (t.Kind != 'T') return false;
  const int64_t since = int64_t{t.TickTime()} - (TickDayStart(t.TickTime()) + TFormKeyDataCBNew::kSecondsTo0855);
  const int64_t volume = static_cast<int32_t>(t.GetU32(tick2::kTradeVolume));
  return volume != 0 && volume <= since + 1 && volume >= since - 5;
}

// The records two runs of the same simulation must share: everything but the
// tick time, which each run's exchange clock stamps, and without the trades
// whose volume is that clock.
struct Comparable {
  std::vector<std::string> records;
  // Scrips of the others. By scrip alone, as the data log keys them: an index
  // trade of another letter under the same number shares the key, and whether
  // it counts as a change depends on the second it lands in.
  std::set<int32_t> clocked;
  std::set<char> kinds;
};

Comparable WithoutClock(const std::vector<Tick2>& ticks) {
  Comparable c;
  for (Tick2 t : ticks) {
    if (VolumeFromClock(t)) {
      c.clocked.insert(t.ScripNo());
      continue;
    }
    c.kinds.insert(t.Kind);
    t.SetTickTime(0);
    c.records.push_back(TickToText(t));
  }
  return c;
}

void ExpectSameRecords(const std::vector<std::string>& live, const std::vector<std::string>& replayed) {
  EXPECT_EQ(live.size(), replayed.size());
  for (size_t i = 0; i < std::min(live.size(), replayed.size()); ++i)
    if (live[i] != replayed[i]) {
      ADD_FAILURE() << "first difference at record " << i << ":\n live     " << live[i] << "\n replayed " << replayed[i];
      return;
    }
}

// Seconds between the first and last record of a dump.
double RecordedSeconds(const std::string& dump) {
  const std::string bytes = ReadFileText(dump);
  TDateTime first = 0, last = 0;
  for (size_t at = 0; at + sizeof(TDumpRecordHeader) <= bytes.size();) {
    TDumpRecordHeader h;
    std::memcpy(&h, bytes.data() + at, sizeof h);
    if (first == 0) first = h.time;
    last = h.time;
    at += sizeof h + h.length;
  }
  return (last - first) * 86400.0;
}

constexpr int kBlocks = 300;
// Fast enough that a whole run stays within the data log's five-second
// windows, in which a second arrival of a value decides differently.
constexpr int kRate = 500;

}  // namespace

TEST(ReplayRoundTrip, ADumpReplayedMakesTheTicksOfTheLiveRun) {
  for (const Feed& feed : kFeeds) {
    SCOPED_TRACE(feed.sim);
    TempDir live_root, replay_root;
    PrepareRoot(live_root.Path(), feed);
    PrepareRoot(replay_root.Path(), feed);

    const int port = FreeUdpPort();
    SetSetting(live_root.Path(), std::string(feed.connection) + "UdpRPort", std::to_string(port));
    SetSetting(live_root.Path(), std::string(feed.connection) + "UdpROpen", "1");
    TickoraProcess live(live_root.Path(), {"--port", "0"});
    ASSERT_TRUE(WaitUntil([&] { return live.Counter(feed.connection, "ReceiveBufferGranted") > 0; }, 20s))
        << live.Process().Output();
    Simulate(feed, {live_root.Path(), port, ""}, kBlocks, kRate, 7);
    ASSERT_TRUE(WaitUntil([&] { return live.Counter(feed.connection, "ReceivedBlocks") == kBlocks; }, 20s))
        << live.Counter(feed.connection, "ReceivedBlocks") << " of " << kBlocks << " datagrams arrived";
    ASSERT_TRUE(WaitUntil([&] { return Settled(live, feed); }, 20s));

    fs::create_directories(replay_root / "zelvane/rawdata");
    Simulate(feed, {replay_root.Path(), 0, replay_root / "zelvane/rawdata/feed.raw"}, kBlocks, kRate, 7);
    TickoraProcess replay(replay_root.Path(),
                          {"--port", "0", "--replay", "zelvane/rawdata/feed.raw", "--replay-kind", feed.kind});
    ASSERT_TRUE(WaitUntil([&] { return replay.Counter("FileReader", "Blocks") == kBlocks; }, 30s))
        << replay.Process().Output();
    ASSERT_TRUE(WaitUntil([&] { return Settled(replay, feed); }, 20s));
    EXPECT_EQ(replay.Counter("FileReader", "RejectBytes"), 0);

    const Comparable a = WithoutClock(TickFile(live_root.Path()));
    const Comparable b = WithoutClock(TickFile(replay_root.Path()));
    EXPECT_GT(a.records.size(), static_cast<size_t>(kBlocks));
    EXPECT_GE(a.kinds.size(), 4u);
    ExpectSameRecords(a.records, b.records);
    EXPECT_EQ(a.clocked, b.clocked);
    EXPECT_EQ(live.Counter(feed.builder, "Ticks"), replay.Counter(feed.builder, "Ticks"));
  }
}

TEST(ReplayRoundTrip, TenTimesTheRecordedSpeedWritesWhatAsFastAsPossibleWrites) {
  for (const Feed* feed : {&kNseCash, &kMcx}) {
    SCOPED_TRACE(feed->sim);
    TempDir dir;
    const std::string dump = dir / "feed.raw";
    Simulate(*feed, {dir.Path(), 0, dump}, 300, 100, 11);  // three seconds of feed
    const double seconds = RecordedSeconds(dump);
    ASSERT_GT(seconds, 1.0);
    const auto ten_times = static_cast<int64_t>(static_cast<double>(fs::file_size(dump)) / seconds * 10);

    std::map<std::string, std::string> tick_files;
    std::map<std::string, double> reads;
    for (const std::string& rate : {std::to_string(ten_times), std::string("0")}) {
      TempDir root;
      PrepareRoot(root.Path(), *feed);
      fs::create_directories(root / "zelvane/rawdata");
      fs::copy_file(dump, root / "zelvane/rawdata/feed.raw");
      TickoraProcess server(root.Path(), {"--port", "0", "--replay", "zelvane/rawdata/feed.raw", "--replay-kind",
                                          feed->kind, "--replay-rate", rate});
      ASSERT_TRUE(WaitUntil([&] { return server.Counter("FileReader", "Blocks") == 300; }, 30s))
          << server.Process().Output();
      ASSERT_TRUE(WaitUntil([&] { return Settled(server, *feed); }, 20s));
      reads[rate] = server.Counter("FileReader", "Reads");
      tick_files[rate] = TickFileBytes(root.Path());
    }
    // The paced replay came in many pieces, the fast one in one.
    EXPECT_GE(reads[std::to_string(ten_times)], 3);
    EXPECT_EQ(reads["0"], 1);
    ASSERT_GT(tick_files["0"].size(), 0u);
    EXPECT_TRUE(tick_files[std::to_string(ten_times)] == tick_files["0"])
        << tick_files[std::to_string(ten_times)].size() << " bytes at ten times against " << tick_files["0"].size();
  }
}
