// The server replays a recorded feed given on its command line; files that
// cannot be replayed are told in the reader's log while the rest runs on.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "support/FrameDumpFile.h"
#include "testing/ServerProcess.h"
#include "testing/TempDir.h"
#include "testing/Udp.h"

using namespace std::chrono_literals;

namespace {

std::string Recording(int blocks) {
  std::string s;
  for (int i = 0; i < blocks; ++i) {
    const std::string payload(100 + i, static_cast<char>('a' + i % 26));
    const TDumpRecordHeader h = MakeDumpRecordHeader(EncodeDateTime(2024, 1, 5, 9, 15, i), static_cast<uint16_t>(payload.size()));
    s += std::string(reinterpret_cast<const char*>(&h), sizeof h) + payload;
  }
  return s;
}

}  // namespace

TEST(FeedReplay, TheCommandLineReplayRunsToTheEndOfTheFile) {
  TempDir root;
  std::filesystem::create_directories(root / "zelvane/rawdata");
  WriteFileText(root / "zelvane/rawdata/day.raw", Recording(200));
  // The operator's own reader settings, which a one-off replay must not replace.
  SetSetting(root.Path(), "ReaderFileName", "zelvane/rawdata/mine.raw");
  SetSetting(root.Path(), "ReaderCPS", "777");
  {
    TickoraProcess server(root.Path(), {"--port", "0", "--replay", "zelvane/rawdata/day.raw", "--replay-kind", "nfo"});
    ASSERT_TRUE(WaitUntil([&] { return server.Counter("FileReader", "Blocks") == 200; }, 20s))
        << server.Process().Output();
    EXPECT_TRUE(WaitUntil([&] { return server.Field("FileReader", "Source") == "NFO"; }, 5s));
    EXPECT_EQ(server.Counter("FileReader", "RejectBytes"), 0);
  }
  EXPECT_EQ(GetSetting(root.Path(), "ReaderFileName"), "zelvane/rawdata/mine.raw");
  EXPECT_EQ(GetSetting(root.Path(), "ReaderCPS"), "777");
}

// Files that cannot be replayed as they are: the reader says what is wrong
// in its log, and the live feed into the same server runs on.
TEST(FeedReplay, BadFilesAreToldAndTheLiveFeedRunsOn) {
  TempDir shared;
  const std::string dump = shared / "feed.raw";
  ChildProcess sim(ProgramPath("tickora-feedsim"), {"nse-cash", "--out", dump, "--count", "40", "--fast"},
                   shared / "sim.log");
  ASSERT_EQ(sim.Wait(60s), std::optional<int>(0)) << sim.Output();
  const std::string recorded = ReadFileText(dump);

  enum Make { kFile, kLocked, kPipe };  // kFile: the bytes, when there are any
  struct Case {
    const char* what;
    std::string file;  // as given to --replay, below the data root "var" ("/": the root's absolute path first)
    std::string bytes;
    std::string rate;  // bytes per second, "0" as fast as possible
    bool grows;        // a second recording is appended once reading has begun
    Make make;
    std::string message;
    int blocks;  // delivered to the parser
  };
  std::mt19937 rng(5);
  std::string garbage(6000, '\0');
  for (char& c : garbage) c = static_cast<char>(rng());
  const Case cases[] = {
      {"cut short", "zelvane/rawdata/cut.raw", recorded.substr(0, recorded.size() - 10), "0", false, kFile,
       "bytes of a cut-off block not delivered", 39},
      {"garbage", "zelvane/rawdata/junk.raw", garbage, "0", false, kFile,
       "bytes skipped as not a dump record", 0},
      {"grows while replayed", "zelvane/rawdata/grow.raw", recorded,
       std::to_string(recorded.size() / 4), true, kFile, "Finished:", 80},
      {"outside the data root", "../outside.raw", recorded, "0", false, kFile, "not below the data root", 0},
      {"missing", "zelvane/rawdata/none.raw", "", "0", false, kFile,
       "Cannot open zelvane/rawdata/none.raw: No such file", 0},
      {"unreadable", "zelvane/rawdata/locked.raw", recorded, "0", false, kLocked, "Permission denied", 0},
      {"a named pipe", "zelvane/rawdata/pipe.raw", "", "0", false, kPipe, "not a regular file", 0},
      {"absolute, below the data root", "/zelvane/rawdata/abs.raw", recorded, "0", false, kFile, "Finished:", 40},
      {"absolute, outside the data root", "", "", "0", false, kFile, "is outside the data root", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.make == kLocked && ::geteuid() == 0) {
      std::printf("skipped \"%s\": permissions do not hold for root\n", c.what);
      continue;
    }
    TempDir dir;
    const std::string root = dir / "var";
    ChildProcess masters(ProgramPath("tickora-feedsim"), {"masters", "--root", root}, dir / "masters.log");
    ASSERT_EQ(masters.Wait(60s), std::optional<int>(0)) << masters.Output();
    std::filesystem::create_directories(root + "/zelvane/rawdata");
    const std::string path = root + "/" + c.file;
    const std::string given = c.file.empty() ? dump : c.file[0] == '/' ? root + c.file : c.file;
    if (!c.bytes.empty()) WriteFileText(path, c.bytes);
    if (c.make == kLocked) std::filesystem::permissions(path, std::filesystem::perms::none);
    if (c.make == kPipe) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    const int port = FreeUdpPort();
    SetSetting(root, "NSE CashUdpRPort", std::to_string(port));
    SetSetting(root, "NSE CashUdpROpen", "1");

    TickoraProcess server(root, {"--port", "0", "--replay", given, "--replay-kind", "nse", "--replay-rate", c.rate});
    if (c.grows) {
      ASSERT_TRUE(WaitUntil([&] { return server.Counter("FileReader", "Reads") >= 1; }, 20s));
      std::ofstream(path, std::ios::binary | std::ios::app) << recorded;
    }
    const auto logged = [&] { return server.LinesWith("FileReader", "Log", c.message) > 0; };
    ASSERT_TRUE(WaitUntil(logged, 30s)) << ::testing::PrintToString(server.Lines("FileReader", "Log"));
    EXPECT_EQ(server.Counter("FileReader", "Blocks"), c.blocks);
    // The terminal that started the replay is told as well.
    EXPECT_TRUE(WaitUntil([&] { return server.Process().Output().find(c.message) != std::string::npos; }, 10s))
        << server.Process().Output();
    EXPECT_NE(server.Process().Output().find("tickora: replay of " + given), std::string::npos);

    // What the replay made has reached the log; then live datagrams still arrive and make ticks.
    const auto settled = [&] {
      return server.Counter("NseCM2Tick2", "Ticks") == server.Counter("KeyDataCBNew", "Ticks In");
    };
    ASSERT_TRUE(WaitUntil(settled, 20s));
    const double before = server.Counter("KeyDataCBNew", "Ticks In");
    ChildProcess live(ProgramPath("tickora-feedsim"),
                      {"nse-cash", "--port", std::to_string(port), "--count", "20", "--rate", "200", "--seed", "3"},
                      dir / "live.log");
    ASSERT_EQ(live.Wait(60s), std::optional<int>(0)) << live.Output();
    EXPECT_TRUE(WaitUntil([&] { return server.Counter("NSE Cash", "ReceivedBlocks") == 20; }, 20s));
    EXPECT_TRUE(WaitUntil([&] { return server.Counter("KeyDataCBNew", "Ticks In") > before; }, 20s));
  }
}
