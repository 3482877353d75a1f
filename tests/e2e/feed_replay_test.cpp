// The server replays a recorded feed given on its command line, and its
// console refuses a replay file outside the data root.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "support/FrameDumpFile.h"
#include "testing/ServerProcess.h"
#include "testing/TempDir.h"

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
  TickoraProcess server(root.Path(), {"--port", "0", "--replay", "zelvane/rawdata/day.raw", "--replay-kind", "nfo"});
  ASSERT_TRUE(WaitUntil([&] { return server.Counter("FileReader", "Blocks") == 200; }, 20s))
      << server.Process().Output();
  EXPECT_TRUE(WaitUntil([&] { return server.Field("FileReader", "Source") == "NFO"; }, 5s));
  EXPECT_EQ(server.Counter("FileReader", "RejectBytes"), 0);
}

TEST(FeedReplay, AFileOutsideTheDataRootIsRefusedAndTheServerRunsOn) {
  TempDir root;
  WriteFileText(root / "../replay_outside.raw", Recording(3));
  TickoraProcess server(root.Path(), {"--port", "0", "--replay", "../replay_outside.raw"});
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& l : server.Lines("FileReader", "Log"))
          if (l.find("not below the data root") != std::string::npos) return true;
        return false;
      },
      20s))
      << server.Process().Output();
  EXPECT_EQ(server.Counter("FileReader", "Blocks"), 0);
  EXPECT_FALSE(server.Component("Main").is_null());  // the console still answers
  std::filesystem::remove(root / "../replay_outside.raw");
}
