// The operator console of a real tickora process in headless Chromium: the
// dashboard follows a feed and shows a client that stopped reading, switches
// persist across a restart, commands and log views work from the page, and
// bad input is refused with a reason. Screenshots go to build/screenshots.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "e2e/PushedTrades.h"
#include "testing/Browser.h"
#include "testing/ServerProcess.h"
#include "testing/TempDir.h"
#include "testing/Udp.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

std::string ScreenshotPath(const std::string& name) {
  const std::filesystem::path dir = std::filesystem::path(TICKORA_BIN_DIR).parent_path() / "screenshots";
  std::filesystem::create_directories(dir);
  return (dir / (name + ".png")).string();
}

std::string PageUrl(TickoraProcess& server, const std::string& extra = "") {
  return "http://127.0.0.1:" + std::to_string(server.Console()) + "/" + extra;
}

// Pushes trades with varying prices (so frames do not compress away) until stopped.
class Feeder {
 public:
  explicit Feeder(int port) : thread_([this, port] { Run(port); }) {}
  ~Feeder() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Run(int port) {
    TClientLink link;
    if (!link.Connect("127.0.0.1", port)) return;
    link.Send("client.info.", 0, "feeder");
    uint32_t x = 12345;
    int32_t scrip = 1;
    for (int round = 1; !stop_; ++round) {
      TickStream stream;
      for (int i = 0; i < 500; ++i, ++scrip) {
        x = x * 1103515245u + 12345u;
        Tick2 t = PushedTrade(scrip % 20000 + 1, x);
        t.SetF32(tick2::kTradePrice, static_cast<float>(x % 100000) / 7.0f);
        AppendTick(stream, t);
      }
      if (!link.Send("scast.ticks.test." + std::to_string(round), round, stream)) return;
      std::this_thread::sleep_for(20ms);
    }
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Clicks the menu entry that opens a component's panel.
std::string OpenPanel(const std::string& menu, const std::string& entry) {
  return "(() => { const b = [...document.querySelectorAll('[data-menu=\"" + menu +
         "\"] [role=menuitem]')].find((x) => x.textContent === '" + entry + "'); if (!b) return false; b.click(); return true; })()";
}

std::string Panel(const std::string& component) { return "document.querySelector('[data-component=\"" + component + "\"]')"; }

}  // namespace

TEST(ConsoleBrowser, DashboardFollowsTheFeedAndShowsAClientThatStoppedReading) {
  if (!Browser::Available()) GTEST_SKIP() << "no " << Browser::kChromium;
  TempDir root;
  const int ncdex = OpenFeedPort(root.Path(), "NCDEX");
  OpenFeedPort(root.Path(), "NSE Cash");
  TickoraProcess server(root.Path(), {"--port", "0"});
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  // Packets that came before the page was opened (sent until the connection has one).
  UdpSender sender;
  ASSERT_TRUE(WaitUntil([&] {
    sender.SendTo("127.0.0.1", ncdex, "one datagram");
    return server.Counter("NCDEX", "ReceivedBlocks") >= 1;
  }, 20s));
  Browser browser;
  ASSERT_TRUE(browser.Open(PageUrl(server))) << browser.Log();
  ASSERT_TRUE(browser.WaitFor("document.getElementById('status').className === 'live'")) << browser.Log();
  // The dashboard is the landing view; every open feed connection has a row, the others
  // (nothing set up to receive) are listed apart.
  EXPECT_EQ(browser.Eval("document.getElementById('dashboard').hidden"), false);
  EXPECT_TRUE(browser.WaitFor("document.querySelectorAll('#feeds tbody tr').length === 2"))
      << browser.Eval("document.getElementById('feeds').outerHTML");
  EXPECT_TRUE(browser.WaitFor("/^Not configured: D W9Bcast1, .*\\bBSE, NSE F&O,/.test(document.getElementById('not-configured').textContent)"))
      << browser.Eval("document.getElementById('not-configured').textContent");
  // "Last packet" comes from the server: the page knows the quiet feed's age at once.
  const auto feed_row = [](const std::string& title) {
    return "[...document.querySelectorAll('#feeds tbody tr')].find((r) => r.cells[0].textContent.startsWith('" + title + "'))";
  };
  EXPECT_TRUE(browser.WaitFor("/^[0-9]+ s ago$/.test(" + feed_row("NCDEX") + ".cells[4].textContent)", 30s))
      << browser.Eval(feed_row("NCDEX") + ".textContent");
  EXPECT_EQ(browser.Eval(feed_row("NSE Cash") + ".cells[4].textContent"), "never");

  TClientLink slow;
  ASSERT_TRUE(slow.Connect("127.0.0.1", server.Port(), nullptr, 4096));
  ASSERT_TRUE(slow.Send("client.info.", 0, "slow reader"));
  ASSERT_TRUE(slow.Send("protocol.subscribe.add.", 0, "bcast.ticks."));
  {
    Feeder feeder(server.Port());
    const std::string rate = "Number(document.querySelector('[data-series=\"Ticks in\"] .now').textContent.replace(/[^0-9.]/g, ''))";
    EXPECT_TRUE(browser.WaitFor(rate + " > 0")) << browser.Eval(rate);
    EXPECT_TRUE(browser.WaitFor(
        "Number(document.querySelector('[data-series=\"Changes stored\"] .now').textContent.replace(/[^0-9.]/g, '')) > 0"));
    // The slow reader's row turns red: behind the log, or backed up.
    EXPECT_TRUE(browser.WaitFor(
        "[...document.querySelectorAll('#clients tbody tr.behind')].some((r) => r.textContent.includes('slow reader'))", 60s))
        << browser.Eval("document.getElementById('clients').outerHTML");
    // Sorting by slot puts the slow reader (slot 1) first, descending puts it last.
    browser.Eval("document.querySelector('#clients th[data-column=\"Slot\"]').click()");
    EXPECT_EQ(browser.Eval("document.querySelector('#clients tbody tr td').textContent"), "1");
    browser.Eval("document.querySelector('#clients th[data-column=\"Slot\"]').click()");
    EXPECT_NE(browser.Eval("document.querySelector('#clients tbody tr td').textContent"), "1");
    EXPECT_TRUE(browser.WaitFor("Number(document.querySelector('[data-stat=\"SeqNo (LastSent)\"]').textContent.replace(/,/g, '')) > 0"));
    // The broadcast latency histogram: one bar per bucket from 50 us up, and the overflow.
    const std::string bars = "[...document.querySelectorAll('#latency svg g[data-bucket]')]";
    EXPECT_TRUE(browser.WaitFor(bars + ".length === 15 && " + bars + ".reduce((a, g) => a + Number(g.dataset.count), 0) > 0"))
        << browser.Eval("document.getElementById('latency-card').outerHTML");
    EXPECT_EQ(browser.Eval(bars + "[0].dataset.bucket"), "50\u00b5s");
    // Its quantiles are the server's own, a bucket bound with its unit.
    EXPECT_TRUE(browser.WaitFor("/^[0-9.,]+ (\u00b5s|ms|s)$/.test(document.querySelector('[data-stat=\"p99 \u2264\"] b').textContent)"))
        << browser.Eval("document.querySelector('#latency .histo-stats').textContent");
    // Exchange rows carry their parser's decode errors and unknown codes, not a dash.
    const std::string nse_row = feed_row("NSE Cash");
    EXPECT_TRUE(browser.WaitFor(nse_row + ".cells[8].textContent === '0' && " + nse_row + ".cells[9].textContent === '0'"))
        << browser.Eval(nse_row + ".textContent");
    EXPECT_TRUE(browser.Screenshot(ScreenshotPath("dashboard")));
    // A page opened now draws the minutes before it at once: the server kept them.
    const std::string drawn =
        "document.querySelector('[data-series=\"Ticks in\"] polyline').getAttribute('points').split(' ').length";
    ASSERT_TRUE(browser.WaitFor(drawn + " >= 10", 60s)) << browser.Eval(drawn);
    Browser late;
    ASSERT_TRUE(late.Open(PageUrl(server))) << late.Log();
    const auto points = late.Eval("document.querySelector('[data-series=\"Ticks in\"] polyline').getAttribute('points').split(' ').length");
    EXPECT_TRUE(points.is_number() && points.get<int>() >= 10) << points;
  }

  // "Check Max" from the TCP server's panel, and its log view read from the page.
  ASSERT_EQ(browser.Eval(OpenPanel("Sending", "TCP Server")), true);
  EXPECT_EQ(browser.Eval("document.getElementById('dashboard').hidden"), true);
  const std::string tcp = Panel("TCP Server");
  browser.Eval(tcp + ".querySelector('[data-command=\"Check Max\"]').click()");
  EXPECT_TRUE(browser.WaitFor(tcp + ".querySelector('.message').textContent === 'Check Max done'"))
      << browser.Eval(tcp + ".querySelector('.message').textContent");
  EXPECT_TRUE(browser.WaitFor(tcp + ".querySelector('pre.log').textContent.length > 0"));
  EXPECT_TRUE(browser.Screenshot(ScreenshotPath("panel-tcp-server")));

  // A feed connection's panel: its log view cleared from the page is cleared in the server.
  ASSERT_EQ(browser.Eval(OpenPanel("NSE-CM", "Exchange Data")), true);
  const std::string nse = Panel("NSE Cash");
  EXPECT_TRUE(browser.WaitFor(nse + " && !" + nse + ".hidden"));
  browser.Eval(nse + ".querySelector('[data-clear=\"Log\"]').click()");
  EXPECT_TRUE(WaitUntil([&] { return server.Lines("NSE Cash", "Log").empty(); }, 10s));
  EXPECT_TRUE(browser.Screenshot(ScreenshotPath("panel-nse-cash")));
}

TEST(ConsoleBrowser, SwitchSetInThePageHoldsAfterARestart) {
  if (!Browser::Available()) GTEST_SKIP() << "no " << Browser::kChromium;
  TempDir root;
  TickoraProcess server(root.Path(), {"--port", "0"});
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  const std::string box = "document.querySelector('[data-component=\"Main\"] [data-switch=\"Send 5 Bid/Offers ?\"]')";
  {
    Browser browser;
    ASSERT_TRUE(browser.Open(PageUrl(server, "#panels"))) << browser.Log();
    ASSERT_TRUE(browser.WaitFor("document.getElementById('status').className === 'live'"));
    ASSERT_EQ(browser.Eval(box + ".checked"), false);
    browser.Eval(box + ".click()");
    ASSERT_TRUE(browser.WaitFor(box + ".closest('section').querySelector('.message').textContent.endsWith(' on')"));
  }
  server.Kill();
  server.Start();
  Browser browser;
  ASSERT_TRUE(browser.Open(PageUrl(server, "#panels"))) << browser.Log();
  EXPECT_EQ(browser.Eval(box + ".checked"), true);
}

TEST(ConsoleBrowser, BadInputIsRefusedWithAReasonAndChangesNothing) {
  TempDir root;
  TickoraProcess server(root.Path(), {"--port", "0", "--console-token", "s3cret"});
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  const std::vector<std::string> auth = {"Authorization: Bearer s3cret"};
  struct Case {
    const char* what;
    std::string target, body;
    std::vector<std::string> headers;
    int status;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"no token", "/api/components", "", {}, 401, "missing or wrong console token"},
      {"wrong token", "/api/components?token=guess", "", {}, 401, "missing or wrong console token"},
      {"port out of range", "/api/components/NSE%20Cash/fields/UDP%20Receive%20Port", R"({"value":"70000"})", auth,
       422, "is not a whole number from 0 to 65535"},
      {"port not a number", "/api/components/NSE%20Cash/fields/UDP%20Receive%20Port", R"({"value":"34074x"})", auth,
       422, "is not a whole number from 0 to 65535"},
      {"file outside the root", "/api/components/TCP%20Server/fields/Statistics%20File", R"({"value":"/etc/passwd"})", auth, 422,
       "must stay under the data root"},
      {"file climbing out of the root", "/api/components/TCP%20Server/fields/Statistics%20File",
       R"({"value":"\\zelvane\\..\\..\\x.csv"})", auth, 422, "must stay under the data root"},
      {"switch value not a boolean", "/api/components/Main/switches/Send%205%20Bid%2FOffers%20%3F", R"({"value":1})",
       auth, 400, "must be true or false"},
  };
  auto fields = [&](const std::string& component) {
    const json c = json::parse(HttpRequest(server.Console(), "GET", "/api/components/" + component, "", auth).body,
                               nullptr, false);
    return c.is_object() ? c["fields"] : json();
  };
  const json tcp_before = fields("TCP%20Server"), nse_before = fields("NSE%20Cash");
  ASSERT_TRUE(tcp_before.is_array());
  for (const Case& c : cases) {
    const HttpReply r = HttpRequest(server.Console(), c.body.empty() ? "GET" : "POST", c.target, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_NE(r.body.find(c.message), std::string::npos) << c.what << ": " << r.body;
  }
  EXPECT_EQ(fields("TCP%20Server"), tcp_before);
  EXPECT_EQ(fields("NSE%20Cash"), nse_before);
}

namespace {

// Types into a panel's field as the operator does: the value, then leaving the field.
std::string TypeField(const std::string& panel, const std::string& field, const std::string& value) {
  return "(() => { const i = " + panel + ".querySelector('[data-field=\"" + field + "\"]'); i.value = " +
         json(value).dump() + "; i.dispatchEvent(new Event('input')); i.dispatchEvent(new Event('change')); return true; })()";
}

}  // namespace

TEST(ConsoleBrowser, ReplayStartsAndPausesFromThePage) {
  if (!Browser::Available()) GTEST_SKIP() << "no " << Browser::kChromium;
  TempDir root;
  std::filesystem::create_directories(root / "zelvane/rawdata");
  ChildProcess sim(ProgramPath("tickora-feedsim"),
                   {"nse-cash", "--out", root / "zelvane/rawdata/cash.raw", "--count", "300"}, root / "sim.log");
  ASSERT_EQ(sim.Wait(120s), 0) << sim.Output();
  TickoraProcess server(root.Path(), {"--port", "0"});
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  Browser browser;
  ASSERT_TRUE(browser.Open(PageUrl(server))) << browser.Log();
  ASSERT_TRUE(browser.WaitFor("document.getElementById('status').className === 'live'")) << browser.Log();
  ASSERT_EQ(browser.Eval(OpenPanel("File", "Read Feed File")), true);
  const std::string reader = Panel("FileReader");
  const std::string message = reader + ".querySelector('.message')";

  // Paths that leave the root are refused with the reason, and the field keeps its value.
  struct Refused {
    const char* path;
    const char* reason;
  };
  for (const Refused& c : {Refused{"\\zelvane\\..\\..\\cash.raw", "is not below the data root"},
                           Refused{"../outside.raw", "is not below the data root"}, Refused{"", "No file name given"}}) {
    browser.Eval(TypeField(reader, "File Name", c.path));
    EXPECT_TRUE(browser.WaitFor(message + ".className === 'message error' && " + message + ".textContent.includes(" +
                                json(c.reason).dump() + ")"))
        << c.path << ": " << browser.Eval(message + ".textContent");
    browser.Eval(message + ".textContent = ''");
  }
  EXPECT_NE(server.Field("FileReader", "File Name"), "../outside.raw");

  // Slow enough to be caught running (5000 bytes every 200 ms), no pause on its own,
  // and the recorded blocks cut out and handed on.
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"File Name", "\\zelvane\\rawdata\\cash.raw"}, {"Source", "nse"}, {"CPS", "1000"}, {"Interval", "200"},
      {"Pause after", "1000000000"}};
  browser.Eval(reader + ".querySelector('[data-switch=\"Decode Time ?\"]').click()");
  EXPECT_TRUE(browser.WaitFor(message + ".textContent === 'Decode Time ? on'")) << browser.Eval(message + ".textContent");
  for (const auto& [field, value] : fields) {
    browser.Eval(TypeField(reader, field, value));
    EXPECT_TRUE(browser.WaitFor(message + ".textContent === " + json(field + " set").dump()))
        << field << ": " << browser.Eval(message + ".textContent");
  }
  browser.Eval(reader + ".querySelector('[data-command=\"Start\"]').click()");
  EXPECT_TRUE(browser.WaitFor(message + ".textContent === 'Start done'")) << browser.Eval(message + ".textContent");
  const std::string progress = reader + ".querySelector('[data-field=\"Progress\"]').value";
  const std::string blocks = "Number(" + reader + ".querySelector('[data-counter=\"Blocks\"]').textContent.replace(/,/g, ''))";
  EXPECT_TRUE(browser.WaitFor(blocks + " > 0 && " + progress + ".includes('bytes')"))
      << browser.Eval(progress);
  const std::string first = browser.Eval(progress).get<std::string>();
  EXPECT_TRUE(browser.WaitFor(progress + " !== " + json(first).dump())) << first;
  EXPECT_TRUE(WaitUntil([&] { return server.Counter("ParserNSECM", "PacketNo") > 0; }, 20s));  // reached the parser

  browser.Eval(reader + ".querySelector('[data-command=\"Pause\"]').click()");
  EXPECT_TRUE(browser.WaitFor(reader + ".querySelector('[data-command=\"Resume\"]').disabled === false && " + reader +
                              ".querySelector('[data-command=\"Pause\"]').disabled === true"));
  EXPECT_TRUE(WaitUntil([&] { return server.LinesWith("FileReader", "Log", "Paused at byte ") > 0; }, 10s));
  EXPECT_TRUE(browser.Screenshot(ScreenshotPath("panel-feed-file-reader")));
  // Paused: the position holds (the server's own field, read twice with pushes between).
  const std::string held = server.Field("FileReader", "Progress");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(server.Field("FileReader", "Progress"), held);
}

// The header says healthy, degraded or failing with the reasons; the fan-out
// stop and Exit ask first; a page whose server went away greys out and says
// since when, and comes back by itself after a restart.
TEST(ConsoleBrowser, HealthHeaderGuardedCommandsAndStaleState) {
  if (!Browser::Available()) GTEST_SKIP() << "no " << Browser::kChromium;
  TempDir root;
  const int nse = OpenFeedPort(root.Path(), "NSE Cash");
  SetSetting(root.Path(), "NSE CashSilenceSeconds", "2");
  // A Monday morning: inside the cash market's hours.
  TickoraProcess server(root.Path(), {"--port", "0", "--clock-start", "2026-12-14 10:00:00"});
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  Browser browser(1280, 900);
  ASSERT_TRUE(browser.Open(PageUrl(server))) << browser.Log();
  ASSERT_TRUE(browser.WaitFor("document.getElementById('status').className === 'live'")) << browser.Log();
  const std::string state = "document.getElementById('health').dataset.state";
  const std::string reasons = "document.getElementById('health-reasons').textContent";

  // Silent feed: degraded, its row red.
  EXPECT_TRUE(browser.WaitFor(state + " === 'degraded' && " + reasons + ".includes('feed NSE Cash silent')", 30s))
      << browser.Eval(reasons);
  EXPECT_TRUE(browser.WaitFor("[...document.querySelectorAll('#feeds tbody tr.alarm')].some((r) => r.cells[0].textContent.startsWith('NSE Cash'))"))
      << browser.Eval("document.getElementById('feeds').outerHTML");
  EXPECT_TRUE(browser.WaitFor("/^\\d\\d:\\d\\d:\\d\\d$/.test(document.getElementById('health-clock').textContent)"));
  EXPECT_TRUE(browser.Screenshot(ScreenshotPath("health-degraded")));

  // "Stop Timer" from the Main panel: asked first, then failing with the reason, and the button says stopped.
  browser.Eval("document.getElementById('to-dashboard').click()");
  const std::string main = Panel("Main");
  const std::string dialog = main + ".querySelector('[role=alertdialog]')";
  browser.Eval(main + ".querySelector('[data-command=\"Stop Timer\"]').click()");
  ASSERT_TRUE(browser.WaitFor(dialog + " && " + dialog + ".textContent.includes('Stop the fan-out timer?')"))
      << browser.Eval(main + ".innerHTML");
  EXPECT_EQ(server.Field("Main", "Fan-out timer"), "running");
  browser.Eval(dialog + ".querySelector('.yes').click()");
  EXPECT_TRUE(browser.WaitFor(state + " === 'failing' && " + reasons + ".includes('Stop Timer')")) << browser.Eval(reasons);
  EXPECT_TRUE(browser.WaitFor(main + ".querySelector('[data-command=\"Stop Timer\"]').classList.contains('stopped')"));
  EXPECT_TRUE(browser.Screenshot(ScreenshotPath("health-failing")));
  browser.Eval(main + ".querySelector('[data-command=\"Stop Timer\"]').click()");
  ASSERT_TRUE(browser.WaitFor(dialog));
  browser.Eval(dialog + ".querySelector('.yes').click()");
  EXPECT_TRUE(browser.WaitFor("!" + main + ".querySelector('[data-command=\"Stop Timer\"]').classList.contains('stopped')"));

  // The feed closed: nothing left to report.
  ASSERT_EQ(server.SetSwitch("NSE%20Cash", "UDP%20Connect%20%3F", false), 200);
  EXPECT_TRUE(browser.WaitFor(state + " === 'healthy' && " + reasons + " === ''")) << browser.Eval(reasons);
  EXPECT_TRUE(browser.Screenshot(ScreenshotPath("health-healthy")));
  (void)nse;

  // Exit asks; "No" leaves the server running.
  browser.Eval(main + ".querySelector('[data-command=\"Exit\"]').click()");
  ASSERT_TRUE(browser.WaitFor(dialog + " && " + dialog + ".textContent.includes('Exit the server?')"));
  EXPECT_TRUE(browser.Screenshot(ScreenshotPath("confirm-exit")));
  browser.Eval(dialog + ".querySelector('.no').click()");
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(server.Process().Running());

  // Restart: the page goes stale and comes back live on its own.
  browser.Eval(main + ".querySelector('[data-command=\"Restart\"]').click()");
  ASSERT_TRUE(browser.WaitFor(dialog));
  browser.Eval(dialog + ".querySelector('.yes').click()");
  EXPECT_TRUE(browser.WaitFor("document.body.classList.contains('stale')")) << browser.Eval("document.getElementById('status').textContent");
  EXPECT_TRUE(browser.WaitFor("document.getElementById('status').className === 'live' && !document.body.classList.contains('stale')", 30s))
      << browser.Eval("document.getElementById('status').textContent");

  // Killed: every value greys and the page says when the connection was lost.
  server.Kill();
  EXPECT_TRUE(browser.WaitFor("document.body.classList.contains('stale') && "
                              "/^connection lost at \\d\\d:\\d\\d:\\d\\d/.test(document.getElementById('status').textContent)"))
      << browser.Eval("document.getElementById('status').textContent");
  EXPECT_EQ(browser.Eval("getComputedStyle(document.getElementById('dashboard')).opacity"), "0.45");
  EXPECT_TRUE(browser.Screenshot(ScreenshotPath("stale-after-kill")));
}
