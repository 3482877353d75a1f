/*
 * Exercises ConsoleServer over loopback sockets: the component API, /metrics, /health, the
 * WebSocket feed, token, Host and Origin checks, malformed requests, session caps, slow and
 * flooding clients, and shutdown. The fixture creates a MainWindow, one visible Machine and one
 * hidden Machine, then starts a server on a port the system chooses. Client helpers such as Call,
 * WsClient and RawExchange all use the same io_context, so client and server make progress on the
 * test's thread. A test may call Start again with other options to replace the running server.
 */
#include "console/ConsoleServer.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "console/ConsoleTestKit.h"
#include "console/Health.h"

using nlohmann::json;
namespace net = boost::asio;

namespace {

// The 50 ms push interval keeps tests that wait for the timer short. An empty token means requests
// need none.
ConsoleOptions Options(const std::string& address, uint16_t port, const std::string& token = "",
                       size_t max_sessions = 64) {
  ConsoleOptions o;
  o.address = address;
  o.port = port;
  o.token = token;
  o.max_sessions = max_sessions;
  o.push_interval_ms = 50;
  return o;
}

class ConsoleServerTest : public ::testing::Test {
 protected:
  // The component is hidden before the server starts. An empty string from Start means success.
  void SetUp() override {
    hidden.SetVisible(false);
    ASSERT_EQ(Start(), "");
  }

  // Port 0 lets the system pick a free port, which is read back for the client helpers.
  std::string Start(const ConsoleOptions& options = Options("127.0.0.1", 0)) {
    server = std::make_unique<ConsoleServer>(io, options);
    std::string error = server->Start();
    port = server->Port();
    return error;
  }

  HttpReply Get(const std::string& target, const Headers& headers = {}) { return Call(io, port, "GET", target, "", headers); }
  HttpReply Post(const std::string& target, const std::string& body, const Headers& headers = {}) {
    return Call(io, port, "POST", target, body, headers);
  }

  // Members are destroyed in reverse order, so server goes before the io_context it was built
  // with.
  net::io_context io;
  MainWindow main;
  Machine m{"m1", "NSE-CM", "Exchange Data"};
  Machine hidden{"h1", "BSE", "Parser"};
  std::unique_ptr<ConsoleServer> server;
  uint16_t port = 0;
};

// The pointer points into list and is valid only while list lives; it is null when no component
// has that name.
const json* FindComponent(const json& list, const std::string& name) {
  for (const json& c : list["components"])
    if (c["name"] == name) return &c;
  return nullptr;
}

}  // namespace

TEST_F(ConsoleServerTest, ListsEveryComponent) {
  m.ticks = 9;
  HttpReply reply = Get("/api/components");
  ASSERT_EQ(reply.status, 200u) << reply.error;
  EXPECT_EQ(reply.content_type, "application/json");
  json list = reply.Json();
  EXPECT_EQ(list["main"], "TFormW5TickoraMain");
  const json* c = FindComponent(list, "m1");
  ASSERT_NE(c, nullptr);
  // The tick count is m1's first counter and is reported as a number: 9 becomes 9.0.
  EXPECT_EQ((*c)["counters"][0]["value"], 9.0);
  EXPECT_EQ((*c)["switches"].size(), 2u);
  EXPECT_EQ((*c)["commands"][1]["confirm"], true);
  EXPECT_EQ((*FindComponent(list, "h1"))["visible"], false);
  // The console reports on itself like any component.
  ASSERT_NE(FindComponent(list, "Console"), nullptr);
}

TEST_F(ConsoleServerTest, SwitchFieldAndCommandActions) {
  // The switch name is percent-encoded, with '/' as %2F and '?' as %3F, so the whole name stays
  // one path segment.
  HttpReply reply = Post("/api/components/m1/switches/Send%205%20Bid%2FOffers%20%3F", R"({"value":true})");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_TRUE(m.five_levels);
  EXPECT_EQ(reply.Json()["component"]["switches"][0]["value"], true);

  reply = Post("/api/components/m1/fields/Port", R"({"value":"7020"})");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(m.port, 7020);

  // Restart needs confirmation. Without it the server answers 409 with the prompt and does not run
  // the command; with confirmed:true it runs once.
  reply = Post("/api/components/m1/commands/Restart", "");
  EXPECT_EQ(reply.status, 409u);
  EXPECT_EQ(reply.Json()["confirm"], "Do you want to restart ?");
  EXPECT_EQ(m.restarts, 0);
  reply = Post("/api/components/m1/commands/Restart", R"({"confirmed":true})");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(m.restarts, 1);
  // Reset runs without confirmation.
  EXPECT_EQ(Post("/api/components/m1/commands/Reset", "{}").status, 200u);
  EXPECT_EQ(m.resets, 1);

  EXPECT_EQ(Post("/api/components/ghost/commands/Reset", "{}").status, 404u);
  EXPECT_EQ(Post("/api/components/m1/switches/ghost", R"({"value":true})").status, 404u);
  // A malformed body is refused with 400 and a stated reason before the switch is touched.
  reply = Post("/api/components/m1/switches/Locked", "{not json");
  EXPECT_EQ(reply.status, 400u);
  EXPECT_EQ(reply.Json()["error"], "body is not valid JSON");
  // A form post from another page cannot carry JSON without asking first.
  EXPECT_EQ(Post("/api/components/m1/commands/Reset", "{}", {{"Content-Type", "text/plain"}}).status, 415u);
  // The refused text/plain post did not run Reset.
  EXPECT_EQ(m.resets, 1);
}

TEST_F(ConsoleServerTest, MetricsServeEveryCounter) {
  m.ticks = 42;
  main.last_sent = 1234567;
  HttpReply reply = Get("/metrics");
  ASSERT_EQ(reply.status, 200u);
  // An rfind at position 0 is a prefix check, so parameters after the version are allowed.
  EXPECT_EQ(reply.content_type.rfind("text/plain; version=0.0.4", 0), 0u);
  EXPECT_NE(reply.body.find("# TYPE tickora_component_ticks_in gauge\n"), std::string::npos) << reply.body;
  // The console's own request count only grows: a counter; its open sessions are a level.
  EXPECT_NE(reply.body.find("# TYPE tickora_console_requests_total counter\n"), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find("# TYPE tickora_console_sessions gauge\n"), std::string::npos) << reply.body;
  // m1's ticks counter becomes a series labeled with the component name; the main window's value
  // shows the same for another component.
  EXPECT_NE(reply.body.find("tickora_component_ticks_in{component=\"m1\"} 42\n"), std::string::npos);
  EXPECT_NE(reply.body.find("tickora_component_last_sent{component=\"TFormW5TickoraMain\"} 1234567\n"),
            std::string::npos);
}

TEST_F(ConsoleServerTest, WebSocketPushesCountersAndLogLines) {
  WsClient ws(io, port);
  ASSERT_EQ(ws.Connect(), "");
  auto snapshot = ws.Next();
  ASSERT_TRUE(snapshot);
  // Every client's first message is a full snapshot.
  EXPECT_EQ((*snapshot)["type"], "snapshot");
  EXPECT_EQ((*snapshot)["main"], "TFormW5TickoraMain");

  m.ticks = 77;
  m.Log().Add("feed up");
  // Left to the push timer.
  auto update = ws.NextWhere([](const json& u) { return !ChangeOf(u, "m1").is_null(); });
  ASSERT_TRUE(update);
  json change = ChangeOf(*update, "m1");
  // Only changed counters are sent, as [index, value] pairs. A log change is [log index, flag, new
  // lines, count]: after one line the count is 1.
  EXPECT_EQ(change["counters"], json::parse("[[0, 77.0]]"));
  EXPECT_EQ(change["logs"], json::parse(R"([[0, false, ["feed up"], 1]])"));

  for (int i = 0; i < 60; ++i) m.Log().Add("burst " + std::to_string(i));
  update = ws.NextWhere([](const json& u) { return !ChangeOf(u, "m1").is_null(); });
  ASSERT_TRUE(update);
  change = ChangeOf(*update, "m1");
  // Sixty lines in one interval come with the flag set and the whole kept buffer, whose last line
  // is the newest.
  EXPECT_EQ(change["logs"][0][1], true);
  EXPECT_EQ(change["logs"][0][2].back(), "burst 59");
  EXPECT_EQ(change["logs"][0][2].size(), m.Log().Lines().size());

  // A second client starts from a snapshot that already holds the lines so far.
  WsClient late(io, port);
  ASSERT_EQ(late.Connect(), "");
  snapshot = late.Next();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*FindComponent(*snapshot, "m1"))["logs"][0]["lines"].back(), "burst 59");
  m.Log().Add("after");
  for (WsClient* client : {&ws, &late}) {
    update = client->NextWhere([](const json& u) { return !ChangeOf(u, "m1").is_null(); });
    ASSERT_TRUE(update);
    // Both clients get the same appended change. The count is 62: one line, then sixty, then this
    // one.
    EXPECT_EQ(ChangeOf(*update, "m1")["logs"], json::parse(R"([[0, false, ["after"], 62]])"));
  }
}

TEST_F(ConsoleServerTest, TokenGuardsEveryEntry) {
  ASSERT_EQ(Start(Options("127.0.0.1", 0, "s3cret")), "");
  struct Case {
    std::string target;
    Headers headers;
    unsigned status;
  };
  // A truncated or extended token fails. The Bearer scheme matches in any case, and the query
  // parameter works on every path, including the page and /health.
  const Case cases[] = {
      {"/api/components", {}, 401},
      {"/api/components", {{"Authorization", "Bearer wrong"}}, 401},
      {"/api/components", {{"Authorization", "Bearer s3cre"}}, 401},
      {"/api/components", {{"Authorization", "Bearer s3cret!"}}, 401},
      {"/api/components", {{"Authorization", "Bearer s3cret"}}, 200},
      {"/api/components", {{"Authorization", "bearer s3cret"}}, 200},
      {"/api/components?token=s3cret", {}, 200},
      {"/api/components?token=nope", {}, 401},
      {"/metrics", {}, 401},
      {"/metrics?token=s3cret", {}, 200},
      {"/", {}, 401},
      {"/?token=s3cret", {}, 200},
      {"/health", {}, 401},
      {"/health?token=s3cret", {}, 200},
  };
  for (const Case& c : cases) {
    HttpReply reply = Get(c.target, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.target << " " << (c.headers.empty() ? "" : c.headers[0].second);
  }
  // A command post without the token is refused and not run.
  EXPECT_EQ(Post("/api/components/m1/commands/Reset", "{}").status, 401u);
  EXPECT_EQ(m.resets, 0);

  WsClient refused(io, port);
  // The WebSocket upgrade needs the token too.
  EXPECT_NE(refused.Connect("/ws"), "");
  WsClient admitted(io, port);
  ASSERT_EQ(admitted.Connect("/ws?token=s3cret"), "");
  auto first = admitted.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["type"], "snapshot");
}

TEST_F(ConsoleServerTest, ForeignHostsAndOriginsAreRefused) {
  // A request naming a host other than a local one is refused; localhost on any port is accepted.
  EXPECT_EQ(Get("/api/components", {{"Host", "evil.example:8088"}}).status, 403u);
  EXPECT_EQ(Get("/api/components", {{"Host", "localhost:8088"}}).status, 200u);
  EXPECT_EQ(Post("/api/components/m1/commands/Reset", "{}", {{"Origin", "http://evil.example"}}).status, 403u);
  const std::string self = "http://127.0.0.1:" + std::to_string(port);
  // An Origin equal to the server's own address is accepted and runs the command.
  EXPECT_EQ(Post("/api/components/m1/commands/Reset", "{}", {{"Origin", self}}).status, 200u);
  EXPECT_EQ(m.resets, 1);
  WsClient ws(io, port);
  EXPECT_NE(ws.Connect("/ws", {{"Origin", "http://evil.example"}}), "");
}

TEST(ConsoleServerBind, OnlyLoopbackWithoutToken) {
  net::io_context io;
  // Without a token only loopback binds. The IPv4-mapped loopback form and wildcard addresses are
  // refused. The unresolvable name fails for another reason, so its error is not checked for the
  // word token.
  const std::pair<std::string, bool> cases[] = {
      {"0.0.0.0", false}, {"::", false},        {"192.0.2.10", false},
      {"10.1.2.3", false}, {"::ffff:127.0.0.1", false}, {"not-an-address", false},
      {"127.0.0.1", true}, {"localhost", true},
  };
  for (const auto& [address, ok] : cases) {
    ConsoleServer server(io, Options(address, 0));
    std::string error = server.Start();
    EXPECT_EQ(error.empty(), ok) << address << ": " << error;
    if (!ok && address != "not-an-address") {
      EXPECT_NE(error.find("token"), std::string::npos) << error;
    }
  }
  // Taken port: a clear reason, not a crash.
  ConsoleServer first(io, Options("127.0.0.1", 0));
  ASSERT_EQ(first.Start(), "");
  ConsoleServer second(io, Options("127.0.0.1", first.Port()));
  // A second server on the first one's port reports that it cannot bind instead of failing hard.
  EXPECT_NE(second.Start().find("cannot bind"), std::string::npos);
}

TEST_F(ConsoleServerTest, BadRequestsAreRefusedWithoutHarmingOthers) {
  WsClient ws(io, port);
  ASSERT_EQ(ws.Connect(), "");
  ASSERT_TRUE(ws.Next());

  const std::string host = "Host: 127.0.0.1\r\n";
  // In order: a request line that is not HTTP, a header without a colon, a declared body of 100000
  // bytes, and a 20000-byte header. Each is expected to get 400, 400, 413 and 431 respectively.
  const std::pair<std::string, std::string> cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400"},
      {"GET / HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", "HTTP/1.1 400"},
      {"POST /api/components/m1/commands/Reset HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n",
       "HTTP/1.1 413"},
      {"GET / HTTP/1.1\r\n" + host + "X-Pad: " + std::string(20000, 'x') + "\r\n\r\n", "HTTP/1.1 431"},
  };
  for (const auto& [request, answer] : cases) {
    std::string reply = RawExchange(io, port, request);
    EXPECT_EQ(reply.substr(0, answer.size()), answer) << request.substr(0, 60) << " -> " << reply.substr(0, 80);
  }
  EXPECT_EQ(m.resets, 0);

  // The API and the earlier WebSocket keep working after the bad requests.
  EXPECT_EQ(Get("/api/components/m1").status, 200u);
  m.ticks = 5;
  EXPECT_TRUE(ws.NextWhere([](const json& u) { return !ChangeOf(u, "m1").is_null(); }));
}

TEST_F(ConsoleServerTest, SessionsAreLimited) {
  // Cap of two sessions.
  ASSERT_EQ(Start(Options("127.0.0.1", 0, "", 2)), "");
  WsClient a(io, port), b(io, port);
  ASSERT_EQ(a.Connect(), "");
  ASSERT_EQ(b.Connect(), "");
  EXPECT_EQ(server->Sessions(), 2u);
  // Turned away at the door: closed without an answer.
  EXPECT_EQ(RawExchange(io, port, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), "");
  // The refused connection did not disturb the two admitted sockets.
  ASSERT_TRUE(a.Next());
  ASSERT_TRUE(b.Next());
}

// Connections that never send a request, as many as the session cap, do
// not keep the operator out: waiting connections make room for newcomers
// and only those that showed the token count against the cap.
TEST_F(ConsoleServerTest, IdleConnectionsNeverLockTheOperatorOut) {
  ASSERT_EQ(Start(Options("127.0.0.1", 0, "s3cret", 64)), "");
  std::vector<std::unique_ptr<net::ip::tcp::socket>> idle;
  // 64 connections that never send a byte, as many as the cap.
  for (int i = 0; i < 64; ++i) {
    idle.push_back(std::make_unique<net::ip::tcp::socket>(io));
    idle.back()->connect({net::ip::make_address("127.0.0.1"), port});
  }
  // Gives the server time to accept all of them before the operator connects.
  io.run_for(std::chrono::milliseconds(200));
  const HttpReply reply = Get("/api/components?token=s3cret");
  EXPECT_EQ(reply.status, 200u) << reply.error;
  WsClient operator_ws(io, port);
  ASSERT_EQ(operator_ws.Connect("/ws?token=s3cret"), "");
  ASSERT_TRUE(operator_ws.Next());
}

TEST_F(ConsoleServerTest, SlowWebSocketClientIsResyncedNotBuffered) {
  WsClient slow(io, port);
  ASSERT_EQ(slow.Connect(), "");
  ASSERT_TRUE(slow.Next());
  WsClient quick(io, port);
  ASSERT_EQ(quick.Connect(), "");
  ASSERT_TRUE(quick.Next());

  // The slow client reads nothing while far more than its socket buffers
  // hold is pushed; the quick one keeps up.
  const std::string wide(2000, 'w');
  const int rounds = 300;
  int quick_updates = 0;
  for (int round = 0; round < rounds; ++round) {
    m.ticks = round + 1;
    for (int i = 0; i < 50; ++i) m.Log().Add(wide + std::to_string(i));
    server->PushNow();
    auto update = quick.Next();
    ASSERT_TRUE(update);
    if ((*update)["type"] == "update") ++quick_updates;
  }
  EXPECT_EQ(quick_updates, rounds);

  // The slow one gets at most its queue of old updates, then one fresh
  // snapshot that holds the latest state.
  int slow_updates = 0;
  std::optional<json> message;
  while ((message = slow.Next()) && (*message)["type"] == "update") ++slow_updates;
  ASSERT_TRUE(message);
  EXPECT_EQ((*message)["type"], "snapshot");
  // The slow client gets fewer than 150 queued updates, then a snapshot whose tick count is 300,
  // the last value set.
  EXPECT_LT(slow_updates, rounds / 2);
  EXPECT_EQ((*FindComponent(*message, "m1"))["counters"][0]["value"], double(rounds));
  HttpReply metrics = Get("/metrics");
  // Exactly one resync happened, for the slow client.
  EXPECT_NE(metrics.body.find("\ntickora_console_websocket_resyncs_total 1\n"), std::string::npos) << metrics.body;
}

TEST_F(ConsoleServerTest, StopClosesEverythingAndFreesThePort) {
  WsClient ws(io, port);
  ASSERT_EQ(ws.Connect(), "");
  ASSERT_TRUE(ws.Next());
  // A keep-alive HTTP connection left open by a browser.
  net::ip::tcp::socket idle(io);
  idle.connect({net::ip::make_address("127.0.0.1"), port});
  // Sessions counts the WebSocket and the idle TCP connection alike.
  ASSERT_TRUE(Pump(io, [&] { return server->Sessions() == 2; }));

  // Leave a write in flight: the WebSocket client reads nothing for a while.
  const std::string wide(2000, 'w');
  for (int round = 0; round < 100; ++round) {
    for (int i = 0; i < 50; ++i) m.Log().Add(wide);
    server->PushNow();
    // Lets the writes start, so some are still pending when Stop runs.
    io.poll();
  }

  server->Stop();
  // What was already sent can still be read; then the connection is gone.
  int messages = 0;
  while (ws.Next() && messages < 1000) ++messages;
  // The 1000 limit keeps the loop finite; the stream must end before it.
  EXPECT_LT(messages, 1000);
  // Every session let go of the listener's state (its component leaves with it).
  EXPECT_TRUE(Pump(io, [] { return ComponentRegistry::Find("Console") == nullptr; }));
  // Binding the same port again shows that Stop released the listener.
  ConsoleServer again(io, Options("127.0.0.1", port));
  EXPECT_EQ(again.Start(), "");
  EXPECT_EQ(again.Port(), port);
}

TEST_F(ConsoleServerTest, AFloodOfWebSocketMessagesClosesThatSocketWithTheReason) {
  WsClient flooder(io, port), quiet(io, port);
  ASSERT_EQ(flooder.Connect(), "");
  ASSERT_EQ(quiet.Connect(), "");
  ASSERT_TRUE(flooder.Next());
  ASSERT_TRUE(quiet.Next());
  // Send fails once the server has closed the socket, which ends the loop early.
  for (int i = 0; i < 200; ++i)
    if (!flooder.Send(R"({"type":"set","switch":"Locked"})")) break;
  // Whatever was still pushed to it, the flooder's stream ends with a close frame.
  while (flooder.Next(5000)) {
  }
  EXPECT_NE(flooder.CloseReason().find("too many messages"), std::string::npos) << flooder.CloseReason();
  // The flood left the Locked switch off.
  EXPECT_FALSE(m.locked);
  // The server and the other socket carry on.
  m.ticks = 31337;
  auto update = quiet.NextWhere([](const json& u) { return !ChangeOf(u, "m1").is_null(); });
  ASSERT_TRUE(update);
  EXPECT_EQ(Get("/api/components/m1").status, 200u);
  double floods = -1;
  for (const auto& counter : ComponentRegistry::Find("Console")->Counters())
    if (counter.name == "WebSocket floods") floods = counter.get();
  // The console counted exactly one flood.
  EXPECT_EQ(floods, 1);
}

// Load balancers read the status, people the reasons; the page reads the same through "Health".
TEST_F(ConsoleServerTest, HealthAnswers200OnlyWhenNothingIsWrong) {
  HttpReply reply = Get("/health");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  json body = reply.Json();
  EXPECT_EQ(body["state"], "healthy");
  EXPECT_TRUE(body["reasons"].empty());
  // A healthy answer still carries clock, uptime and version.
  EXPECT_TRUE(body.contains("clock") && body.contains("uptime") && body.contains("version"));

  struct Case {
    std::vector<std::pair<HealthLevel, std::string>> reasons;
    const char* state;
  };
  const Case cases[] = {
      {{{HealthLevel::Degraded, "feed NSE Cash silent for 9 s"}}, "degraded"},
      {{{HealthLevel::Degraded, "disk low"}, {HealthLevel::Failing, "client port 47005 not listening"}}, "failing"},
  };
  for (const Case& c : cases) {
    // The handle adds its reasons to every health sample while it lives, and each loop turn
    // destroys it.
    HealthSourceHandle source([&c](HealthSample& s) {
      for (const auto& [level, text] : c.reasons) s.Add(level, text);
    });
    reply = Get("/health");
    // Any reason, degraded or failing, turns the status into 503.
    EXPECT_EQ(reply.status, 503u) << c.state;
    body = reply.Json();
    // The state is the worst level: degraded plus failing gives failing.
    EXPECT_EQ(body["state"], c.state);
    ASSERT_EQ(body["reasons"].size(), c.reasons.size());
    EXPECT_EQ(body["reasons"].back()["text"], c.reasons.back().second);
    // The metric carries the last reason's level as an integer, which in both cases is also the
    // worst one.
    EXPECT_NE(Get("/metrics").body.find("tickora_health_state " + std::to_string(static_cast<int>(c.reasons.back().first))),
              std::string::npos);
    const json list = Get("/api/components").Json();
    const json* health = FindComponent(list, "Health");
    ASSERT_NE(health, nullptr);
    // The Health component's first field shows the same state as the /health endpoint.
    EXPECT_EQ((*health)["fields"][0]["value"], c.state);
  }
  EXPECT_EQ(Get("/health").status, 200u);  // the sources are gone with their handles
}
