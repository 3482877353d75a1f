// tickora: the market-data feed server.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SettingsCommand.h"
#include "console/ConsoleServer.h"
#include "core/Exchanges.h"
#include "core/ServerOptions.h"
#include "core/W5TickoraMain.h"
#include "support/Clock.h"
#include "support/ServiceNotify.h"
#include "support/Timer.h"
#include "support/UtilsDir.h"
#include "support/UtilsRegistry.h"

namespace {

bool ParseConsoleAddress(const std::string& text, ConsoleOptions& out) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  out.address = text.substr(0, colon);
  try {
    size_t used = 0;
    // stoi throws on text that is not a number or does not fit an int, which the catch turns into
    // false; used confirms no characters follow the digits.
    const int port = std::stoi(text.substr(colon + 1), &used);
    if (used != text.size() - colon - 1 || port < 0 || port > 65535) return false;
    out.port = static_cast<uint16_t>(port);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// "YYYY-MM-DD hh:mm:ss" (or with a T between): a rehearsal clock that starts there.
bool ParseClockStart(const std::string& text, TDateTime& out) {
  int y, mo, d, h, mi, s;
  char sep;
  // The %c takes any single separator, so either a space or a T works between date and time; any
  // text after the seconds is ignored.
  if (std::sscanf(text.c_str(), "%d-%d-%d%c%d:%d:%d", &y, &mo, &d, &sep, &h, &mi, &s) != 7) return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return false;
  out = EncodeDateTime(y, mo, d, h, mi, s);
  return true;
}

// The value of an option ("--name value" or "--name=value") replaced, or
// the option appended when it is absent.
void ReplaceOption(std::vector<std::string>& args, const std::string& name, const std::string& value) {
  // Starts at 1 to skip the program name. A bare "--name" at the very end has no value to replace,
  // so a new pair is appended after it.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == name && i + 1 < args.size()) {
      args[i + 1] = value;
      return;
    }
    // An rfind at position 0 is a prefix test for the "--name=value" form.
    if (args[i].rfind(name + "=", 0) == 0) {
      args[i] = name + "=" + value;
      return;
    }
  }
  args.push_back(name);
  args.push_back(value);
}

// Starts the same program again with the same arguments in place of this
// one: same process, same ports (every socket was closed by the shut-down;
// a port the system chose is passed on as the one to take again).
[[noreturn]] void ReExecute(std::vector<std::string> args) {
  // Output still buffered in stdio would be lost when execv replaces the process image.
  std::fflush(nullptr);
  const std::string self = ExecutablePath();
  std::vector<char*> argv;
  // The pointers point into args' own strings, which stay alive because execv returns only on
  // failure.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::close_range(3, ~0U, 0);
  ::execv(self.c_str(), argv.data());
  // Reached only when execv failed; _Exit ends the process at once without running atexit handlers
  // or static destructors.
  std::fprintf(stderr, "tickora: restart failed: cannot execute %s: %s\n", self.c_str(), std::strerror(errno));
  std::_Exit(1);
}

}  // namespace

// With the "settings" command it works on the store and returns. Otherwise it validates the
// options, prepares the data root and the console, runs the event loop until the server
// terminates, and then exits or re-executes itself.
int main(int argc, char** argv) {
  CLI::App app{"tickora: real-time market-data feed server"};
  std::string root = std::getenv("TICKORA_ROOT") ? std::getenv("TICKORA_ROOT") : "./var";
  std::string console = "127.0.0.1:8088";
  std::string console_token;
  std::string role_text = "exchange";
  // All six exchange letters are served by default.
  std::string exchanges = "BNFCMX";
  std::string clock_start;
  ServerOptions options;
  app.add_option("--root", root, "data root (default ./var, or TICKORA_ROOT)");
  app.add_option("--console", console, "operator console address:port, or off");
  app.add_option("--console-token", console_token,
                 "token the console asks of every request (required off loopback; or the setting \"ConsoleToken\")");
  app.add_option("--role", role_text, "exchange | lan-relay | leased-relay");
  app.add_flag("--udp-sending", options.udp_sending, "offer the UDP senders (exchange role)");
  app.add_option("--exchanges", exchanges, "exchanges served, letters of BNFCMX");
  app.add_flag("--relay-only", options.relay_only, "exchange server that serves relayed data only");
  // The option handle is kept so that an explicit --port, even 0, can be told apart from no --port
  // at all.
  auto* port_option = app.add_option("--port", options.client_port,
                                     "client port, 0 for one the system chooses (default: the server's setting, "
                                     "7005; 7003 in relays)");
  app.add_option("--clock-start", clock_start, "run the clock from this local time (rehearsals): YYYY-MM-DD hh:mm:ss");
  app.add_option("--bind", options.bind_address, "address the client port listens on (default: all)");
  app.add_option("--replay", options.replay_file, "replay this raw feed dump (a path below the data root) once started");
  app.add_option("--replay-kind", options.replay_kind, "parser of the replayed file: nse | nfo | ncf | mcx | bse | ncx")
      ->check(CLI::IsMember({"nse", "nfo", "ncf", "mcx", "bse", "ncx"}, CLI::ignore_case));
  app.add_option("--replay-rate", options.replay_rate, "bytes per second of the replay (default 0: as fast as possible)")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--replay-offset", options.replay_offset, "byte of the file the replay starts at")
      ->check(CLI::NonNegativeNumber);
  SettingsCommand settings_command;
  app.add_option("--nats", options.nats_url,
                 "publish the stream to this NATS JetStream server (nats://host:port; credentials go in settings)");
  auto* settings = app.add_subcommand("settings", "list, read or change the settings store of the data root");
  settings->add_option("action", settings_command.action, "list | get | set")->required();
  settings->add_option("name", settings_command.name, "setting name (list: a part of the names to show)");
  settings->add_option("value", settings_command.value, "value to set");
  settings->add_option("--root", root, "data root (default ./var, or TICKORA_ROOT)");
  settings->add_flag("--string", settings_command.as_string, "the string setting of that name");
  settings->add_flag("--integer", settings_command.as_integer, "the integer setting of that name");
  // A word where an option belongs is a command; "settings" is the only one.
  if (argc > 1 && argv[1][0] != '-' && std::string(argv[1]) != "settings") {
    std::fprintf(stderr, "tickora: unknown command \"%s\": the only command is \"settings\" (see --help)\n", argv[1]);
    return 2;
  }
  CLI11_PARSE(app, argc, argv);
  // The subcommand needs only the data root; no server, console or clock is started.
  if (settings->parsed()) {
    SetDataRoot(root);
    return RunSettingsCommand(settings_command);
  }

  // Lets the server tell a --port given on the command line from the port its settings supply.
  options.client_port_given = port_option->count() > 0;
  if (options.client_port < 0 || options.client_port > 65535) {
    std::fprintf(stderr, "tickora: --port wants 0..65535, not %d\n", options.client_port);
    return 2;
  }
  if (!ParseServerRole(role_text, options.role)) {
    std::fprintf(stderr, "tickora: unknown role \"%s\" (exchange, lan-relay, leased-relay)\n", role_text.c_str());
    return 2;
  }
  if (!NormaliseExchangeSet(exchanges, options.exchanges)) {
    std::fprintf(stderr, "tickora: --exchanges takes letters of BNFCMX, not \"%s\"\n", exchanges.c_str());
    return 2;
  }
  // Declared in main's scope so the clock installed by pointer stays alive for the whole run.
  ShiftedClock rehearsal_clock;
  if (!clock_start.empty()) {
    TDateTime start;
    if (!ParseClockStart(clock_start, start)) {
      std::fprintf(stderr, "tickora: --clock-start wants YYYY-MM-DD hh:mm:ss, not \"%s\"\n", clock_start.c_str());
      return 2;
    }
    rehearsal_clock.StartAt(start);
    InstallClock(&rehearsal_clock);
  }

  SetDataRoot(root);
  // Creates the root if needed, then verifies it is writable; strerror reports why access failed.
  CheckOrMakeFullPath(DataRoot() + "/");
  if (::access(DataRoot().c_str(), W_OK) != 0) {
    std::fprintf(stderr, "tickora: cannot create or write the data root %s: %s\n", DataRoot().c_str(), std::strerror(errno));
    return 2;
  }
  try {
    CheckSettingsStore();
    // A token given on the command line wins over the stored "ConsoleToken" setting.
    if (console_token.empty()) console_token = ReadSettingString("ConsoleToken", "");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tickora: %s\n", e.what());
    return 2;
  }

  boost::asio::io_context io;
  // Empty when the console is "off"; otherwise it is built on the same io_context as the server.
  std::optional<ConsoleServer> console_server;
  if (console != "off") {
    ConsoleOptions copts;
    if (!ParseConsoleAddress(console, copts)) {
      std::fprintf(stderr, "tickora: --console wants address:port or off, not \"%s\"\n", console.c_str());
      return 2;
    }
    copts.token = console_token;
    // The menu bar: the exchanges', then the server's own.
    copts.menus = ExchangeMenus();
    copts.menus.insert(copts.menus.end(), {"Receive", "Processing", "Sending", "Software"});
    console_server.emplace(io, copts);
    const std::string error = console_server->Start();
    if (!error.empty()) {
      std::fprintf(stderr, "tickora: console: %s\n", error.c_str());
      return 2;
    }
    // The port the console actually bound replaces the one given, so a system-chosen port 0 is
    // reused on restart.
    console = copts.address + ":" + std::to_string(console_server->Port());
    std::printf("console: http://%s/\n", console.c_str());
    std::fflush(stdout);
  }

  auto main_form = std::make_unique<TFormW5TickoraMain>(io, options);
  // Stopping the console and the io_context makes io.run below return.
  main_form->OnTerminate.Set([&] {
    if (console_server) console_server->Stop();
    io.stop();
  });
  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  // A SIGTERM or SIGINT asks the main form to exit; when the wait is cancelled, ec is set and
  // nothing happens.
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) main_form->Exit();
  });
  ::signal(SIGPIPE, SIG_IGN);
  int exit_status = 0;
  // The service manager restarts a loop that stops pinging; pinged from the
  // loop itself, so a stuck loop is what it sees.
  TTimer watchdog(io, 1000);
  watchdog.OnTimer.Set([] { NotifyService("WATCHDOG=1"); });
  // Posted so that start-up runs inside io.run, after the banner below has been printed.
  boost::asio::post(io, [&] {
    main_form->FormActivate();
    // A server that cannot take its clients must say so and end, so the
    // service manager restarts it and whoever started it sees why.
    if (!main_form->StartFailure().empty()) {
      std::fprintf(stderr, "tickora: %s\n", main_form->StartFailure().c_str());
      exit_status = 1;
      main_form->Exit();
      return;
    }
    // READY is sent only after a start that reported no failure, with the bound client port in the
    // status.
    NotifyService("READY=1\nSTATUS=serving clients on port " + std::to_string(main_form->TcpServer().BoundPort()));
    if (const auto interval = WatchdogInterval(); interval.count() > 0) {
      // Pings at the interval's count divided by 2000, never below 1: a count of 30,000,000 gives
      // 15000.
      watchdog.SetInterval(static_cast<int>(std::max<int64_t>(1, interval.count() / 2000)));
      watchdog.SetEnabled(true);
    }
  });
  std::printf("tickora %s: data root %s, role %s\n", main_form->Version().c_str(), DataRoot().c_str(),
              ServerRoleName(options.role));
  std::fflush(stdout);

  // Blocks until OnTerminate stops the loop.
  io.run();
  watchdog.SetEnabled(false);
  // A start failure sets exit_status, and that blocks a restart even when one was asked for.
  const bool restart = main_form->RestartRequested() && exit_status == 0;
  // The restart command line starts as the original argv; the replacements below bring it up to
  // date.
  std::vector<std::string> restart_args(argv, argv + argc);
  if (console_server) ReplaceOption(restart_args, "--console", console);
  // A rehearsal goes on from where its clock is now, not from its first
  // moment again (which would repeat the same day restart for ever).
  if (!clock_start.empty()) ReplaceOption(restart_args, "--clock-start", FormatDateTime("yyyy-mm-dd hh:nn:ss", Now()));
  // Only an explicit --port is pinned to the bound port; without one, the restarted server again
  // takes the port from its settings.
  if (options.client_port_given && main_form->TcpServer().BoundPort() > 0)
    ReplaceOption(restart_args, "--port", std::to_string(main_form->TcpServer().BoundPort()));
  // The pending wait's handler refers to main_form, so it is cancelled before main_form is
  // destroyed.
  signals.cancel();
  // Destroying the server and then the console closes their sockets, so their ports are free again
  // for the re-executed program.
  main_form.reset();
  console_server.reset();
  if (restart) {
    std::printf("restarting\n");
    ReExecute(restart_args);
  }
  // Sent only on the path that ends the process; a restart replaces it through execv instead.
  NotifyService("STOPPING=1");
  std::printf("stopped\n");
  return exit_status;
}
