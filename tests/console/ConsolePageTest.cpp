/*
 * Checks the console's HTML page two ways: by searching the string ConsolePageHtml builds, and by
 * loading the page from a running ConsoleServer in headless Chromium and reading the DOM its
 * script produced. DumpDom spawns the browser in its own process group, with output sent to files
 * in a temporary directory. It then drives the io_context through Pump, so the same thread serves
 * the page while it waits for the browser to exit. The push test hooks a step callback into that
 * loop. The last test instead runs the io_context on a second thread, drives the page through
 * Browser, and posts every server-side change onto that loop thread.
 */
#include "console/ConsolePage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <thread>

#include "console/ConsoleServer.h"
#include "console/ConsoleTestKit.h"
#include "testing/Browser.h"
#include "testing/TempDir.h"

// Passed to posix_spawn so Chromium inherits the test's environment.
extern char** environ;

namespace {

// Tests that use this path skip themselves unless it is executable.
constexpr const char* kChromium = "/usr/bin/chromium";

// Loads the page in headless Chromium while this thread's loop serves it
// (calling step on every turn), and returns the DOM after the page's script ran.
std::string DumpDom(boost::asio::io_context& io, const std::string& url, const std::function<void()>& step,
                    std::string* log) {
  TempDir dir;
  const std::string dom_path = dir / "dom.html", log_path = dir / "chromium.log";
  const std::string profile = "--user-data-dir=" + (dir / "profile");
  // The profile sits in the temporary directory, so each run starts with a fresh one. The virtual
  // time budget lets the page's script and timers run before --dump-dom prints the DOM.
  std::vector<std::string> args = {kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                   "--no-first-run", "--disable-background-networking", "--disable-component-update",
                                   "--disable-sync", "--disable-dev-shm-usage", profile, "--virtual-time-budget=3000", "--dump-dom", url};
  std::vector<char*> argv;
  // Holds pointers into args, so args must outlive the spawn call.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  // Output goes to files rather than pipes, so the child never blocks on a full pipe while this
  // thread is busy inside Pump.
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, dom_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group id of 0 makes the child lead a new group whose id is its pid; the kill(-pid)
  // below depends on this.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, kChromium, &files, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  // An empty result means the spawn failed; callers assert on it and print the log.
  if (rc != 0) return {};

  int status = 0;
  // One callback both advances the test through step and polls for exit without blocking, so
  // serving the page and waiting for the browser share this thread. A successful WNOHANG waitpid
  // also reaps the child.
  bool exited = Pump(io, [&] {
    step();
    return waitpid(pid, &status, WNOHANG) == pid;
  }, 90000);
  // Its helpers live in the process group started for it.
  ::kill(-pid, SIGKILL);
  // A browser that did not exit in time is reaped after the kill. One already reaped by the poll
  // must not be waited for again.
  if (!exited) waitpid(pid, &status, 0);
  if (log) *log = ReadFileText(log_path);
  return ReadFileText(dom_path);
}

// Returns std::string::npos when the text is absent, which is what the EXPECTs compare against.
size_t Find(const std::string& dom, const std::string& what) { return dom.find(what); }

// Reads one of the console's own counters by name, returning -1 if there is none. The registry
// result is dereferenced unchecked, so a console component must be registered.
double ConsoleCounter(const std::string& name) {
  for (const auto& counter : ComponentRegistry::Find("Console")->Counters())
    if (counter.name == name) return counter.get();
  return -1;
}

}  // namespace

TEST(ConsolePage, StateCannotEndTheScriptElement) {
  std::string page = ConsolePageHtml(R"({"main":"x","components":[{"title":"</script><b>"}]})");
  EXPECT_EQ(Find(page, "</script><b>"), std::string::npos);
  EXPECT_NE(Find(page, R"(\u003c/script>\u003cb>)"), std::string::npos);
}

// The page's style and script are inside it: a browser that can reach only
// the console gets everything, and the shell's links to its files are gone.
TEST(ConsolePage, CarriesItsStyleAndScriptInline) {
  const std::string page = ConsolePageHtml("{}");
  // Each pair is a text and whether the page must contain it.
  const std::pair<const char*, bool> cases[] = {
      {"<style>\n:root {", true},
      {"</style>\n</head>", true},
      {"<script>\n'use strict';", true},
      {"connect();\n</script>\n</body>\n</html>\n", true},
      {"<script id=\"state\" type=\"application/json\">{}</script>", true},
      {"href=\"console.css\"", false},
      {"<script src=", false},
  };
  for (const auto& [text, present] : cases) EXPECT_EQ(Find(page, text) != std::string::npos, present) << text;
}

TEST(ConsolePage, HeadlessChromiumRendersThePanels) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "no " << kChromium;
  boost::asio::io_context io;
  MainWindow main;
  Machine m("m1", "NSE-CM", "Exchange Data");
  Machine hidden("h1", "BSE", "Parser");
  // This component must stay in the data but get no panel and no menu entry.
  hidden.SetVisible(false);
  hidden.SetTitle("Secret panel");
  m.five_levels = true;
  m.ticks = 4242;
  // Log lines with markup must reach the page as escaped text, not elements.
  m.Log().Add("<b>not markup</b>");
  m.Log().Add("</script><script>document.title='owned'</script>");

  ConsoleOptions options;
  options.port = 0;
  // The token contains a space, so the URL carries it as %20 and the server must decode it before
  // comparing.
  options.token = "page token";
  ConsoleServer server(io, options);
  ASSERT_EQ(server.Start(), "");
  // Once the page's WebSocket is open, a change is pushed through it.
  bool pushed = false;
  // Runs on every loop turn. It fires once, and only after the console counts a WebSocket client,
  // so the new values can reach the DOM only through the live feed.
  auto push_once = [&] {
    if (pushed || ConsoleCounter("WebSocket clients") < 1) return;
    pushed = true;
    m.ticks = 7777;
    m.Log().Add("pushed live");
    server.PushNow();
  };
  std::string log;
  const std::string dom =
      DumpDom(io, "http://127.0.0.1:" + std::to_string(server.Port()) + "/?token=page%20token", push_once, &log);
  ASSERT_FALSE(dom.empty()) << log;

  EXPECT_NE(Find(dom, "<title>Tickora – Tickora server</title>"), std::string::npos) << dom;
  const size_t main_panel = Find(dom, R"(<section class="panel main" id="panel-0" data-component="TFormW5TickoraMain">)");
  // The machine's panel exists but carries the hidden attribute.
  const size_t m_panel = Find(dom, R"(data-component="m1" hidden="")");
  ASSERT_NE(main_panel, std::string::npos) << dom;
  ASSERT_NE(m_panel, std::string::npos) << dom;
  // The main window's panel comes before the machine's.
  EXPECT_LT(main_panel, m_panel);
  for (const char* shown : {
           "<h2>Machine m1</h2>",
           R"(data-menu="NSE-CM")",
           R"(role="menuitem">Exchange Data</button>)",
           R"(<input type="checkbox" data-switch="Send 5 Bid/Offers ?" checked="">)",
           R"(<input type="checkbox" data-switch="Locked" disabled="">)",
           R"(<input type="text" data-field="Port" value="47005">)",
           R"(<textarea data-field="Version" readonly="" rows="1">1.0</textarea>)",
           R"(<span id="status" class="live">live</span>)",
           R"(data-command="Restart">Restart…</button>)",
           "&lt;b&gt;not markup&lt;/b&gt;\n&lt;/script&gt;&lt;script&gt;document.title='owned'&lt;/script&gt;\n"
           "pushed live</pre>",
           R"(data-counter="Ticks In">7,777</td>)",
       })
    EXPECT_NE(Find(dom, shown), std::string::npos) << shown << "\n" << dom;
  // Hidden components stay in the data but get no panel and no menu entry.
  EXPECT_EQ(Find(dom, "<h2>Secret panel</h2>"), std::string::npos);
  EXPECT_EQ(Find(dom, R"(data-menu="BSE")"), std::string::npos);
}

// The menu bar takes the server's order; a menu it does not name follows.
TEST(ConsolePage, MenuBarFollowsTheServersOrder) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "no " << kChromium;
  boost::asio::io_context io;
  MainWindow main;
  Machine zeta("m1", "Zeta", "Z");
  Machine sending("m2", "Sending", "S");
  Machine alpha("m3", "Alpha", "A");
  ConsoleOptions options;
  options.port = 0;
  options.menus = {"Alpha", "Sending", "Unused"};
  ConsoleServer server(io, options);
  ASSERT_EQ(server.Start(), "");
  std::string log;
  const std::string dom = DumpDom(io, "http://127.0.0.1:" + std::to_string(server.Port()) + "/", [] {}, &log);
  ASSERT_FALSE(dom.empty()) << log;
  const size_t at_alpha = Find(dom, R"(data-menu="Alpha")"), at_sending = Find(dom, R"(data-menu="Sending")"),
               at_zeta = Find(dom, R"(data-menu="Zeta")");
  ASSERT_NE(at_zeta, std::string::npos) << dom;
  EXPECT_LT(at_alpha, at_sending);
  EXPECT_LT(at_sending, at_zeta);
  EXPECT_EQ(Find(dom, R"(data-menu="Unused")"), std::string::npos);
}

// A command's reply carries the whole log view and the live feed then sends the
// command's line as new: the page must show it once.
TEST(ConsolePage, ALineACommandLoggedShowsOnce) {
  if (!Browser::Available()) GTEST_SKIP() << "no " << Browser::kChromium;
  boost::asio::io_context io;
  MainWindow main;
  Machine m("m1", "NSE-CM", "Exchange Data");
  m.AddCommand("Note", [&m] { m.Log().Add("noted"); });
  ConsoleOptions options;
  options.port = 0;
  options.push_interval_ms = 3600 * 1000;  // pushed by hand, after the reply arrived
  ConsoleServer server(io, options);
  ASSERT_EQ(server.Start(), "");
  // Keeps io.run from returning while idle, so the loop thread keeps serving until the guard is
  // reset.
  auto work = boost::asio::make_work_guard(io);
  std::thread loop([&io] { io.run(); });
  {
    Browser browser;
    ASSERT_TRUE(browser.Open("http://127.0.0.1:" + std::to_string(server.Port()) + "/#panels")) << browser.Log();
    ASSERT_TRUE(browser.WaitFor("document.getElementById('status').className === 'live'")) << browser.Log();
    const std::string panel = "views.find((v) => v && v.comp.name === 'm1')";
    // Awaits the command and returns the first log view's text; it must hold the command's line
    // alone.
    EXPECT_EQ(browser.Eval("(async () => { const v = " + panel +
                           "; await runCommand(v, v.comp.commands.findIndex((c) => c.name === 'Note'), true);"
                           " return v.logs[0].textContent; })()"),
              "noted");
    // The switch comes in the same update as the line, so its arrival shows the line's.
    boost::asio::post(io, [&] {
      m.five_levels = true;
      server.PushNow();
    });
    EXPECT_TRUE(browser.WaitFor("model.find((c) => c.name === 'm1').switches[0].value === true"));
    // After the update that carried the line arrives, the line still shows once.
    EXPECT_EQ(browser.Eval(panel + ".logs[0].textContent"), "noted");
    // A line after that is added to it.
    boost::asio::post(io, [&] {
      m.Log().Add("later");
      server.PushNow();
    });
    // The doubled backslash reaches the browser as \n inside a JavaScript string, so this matches
    // the two lines joined by a newline.
    EXPECT_TRUE(browser.WaitFor(panel + ".logs[0].textContent === 'noted\\nlater'"))
        << browser.Eval(panel + ".logs[0].textContent");
  }
  // The browser scope has closed by now; releasing the guard, stopping and joining ends the loop
  // thread before io is destroyed.
  work.reset();
  io.stop();
  loop.join();
}
