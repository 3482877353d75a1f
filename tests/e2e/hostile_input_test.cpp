// The real tickora process against hostile input: a damaged sequence mark,
// a console asked to delete the day's files, connections that never speak,
// and select lists far beyond what a collection holds.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "PushedTrades.h"
#include "net/ClientLink.h"
#include "testing/Process.h"
#include "testing/ServerProcess.h"
#include "testing/TempDir.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::unique_ptr<TClientLink> Connect(const TickoraProcess& server) {
  auto link = std::make_unique<TClientLink>();
  EXPECT_TRUE(link->Connect("127.0.0.1", server.Port()));
  return link;
}

// The day log's only file below the root that ends so; empty when none or several.
std::string DayLogFile(const std::string& root, const std::string& end) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && name.rfind("W5RTData", 0) == 0 && e.path().extension() == end)
      found.push_back(e.path().string());
  }
  return found.size() == 1 ? found.front() : std::string();
}

bool AnyLineHas(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& line : lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// Stream records received until `want` arrived or the stream stays quiet; the
// sequence number of each frame's last record.
std::vector<SeqNo> FrameSeqs(TClientLink& link, size_t want, size_t* records) {
  std::vector<SeqNo> seqs;
  TReceivedMsg m;
  *records = 0;
  while (*records < want && link.Receive(m, 5s)) {
    if (!NameMatches(m.name, "bcast.ticks.")) continue;
    seqs.push_back(m.seq_no);
    *records += TickCount(m.data.size());
  }
  return seqs;
}

long ResidentKB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

// A mark no day reaches (left by a garbled disk) must not push the counter
// to its limit, where every later number would wrap and clients go silent.
TEST(HostileInput, ASequenceMarkNearTheCounterLimitIsDamageAndNumberingStaysSane) {
  TempDir root;
  TickoraProcess server(root.Path(), {"--port", "0"});
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  server.Kill();
  const std::string mark = DayLogFile(root.Path(), ".seq");
  ASSERT_FALSE(mark.empty()) << "no sequence mark beside the day log";
  WriteFileText(mark, "2147480000\n");

  server.Start();
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  EXPECT_TRUE(AnyLineHas(server.Lines("KeyDataCBNew", "Log"), "Sequence mark 2147480000 is beyond what a day reaches"));
  auto subscriber = Connect(server);
  ASSERT_TRUE(subscriber->Send("protocol.subscribe.add.", 0, "bcast.ticks."));
  std::this_thread::sleep_for(300ms);
  auto feeder = Connect(server);
  PushTrades(*feeder, 1, 3000);
  size_t records = 0;
  const std::vector<SeqNo> seqs = FrameSeqs(*subscriber, 3000, &records);
  EXPECT_EQ(records, 3000u);
  ASSERT_FALSE(seqs.empty());
  for (size_t i = 0; i < seqs.size(); ++i) {
    EXPECT_GT(seqs[i], 0);
    EXPECT_LT(seqs[i], 2'000'000'000);
    if (i > 0) {
      EXPECT_GT(seqs[i], seqs[i - 1]);
    }
  }
  // The mark on disk is sound again: a restart does not bring the damage back.
  const double kept = server.Counter("KeyDataCBNew", "SeqMark");
  EXPECT_GE(kept, seqs.back());
  EXPECT_LT(kept, 2'000'000'000);
}

// An operator (or a script through the console) pointing a dump's file at
// the day's table or the settings store and pressing Reset deletes nothing.
TEST(HostileInput, ConsoleDumpResetNeverDeletesTheDayLogOrSettings) {
  TempDir root;
  TickoraProcess server(root.Path(), {"--port", "0"});
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  auto feeder = Connect(server);
  PushTrades(*feeder, 1, 100);
  const std::string day_log = DayLogFile(root.Path(), ".dbf");
  ASSERT_FALSE(day_log.empty());
  const std::string settings = root / "settings.sqlite";
  ASSERT_TRUE(fs::exists(settings));
  // The day log as the server names it: the folders below the root.
  std::string day_log_name = day_log.substr(root.Path().size());
  for (char& ch : day_log_name)
    if (ch == '/') ch = '\\';
  const std::string seq_name = day_log_name.substr(0, day_log_name.size() - 4) + ".seq";

  struct Dump {
    const char* component;
    const char* prefix;  // URL-encoded
  };
  const Dump dumps[] = {{"Tick2Builder", "T2%20"}, {"TCP%20Server", "Statistics%20"}};
  for (const Dump& d : dumps)
    for (const std::string& target : {day_log_name, std::string("\\settings.sqlite"), seq_name,
                                      std::string("\\zelvane\\..\\settings.sqlite")}) {
      const std::string base = std::string("/api/components/") + d.component;
      const nlohmann::json body = {{"value", target}};
      const HttpReply set = HttpRequest(server.Console(), "POST", base + "/fields/" + d.prefix + "File", body.dump());
      EXPECT_EQ(set.status, 422) << d.component << " " << target << ": " << set.body;
      const HttpReply reset =
          HttpRequest(server.Console(), "POST", base + "/commands/" + d.prefix + "Reset", R"({"confirmed":true})");
      EXPECT_EQ(reset.status, 200) << reset.body;
      EXPECT_TRUE(fs::exists(day_log)) << d.component << " " << target;
      EXPECT_TRUE(fs::exists(settings)) << d.component << " " << target;
      EXPECT_TRUE(fs::exists(day_log.substr(0, day_log.size() - 4) + ".seq")) << d.component << " " << target;
    }
  // The server still stores and answers after all of it.
  auto subscriber = Connect(server);
  ASSERT_TRUE(subscriber->Send("protocol.subscribe.add.", 0, "bcast.ticks."));
  size_t records = 0;
  FrameSeqs(*subscriber, 100, &records);
  EXPECT_EQ(records, 100u);
}

// Connections that never send a byte must not hold client places for ever.
TEST(HostileInput, AClientConnectionSilentPastItsFirstFrameTimeIsClosedAndCounted) {
  TempDir root;
  SetSetting(root.Path(), "TickoraCFirstFrameSeconds", "1");
  TickoraProcess server(root.Path(), {"--port", "0"});
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  auto subscriber = Connect(server);
  ASSERT_TRUE(subscriber->Send("protocol.subscribe.add.", 0, "bcast.ticks."));

  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(server.Port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    silent.push_back(fd);
  }
  for (const int fd : silent) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 20000);
    EXPECT_EQ(ready, 1) << "a silent connection stayed open";
    char byte;
    if (ready == 1) {
      EXPECT_LE(::recv(fd, &byte, 1, 0), 0);
    }
    ::close(fd);
  }
  EXPECT_TRUE(WaitUntil([&] { return server.Counter("TCP Server", "Idle Closed") == 3; }, 10s))
      << server.Counter("TCP Server", "Idle Closed");

  // The subscriber spoke first and stays served.
  std::this_thread::sleep_for(1500ms);
  auto feeder = Connect(server);
  PushTrades(*feeder, 1, 500);
  size_t records = 0;
  FrameSeqs(*subscriber, 500, &records);
  EXPECT_EQ(records, 500u);
  EXPECT_EQ(server.Counter("TCP Server", "Idle Closed"), 3);
}

// Ten select lists of 2 M scrips each are refused whole: the server's
// memory does not grow with them.
TEST(HostileInput, HugeSelectListsAreRefusedAndLeaveTheServerMemoryBounded) {
  TempDir root;
  TickoraProcess server(root.Path(), {"--port", "0"});
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  ASSERT_EQ(server.SetSwitch("Messages", "Show%20In", true), 200);
  auto feeder = Connect(server);
  PushTrades(*feeder, 1, 1000);
  auto selector = Connect(server);
  // Each list names scrips no other list does: a set that kept them would grow.
  auto list = [](uint32_t first) {
    Bytes body;
    body.reserve(2'000'000 * 4);
    for (uint32_t s = first; s < first + 2'000'000; ++s)
      for (int b = 0; b < 4; ++b) body.push_back(static_cast<uint8_t>(s >> (8 * b)));
    return body;
  };
  // Each refusal is noted with the request's own number (the view keeps
  // only the latest lines, so each is awaited in turn).
  auto refused = [&](int seq) {
    return WaitUntil(
        [&] {
          return AnyLineHas(server.Lines("Messages", "Message flow"),
                            "tickora.select.list. " + std::to_string(seq) + " Refused: more than 65535 scrips");
        },
        30s);
  };
  const long before = ResidentKB(server.Process().Pid());
  ASSERT_GT(before, 0);
  for (int i = 1; i <= 10; ++i) {
    ASSERT_TRUE(selector->Send("tickora.select.list.", i, list(1 + static_cast<uint32_t>(i - 1) * 2'000'000)));
    EXPECT_TRUE(refused(i)) << "select list " << i;
  }
  const long after = ResidentKB(server.Process().Pid());
  RecordProperty("VmRSSGrowthKB", std::to_string(after - before));
  EXPECT_LT(after - before, 100 * 1024) << "VmRSS " << before << " kB -> " << after << " kB";
  EXPECT_EQ(server.Counter("KeyDataMem", "BOCount"), 0);
  TReceivedMsg m;
  EXPECT_FALSE(selector->Receive(m, 500ms)) << m.name;
}
