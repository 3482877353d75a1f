// The real tickora on a data root that fills up while it is fed: storing
// fails, is counted, logged once and raised as an alarm; the day's tick file
// keeps whole records only; nothing stored before is lost; records fed after
// space returns are stored and served again, and the server stays up.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "StreamTicks.h"
#include "net/ClientLink.h"
#include "store/Tick2Record.h"
#include "store/TickTesting.h"
#include "support/Clock.h"
#include "testing/Process.h"
#include "testing/ServerProcess.h"
#include "testing/TempDir.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A small tmpfs on a folder, unmounted however the test ends.
class SmallDisk {
 public:
  SmallDisk(const fs::path& at, const char* size) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }
  const std::string& Error() const { return error_; }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string error_;
};

// Writes a file until the disk refuses more.
void Fill(const fs::path& file) {
  std::ofstream out(file, std::ios::binary);
  const std::string block(4096, 'x');
  while (out.write(block.data(), block.size()) && out.flush()) {
  }
}

void Push(int port, int32_t first, int32_t n) {
  TClientLink feeder;
  ASSERT_TRUE(feeder.Connect("127.0.0.1", port));
  TickStream all;
  for (int32_t i = 0; i < n; ++i)
    AppendTick(all, MakeTrade('N', first + i, DateTimeToTickTime(Now()) - 100, 100.0f + static_cast<float>(i), 1000));
  ASSERT_TRUE(feeder.Send("scast.ticks.disk.", 0, all));
  std::this_thread::sleep_for(200ms);
}

bool HealthSays(TickoraProcess& server, const std::string& text) {
  return HttpRequest(server.Console(), "GET", "/health").body.find(text) != std::string::npos;
}

fs::path TickFile(const fs::path& root) {
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.path().extension() == ".t2") return e.path();
  return {};
}

TEST(FullDisk, TheTickFileKeepsWholeRecordsAndTakesRecordsAgainOnceSpaceReturns) {
  TempDir dir;
  SmallDisk disk(dir / "var", "4m");
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.Error();
  TickoraProcess server(dir / "var", {"--port", "0"});
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  Push(server.Port(), 1, 100);
  ASSERT_TRUE(WaitUntil([&] { return !TickFile(dir / "var").empty(); }, 20s));
  const fs::path ticks = TickFile(dir / "var");
  Fill(fs::path(dir / "var") / "filler");
  Push(server.Port(), 1000, 2000);
  // The data log, on the same disk, refuses them first.
  ASSERT_TRUE(WaitUntil([&] { return server.Counter("KeyDataCBNew", "StoreErrors") > 0; }, 20s))
      << server.Component("Tick2Builder").dump() << server.Component("KeyDataCBNew").dump();
  EXPECT_EQ(fs::file_size(ticks) % tick2::kSize, 0u);
  // One alarm line for the whole run of refused records, and the health check says why.
  EXPECT_TRUE(WaitUntil([&] { return HealthSays(server, "the data log refuses records"); }, 10s));
  EXPECT_EQ(server.LinesWith("KeyDataCBNew", "Log", "ALARM: storing failed"), 1u);
  fs::remove(fs::path(dir / "var") / "filler");
  Push(server.Port(), 5000, 100);
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string bytes = ReadFileText(ticks);
        const size_t n = TickCount(bytes.size());
        return n > 0 && TickAt(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), n - 1).ScripNo() == 5099;
      },
      20s));
  EXPECT_EQ(fs::file_size(ticks) % tick2::kSize, 0u);
  EXPECT_EQ(server.LinesWith("KeyDataCBNew", "Log", "Storing works again"), 1u);
  EXPECT_FALSE(HealthSays(server, "the data log refuses records"));

  // A subscriber from 0 gets what was stored before the disk filled and what came after.
  TClientLink fresh;
  ASSERT_TRUE(fresh.Connect("127.0.0.1", server.Port()));
  ASSERT_TRUE(fresh.Send("protocol.subscribe.add.", 0, "bcast.ticks."));
  std::set<int32_t> scrips;
  ReceiveTicks(
      fresh, 30s, [&] { return scrips.count(5099) == 1; }, [&](const Tick2& t) { scrips.insert(t.ScripNo()); });
  for (int32_t s : {1, 50, 100, 5000, 5099}) EXPECT_EQ(scrips.count(s), 1u) << "scrip " << s;
  EXPECT_TRUE(server.Process().Running());
}

}  // namespace
