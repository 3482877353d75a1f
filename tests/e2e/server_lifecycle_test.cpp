// The real tickora process: start, console answers, Restart, Exit, SIGTERM,
// day roll-over.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <filesystem>
#include <regex>
#include <thread>

#include "net/ClientLink.h"
#include "store/Tick2Record.h"
#include "support/DateTime.h"
#include "ticks/TickStructureConversions.h"
#include "testing/Process.h"
#include "testing/TempDir.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Owns a temporary root and one tickora child process that uses root/var as its data root. The
// console and client ports are both 0, so the OS picks them, and any extra arguments are appended.
// Members are destroyed in reverse order, so process_ goes before root_ and the directory outlives
// the process; swapping the two declarations would delete the root while the process object still
// exists.
class Server {
 public:
  explicit Server(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--root", root_ / "var", "--console", "127.0.0.1:0", "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The arguments are fixed here, so a restarted process reuses them, including the console
    // address.
    process_ = std::make_unique<ChildProcess>(ProgramPath("tickora"), args, root_ / "out.log");
  }

  ChildProcess& Process() { return *process_; }
  std::string RootText() const { return root_ / "var"; }

  // The console port of the n-th start of the process (restarts print again).
  uint16_t ConsolePort(int start = 1) {
    // The start argument picks the n-th matching line, because each restart prints the console
    // line again; ConsolePort(2) reads the port after the first restart. The method returns 0 if
    // no line appears within 20s or nothing matches, and callers assert that the port is nonzero.
    const auto line = process_->WaitForLine("console: http://127.0.0.1:", 20s, start);
    if (!line) return 0;
    std::smatch m;
    std::regex re(":(\\d+)/");
    if (!std::regex_search(*line, m, re)) return 0;
    return static_cast<uint16_t>(std::stoi(m[1]));
  }

  json Components(uint16_t port) {
    const HttpReply r = HttpRequest(port, "GET", "/api/components");
    // A non-200 reply gives a null json. A body that does not parse gives a discarded value
    // instead of an exception. Instance's is_object check rejects both, so a console that is not
    // ready yet reads as empty.
    if (r.status != 200) return json();
    return json::parse(r.body, nullptr, false);
  }

  // The Instance field of the Main component is empty until the console answers. The tests treat a
  // changed value as proof that a new process took over.
  std::string Instance(uint16_t port) {
    const json list = Components(port);
    if (!list.is_object()) return {};
    for (const auto& c : list["components"])
      if (c["name"] == "Main")
        for (const auto& f : c["fields"])
          if (f["name"] == "Instance") return f["value"];
    return {};
  }

  HttpReply Command(uint16_t port, const std::string& command) {
    // Each command is posted with confirmed set to true.
    return HttpRequest(port, "POST", "/api/components/Main/commands/" + command, R"({"confirmed":true})");
  }

 private:
  TempDir root_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace

TEST(ServerLifecycle, ConsoleListsTheMainComponentAndRestartLeavesOneServer) {
  Server server;
  const uint16_t port = server.ConsolePort();
  ASSERT_NE(port, 0) << server.Process().Output();
  ASSERT_TRUE(WaitUntil([&] { return !server.Instance(port).empty(); }, 10s)) << server.Process().Output();
  const json list = server.Components(port);
  EXPECT_EQ(list["main"], "Main");
  const std::string first = server.Instance(port);
  // A feed switch set by the operator is kept in the settings across the restart.
  EXPECT_EQ(HttpRequest(port, "POST", "/api/components/Main/switches/Send%205%20Bid%2FOffers%20%3F", R"({"value":true})").status,
            200);

  // The first start's client port line is kept so that the line after the restart can be compared
  // with it.
  const auto clients_before = server.Process().WaitForLine("clients: port", 10s);
  ASSERT_TRUE(clients_before) << server.Process().Output();
  EXPECT_EQ(server.Command(port, "Restart").status, 200);
  // The same arguments again, so the same console port answers after the restart.
  ASSERT_EQ(server.ConsolePort(2), port) << server.Process().Output();
  std::string second;
  // Waiting for a non-empty instance that differs from the first shows that a new process answers
  // on the same console port.
  ASSERT_TRUE(WaitUntil([&] { second = server.Instance(port); return !second.empty() && second != first; }, 20s))
      << server.Process().Output();
  EXPECT_TRUE(server.Process().Running());
  // Exactly one process mentions this root, so the restart replaced the server rather than adding
  // a second one.
  EXPECT_EQ(CountProcessesWith(server.RootText()), 1);
  EXPECT_EQ(server.Process().WaitForLine("clients: port", 10s, 2), clients_before);
  bool five_levels = false;
  const json after = server.Components(port);
  for (const auto& c : after["components"])
    if (c["name"] == "Main")
      for (const auto& sw : c["switches"])
        if (sw["name"] == "Send 5 Bid/Offers ?") five_levels = sw["value"];
  EXPECT_TRUE(five_levels);

  EXPECT_EQ(server.Command(port, "Exit").status, 200);
  EXPECT_EQ(server.Process().Wait(20s), std::optional<int>(0)) << server.Process().Output();
  EXPECT_EQ(CountProcessesWith(server.RootText()), 0);
}

TEST(ServerLifecycle, SigtermShutsDownInOrderWithNoSuccessor) {
  Server server;
  const uint16_t port = server.ConsolePort();
  ASSERT_NE(port, 0) << server.Process().Output();
  ASSERT_TRUE(WaitUntil([&] { return !server.Instance(port).empty(); }, 10s));
  // SIGTERM must lead to exit code 0, no process left for this root and "stopped" in the output.
  server.Process().Signal(SIGTERM);
  EXPECT_EQ(server.Process().Wait(20s), std::optional<int>(0)) << server.Process().Output();
  EXPECT_EQ(CountProcessesWith(server.RootText()), 0);
  EXPECT_NE(server.Process().Output().find("stopped"), std::string::npos);
}

TEST(ServerLifecycle, TheFirstCheckAfterMidnightRestartsSameDayChecksDoNot) {
  // The start time is taken before either server starts, so the sleep until started + 12s covers
  // at least two of the noon server's 5-second checks.
  const auto started = std::chrono::steady_clock::now();
  // At 23:59:58 the clock passes midnight two seconds in, before the first check at five seconds.
  Server late({"--clock-start", "2026-03-05 23:59:58"});
  Server noon({"--clock-start", "2026-03-05 12:00:00"});
  const uint16_t late_port = late.ConsolePort();
  const uint16_t noon_port = noon.ConsolePort();
  ASSERT_NE(late_port, 0) << late.Process().Output();
  ASSERT_NE(noon_port, 0) << noon.Process().Output();
  ASSERT_TRUE(WaitUntil([&] { return !late.Instance(late_port).empty() && !noon.Instance(noon_port).empty(); }, 10s));
  const std::string noon_instance = noon.Instance(noon_port);

  // The check runs every 5 seconds: the late server crosses midnight before its first one.
  EXPECT_TRUE(late.Process().WaitForLine("restarting", 20s)) << late.Process().Output();
  EXPECT_EQ(late.ConsolePort(2), late_port);
  // Two checks of the same day leave the noon server as it was.
  std::this_thread::sleep_until(started + 12s);
  EXPECT_EQ(noon.Instance(noon_port), noon_instance);
  EXPECT_EQ(noon.Process().Output().find("restarting"), std::string::npos);
}

// A rehearsal that crosses midnight restarts once, into the new day: the
// new process runs on from the rehearsal's time, makes the new day's table,
// folder and tick file, and numbers from the new day's start.
TEST(ServerLifecycle, ARehearsalRestartGoesOnIntoTheNewDay) {
  Server server({"--clock-start", "2026-03-05 23:59:57"});
  ASSERT_NE(server.ConsolePort(), 0) << server.Process().Output();
  ASSERT_TRUE(server.Process().WaitForLine("restarting", 20s)) << server.Process().Output();
  const auto port_line = server.Process().WaitForLine("clients: port ", 20s, 2);
  ASSERT_TRUE(port_line) << server.Process().Output();
  // The port is read from the second start's client line, after "port ".
  const int port = std::stoi(port_line->substr(port_line->find("port ") + 5));

  TClientLink client;
  ASSERT_TRUE(client.Connect("127.0.0.1", port));
  ASSERT_TRUE(client.Send("protocol.subscribe.add.", 0, "bcast.ticks."));
  // This gives the subscription time to register before the tick is sent, so its broadcast is not
  // missed.
  std::this_thread::sleep_for(300ms);
  // The tick is stamped one second after the new day's midnight, and the broadcast's seq_no must
  // be above midnight.
  const int32_t midnight = DateTimeToTickTime(EncodeDateTime(2026, 3, 6, 0, 0, 0));
  Tick2 t;
  InitTick2(t, 'N');
  t.SetTickTime(midnight + 1);
  t.SetScripNo(77);
  t.Kind = 'T';
  t.SetF32(tick2::kTradePrice, 12.5f);
  t.SetI32(tick2::kTradeQty, 10);
  t.SetU32(tick2::kTradeVolume, 10);
  t.SetU8(tick2::kTradeFlag, 'T');
  TickStream one;
  AppendTick(one, t);
  ASSERT_TRUE(client.Send("scast.ticks.test.1", 1, one));
  TReceivedMsg m;
  bool got = false;
  while (!got && client.Receive(m, 10s)) got = NameMatches(m.name, "bcast.ticks.r.");
  ASSERT_TRUE(got) << server.Process().Output();
  EXPECT_GT(m.seq_no, midnight) << "numbered from the new day's start";

  namespace fs = std::filesystem;
  auto exists = [&](const std::string& name) {
    for (const auto& e : fs::recursive_directory_iterator(server.RootText())) {
      std::string found = e.path().filename().string();
      // File names are lowercased, so the checks against the lowercase names below ignore case.
      std::transform(found.begin(), found.end(), found.begin(), ::tolower);
      if (found == name) return true;
    }
    return false;
  };
  EXPECT_TRUE(WaitUntil([&] { return exists("w5rtdata260306.dbf"); }, 10s));
  EXPECT_TRUE(exists("260306")) << "the day's folder";
  EXPECT_TRUE(WaitUntil([&] { return exists("20260306.t2"); }, 10s));
  // The new day's checks see the same day: no second restart.
  std::this_thread::sleep_for(7s);
  const std::string out = server.Process().Output();
  size_t restarts = 0;
  // Occurrences of "restarting" are counted, and ++at moves past each match; after 7 more seconds
  // of same-day checks only the one midnight restart may appear.
  for (size_t at = 0; (at = out.find("restarting", at)) != std::string::npos; ++at) ++restarts;
  EXPECT_EQ(restarts, 1u) << out;
}

TEST(ServerLifecycle, BadStartsAreRefusedWithTheReason) {
  TempDir tmp;
  WriteFileText(tmp / "file", "x");
  struct Case { std::vector<std::string> args; std::string says; };
  // Each bad start must exit with code 2 and print its reason. The cases are a root below a
  // regular file, a console on all interfaces (the output names a token), an unknown role and a
  // bad --exchanges value.
  const Case cases[] = {
      {{"--root", tmp / "file/below", "--console", "off"}, "data root"},
      {{"--root", tmp / "r1", "--console", "0.0.0.0:0"}, "token"},
      {{"--root", tmp / "r2", "--role", "hub"}, "unknown role"},
      {{"--root", tmp / "r3", "--exchanges", "NZ"}, "--exchanges"},
  };
  for (const auto& c : cases) {
    ChildProcess p(ProgramPath("tickora"), c.args, tmp / "bad.log");
    EXPECT_EQ(p.Wait(10s), std::optional<int>(2)) << c.says;
    EXPECT_NE(p.Output().find(c.says), std::string::npos) << p.Output();
  }
  // A settings file that is not a database: refused, and left as it was.
  const std::string junk(2048, 'J');
  std::filesystem::create_directories(tmp / "r4");
  WriteFileText(tmp / "r4/settings.sqlite", junk);
  ChildProcess p(ProgramPath("tickora"), {"--root", tmp / "r4", "--console", "off"}, tmp / "bad4.log");
  EXPECT_EQ(p.Wait(10s), std::optional<int>(2));
  EXPECT_NE(p.Output().find("settings.sqlite"), std::string::npos) << p.Output();
  EXPECT_EQ(ReadFileText(tmp / "r4/settings.sqlite"), junk);
}
