// What the operator is told by the real tickora process: feed silence inside
// market hours, the one health signal, a start that cannot take its client
// port, guarded fan-out stops, clients that stop draining, and the service
// manager's ready and watchdog messages.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "PushedTrades.h"
#include "net/ClientLink.h"
#include "testing/Process.h"
#include "testing/ServerProcess.h"
#include "testing/TempDir.h"
#include "testing/Udp.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The row of a feed in the silence watch: market hours, days, threshold, state, silent for, alarms.
std::vector<std::string> WatchRow(TickoraProcess& server, const std::string& feed) {
  // Looks through every table of the FeedWatch component for the first row whose first cell is the
  // feed's name and returns that row as strings, or an empty row when nothing matches.
  const json c = server.Component("FeedWatch");
  // Before the watch component is published, Component returns something other than an object, and
  // the scan is skipped rather than indexing into it.
  if (c.is_object())
    for (const auto& t : c["tables"])
      for (const auto& row : t["rows"])
        if (row[0] == feed) return row.get<std::vector<std::string>>();
  return {};
}

std::string WatchState(TickoraProcess& server, const std::string& feed) {
  // Column 0 holds the feed name, so the state is column 4; an empty string means the row is
  // missing or short, which the start-up wait below relies on.
  const auto row = WatchRow(server, feed);
  return row.size() > 4 ? row[4] : "";
}

HttpReply Health(TickoraProcess& server) { return HttpRequest(server.Console(), "GET", "/health"); }

// Counts only an unhealthy reply, 503, that names the text; a 200 body that happens to contain the
// text does not count.
bool HealthSays(TickoraProcess& server, const std::string& text) {
  const HttpReply r = Health(server);
  return r.status == 503 && r.body.find(text) != std::string::npos;
}

}  // namespace

// The rehearsal clock puts the server inside or outside the cash market's
// session; only inside does a quiet feed raise the alarm.
TEST(FeedSilence, AlarmInsideMarketHoursOnlyAndUnopenedFeedsAreNotConfigured) {
  struct Case {
    const char* clock;
    bool inside;
  };
  // Two clock starts at the same hour one day apart: the first falls inside the cash session and
  // the second does not, as each case's flag says.
  for (const Case c : {Case{"2026-12-14 11:00:00", true}, Case{"2026-12-13 11:00:00", false}}) {
    SCOPED_TRACE(c.clock);
    TempDir root;
    const int feed_port = OpenFeedPort(root.Path(), "NSE Cash");
    // A two-second silence threshold keeps the run short; the three-second sleep in the outside
    // case is chosen to pass it.
    SetSetting(root.Path(), "NSE CashSilenceSeconds", "2");
    TickoraProcess server(root.Path(), {"--port", "0", "--clock-start", c.clock});
    ASSERT_NE(server.Console(), 0) << server.Process().Output();
    // The row appears once the watch has taken in the feed's settings; only NSE Cash had its port
    // opened, so NSE F&O stays unconfigured.
    ASSERT_TRUE(WaitUntil([&] { return !WatchState(server, "NSE Cash").empty(); }, 20s)) << server.Process().Output();
    EXPECT_EQ(WatchState(server, "NSE F&O"), "not configured");

    // A feed that was heard and then stops.
    UdpSender sender;
    // Three 64-byte datagrams of filler, 300 ms apart: their content does not matter, only that
    // the connection counts them as received blocks before the feed goes quiet.
    for (int i = 0; i < 3; ++i) {
      sender.SendTo("127.0.0.1", feed_port, std::string(64, 'x'));
      std::this_thread::sleep_for(300ms);
    }
    ASSERT_TRUE(WaitUntil([&] { return server.Counter("NSE Cash", "ReceivedBlocks") >= 1; }, 10s));
    if (c.inside) {
      EXPECT_TRUE(WaitUntil([&] { return WatchState(server, "NSE Cash") == "ALARM"; }, 20s))
          << testing::PrintToString(WatchRow(server, "NSE Cash"));
      EXPECT_TRUE(WaitUntil([&] { return HealthSays(server, "feed NSE Cash silent"); }, 10s)) << Health(server).body;
      // The gauge reads 1 while silent, and the alarm counter reads exactly 1 because one silence
      // raises one alarm.
      const std::string metrics = HttpRequest(server.Console(), "GET", "/metrics").body;
      EXPECT_NE(metrics.find("tickora_feed_silent{feed=\"NSE Cash\"} 1"), std::string::npos);
      EXPECT_NE(metrics.find("tickora_feed_silence_alarms_total{feed=\"NSE Cash\"} 1"), std::string::npos);
      bool logged = false;
      for (const auto& line : server.Lines("FeedWatch", "Log")) logged |= line.find("NSE Cash: no data for") != std::string::npos;
      EXPECT_TRUE(logged);
      // Data again ends it.
      sender.SendTo("127.0.0.1", feed_port, std::string(64, 'x'));
      EXPECT_TRUE(WaitUntil([&] { return WatchState(server, "NSE Cash") == "ok"; }, 10s));
    } else {
      EXPECT_TRUE(WaitUntil([&] { return WatchState(server, "NSE Cash") == "outside market hours"; }, 10s));
      // Waiting past the threshold proves that outside the session the state does not turn to
      // ALARM and health never mentions the feed.
      std::this_thread::sleep_for(3s);  // past the threshold
      EXPECT_EQ(WatchState(server, "NSE Cash"), "outside market hours");
      EXPECT_EQ(Health(server).body.find("NSE Cash"), std::string::npos) << Health(server).body;
    }
  }
}

TEST(LoudStart, ASecondServerOnATakenClientPortExitsNonZeroSayingWhyOnStderr) {
  TempDir first_root;
  TickoraProcess first(first_root.Path(), {"--port", "0"});
  ASSERT_NE(first.Port(), 0) << first.Process().Output();

  TempDir second_root;
  // Runs through a shell with exec, so the child is the server itself and its stderr goes to a
  // file; the second server asks for the port the first already holds.
  const std::string command = "exec '" + ProgramPath("tickora") + "' --root '" + second_root.Path() +
                              "/var' --console 127.0.0.1:0 --port " + std::to_string(first.Port()) + " 2>'" +
                              second_root.Path() + "/stderr.log'";
  ChildProcess second("/bin/sh", {"-c", command}, second_root / "out.log");
  // Wait yields no value if the process is still running after 30 s, which would mean it carried
  // on without its client port.
  const auto status = second.Wait(30s);
  ASSERT_TRUE(status.has_value()) << "the second server runs on without its client port";
  EXPECT_NE(*status, 0);
  const std::string stderr_text = ReadFileText(second_root / "stderr.log");
  EXPECT_NE(stderr_text.find("cannot listen on port " + std::to_string(first.Port())), std::string::npos)
      << stderr_text;
  EXPECT_NE(stderr_text.find("in use"), std::string::npos) << stderr_text;
  EXPECT_TRUE(first.Process().Running());
}

// "Stop Timer" asks first, and while the fan-out is stopped the health says so.
TEST(GuardedActions, StoppedFanOutAndClientServerShowInHealthUntilStartedAgain) {
  TempDir root;
  TickoraProcess server(root.Path(), {"--port", "0"});
  ASSERT_NE(server.Console(), 0) << server.Process().Output();
  ASSERT_TRUE(WaitUntil([&] { return Health(server).status == 200; }, 20s)) << Health(server).body;
  const uint16_t console = server.Console();
  // Posts a component command with either a confirmed body or an empty object; an unconfirmed
  // guarded command answers 409 with a confirm prompt.
  auto command = [&](const std::string& component, const std::string& name, bool confirmed) {
    return HttpRequest(console, "POST", "/api/components/" + component + "/commands/" + name,
                       confirmed ? R"({"confirmed":true})" : "{}");
  };
  // None of the three runs without confirmation, shown by health still reading 200 afterwards.
  for (const char* name : {"Exit", "Restart", "Stop%20Timer"}) {
    const HttpReply asked = command("Main", name, false);
    EXPECT_EQ(asked.status, 409) << name;
    EXPECT_NE(json::parse(asked.body, nullptr, false).value("confirm", ""), "") << name;
  }
  EXPECT_EQ(command("TCP%20Server", "Stop", false).status, 409);
  EXPECT_EQ(Health(server).status, 200);

  ASSERT_EQ(command("Main", "Stop%20Timer", true).status, 200);
  EXPECT_TRUE(HealthSays(server, "Stop Timer")) << Health(server).body;
  EXPECT_EQ(server.Field("Main", "Fan-out timer"), "stopped");
  // A second confirmed Stop Timer starts the fan-out timer again, which clears the health
  // complaint.
  ASSERT_EQ(command("Main", "Stop%20Timer", true).status, 200);
  EXPECT_EQ(Health(server).status, 200) << Health(server).body;

  ASSERT_EQ(command("TCP%20Server", "Stop", true).status, 200);
  EXPECT_TRUE(HealthSays(server, "not listening")) << Health(server).body;
  // Starting the server again needs no confirmation: the unconfirmed request is accepted with 200.
  ASSERT_EQ(command("TCP%20Server", "Start%20Server", false).status, 200);
  EXPECT_EQ(Health(server).status, 200) << Health(server).body;
}

// A subscriber stopped by SIGSTOP stops draining its socket; it is flagged
// within seconds and counted, and cleared once it reads again.
TEST(SlowConsumers, AStoppedClientIsFlaggedAndCounted) {
  TempDir root;
  TickoraProcess server(root.Path(), {"--port", "0"});
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  ChildProcess client(ProgramPath("tickora-client"),
                      {"--port", std::to_string(server.Port()), "--timeout", "0", "subscribe", "--from", "0"},
                      root / "client.log");
  // The subscriber counts as connected once either user counter is nonzero or the TCP Server log
  // has a line.
  ASSERT_TRUE(WaitUntil([&] { return server.Counter("Main", "BUsers") + server.Counter("Main", "CUsers") >= 1 ||
                                     !server.Lines("TCP Server", "Log").empty(); }, 10s));
  std::this_thread::sleep_for(500ms);
  client.Signal(SIGSTOP);
  TClientLink feeder;
  ASSERT_TRUE(feeder.Connect("127.0.0.1", server.Port(), nullptr, 0));
  int32_t next = 1;
  // Pushed until the stopped reader's socket is full, then its queue stands still.
  const bool flagged = WaitUntil([&] {
    PushTrades(feeder, next, next + 4999);
    next += 5000;
    return server.Counter("Main", "SlowClients") >= 1;
  }, 120s);
  // The client is resumed before the assertion, so a failure does not leave a stopped process
  // behind.
  client.Signal(SIGCONT);
  ASSERT_TRUE(flagged) << server.Process().Output();
  EXPECT_GE(server.Counter("Main", "SlowClientEvents"), 1);
  const std::string metrics = HttpRequest(server.Console(), "GET", "/metrics").body;
  // Exactly one slow-client event: the client was flagged once, not once per round.
  EXPECT_NE(metrics.find("tickora_slow_client_events_total 1"), std::string::npos) << metrics;
  EXPECT_TRUE(WaitUntil([&] { return server.Counter("Main", "SlowClients") == 0; }, 60s));
}

// With NOTIFY_SOCKET set the server says READY=1 once its client port is up
// and then pings the watchdog from its loop.
TEST(ServiceManager, ReadyAfterListenersThenWatchdogPings) {
  TempDir root;
  const std::string path = root / "notify.sock";
  // A datagram socket bound at a temporary path receives what the server sends to the path named
  // in NOTIFY_SOCKET.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed address keeps the path NUL-terminated only if it is shorter than sun_path.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // With a 20 s receive timeout, recv returns n <= 0 if messages stop coming, which ends the loop
  // early.
  timeval wait{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  ::setenv("WATCHDOG_USEC", "400000", 1);
  TickoraProcess server(root.Path(), {"--port", "0"});
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  std::vector<std::string> messages;
  // Expects READY=1 naming the client port first, then two WATCHDOG=1 pings.
  for (int i = 0; i < 3; ++i) {
    char buffer[512];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    messages.emplace_back(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].rfind("READY=1\n", 0), 0u) << messages[0];
  EXPECT_NE(messages[0].find("port " + std::to_string(server.Port())), std::string::npos) << messages[0];
  EXPECT_EQ(messages[1], "WATCHDOG=1");
  EXPECT_EQ(messages[2], "WATCHDOG=1");
}

TEST(ServiceManager, TheUnitPassesSystemdVerify) {
  // The check runs only where systemd-analyze is installed.
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "systemd-analyze is not installed here: the unit was not verified";
  TempDir dir;
  // Verify wants the program it starts to exist; the rest of the unit is checked as shipped.
  std::string unit = ReadFileText(std::string(TICKORA_SOURCE_DIR) + "/deploy/tickora.service");
  // Points the unit at the built program so verify finds the executable it starts.
  unit = std::regex_replace(unit, std::regex("/usr/local/bin/tickora"), ProgramPath("tickora"));
  EXPECT_NE(unit.find("Type=notify"), std::string::npos);
  EXPECT_NE(unit.find("WatchdogSec="), std::string::npos);
  WriteFileText(dir / "tickora.service", unit);
  ChildProcess verify("/bin/sh", {"-c", "systemd-analyze verify '" + dir.Path() + "/tickora.service'"}, dir / "verify.log");
  const auto status = verify.Wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << verify.Output();
  // verify prints its warnings, so empty output means the unit passed with no warnings.
  EXPECT_EQ(verify.Output(), "");
}
