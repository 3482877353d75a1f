// The real server process with 250 subscribed clients: a feeder pushes at a
// fixed rate; delivered ticks per second and push-to-receipt latency (and the
// server's own arrival-to-last-send histogram from /metrics), once with the
// subscribers waiting in epoll and once busy-polling; then a late joiner
// catches up over a large log. Usage: RATE SECONDS LOG_RECORDS CLIENTS.
// The feeder's first pass over its 100,000 scrips stores new keys (a table
// append and an index insert each), later passes change stored records: the
// two show apart as "new keys" and "known keys".
// On a shared machine the other load sets the tail; `chrt -f 20` before the
// command shows the path itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BroadcastHistogram.h"
#include <fmt/format.h>

#include "Percentile.h"
#include "StampedTicks.h"
#include "SubscriberSweep.h"
#include "net/ClientLink.h"
#include "store/Tick2Record.h"
#include "support/Clock.h"

using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

constexpr int kScrips = 100000;  // the feeder's scrips, each a key of the data log

struct Server {
  pid_t pid = -1;
  int port = 0;
  int console = 0;
  fs::path root;
  Server() {
    root = fs::temp_directory_path() / ("tickora_bench_" + std::to_string(::getpid()));
    fs::create_directories(root);
    const std::string exe = (fs::read_symlink("/proc/self/exe").parent_path() / "../bin/tickora").string();
    const std::string log = (root / "out.log").string();
    std::fflush(stdout);  // the child must not print the parent's pending lines again
    pid = ::fork();
    if (pid == 0) {
      std::freopen(log.c_str(), "w", stdout);
      ::execl(exe.c_str(), exe.c_str(), "--root", (root / "var").c_str(), "--console", "127.0.0.1:0", "--port", "0",
              nullptr);
      std::_Exit(127);
    }
    const std::regex re("clients: port (\\d+)"), console_re("console: http://127\\.0\\.0\\.1:(\\d+)/");
    for (int i = 0; i < 200 && (port == 0 || console == 0); ++i) {
      std::this_thread::sleep_for(100ms);
      std::ifstream in(log);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      std::smatch m;
      if (std::regex_search(text, m, re)) port = std::stoi(m[1]);
      if (std::regex_search(text, m, console_re)) console = std::stoi(m[1]);
    }
  }
  // The console's /metrics page, empty when it cannot be read.
  std::string Metrics() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(console));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string text;
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[8192];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
  }
  // User and system CPU seconds the server has used so far.
  double CpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const size_t close = text.rfind(')');  // the command name may hold spaces
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    double ticks = 0;
    for (int i = 3; fields >> f && i <= 15; ++i)
      if (i == 14 || i == 15) ticks += std::stod(f);  // utime, stime
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  ~Server() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    if (!std::getenv("KEEP")) fs::remove_all(root, ec);
  }
};

struct LiveResult {
  bool ok = false;
  double delivered_share = 0, delivered_per_s = 0;
  double server_cpu_s = 0;  // over the pushes and their delivery
  std::vector<int64_t> latency;  // microseconds, every tenth client
  std::vector<int64_t> new_keys, known_keys;  // the same, by the feeder's pass
  std::string metrics;
};

// 249 subscribers and a feeder on a server of its own; the subscribers
// either wait in epoll (and the server's sends wake them across cores) or
// busy-poll, as terminals on other machines cost the server no wake-ups.
LiveResult LivePhase(int rate, int seconds, int clients, bool busy_poll, int32_t base_time) {
  LiveResult r;
  Server server;
  if (server.port == 0) return r;
  std::vector<std::unique_ptr<TClientLink>> links;
  for (int i = 0; i < clients; ++i) {
    links.push_back(std::make_unique<TClientLink>());
    if (!links.back()->Connect("127.0.0.1", server.port)) return r;
    links.back()->Send("protocol.subscribe.add.", 0, "bcast.ticks.");
  }
  std::this_thread::sleep_for(500ms);

  // The feeder pushes every 10 ms, each tick a new key (the costlier store)
  // until it comes round to its first scrip again.
  const int total = rate * seconds;
  std::thread feeder([&] {
    TClientLink f;
    if (!f.Connect("127.0.0.1", server.port)) return;
    FeedStamped(f, rate, seconds, base_time, kScrips);
    std::this_thread::sleep_for(1s);
  });
  int64_t delivered = 0;
  const double cpu_before = server.CpuSeconds();
  const auto start = steady_clock::now();
  const auto stop = start + seconds * 1s + 3s;
  int64_t last_receipt_us = 0;
  TSubscriberSweep sweep(links);
  while (delivered < static_cast<int64_t>(total) * clients && steady_clock::now() < stop) {
    sweep.Wait(busy_poll ? 0 : 100, [&](size_t i, const TReceivedMsg& m, int64_t now) {
      const size_t n = TickCount(m.data.size());
      delivered += static_cast<int64_t>(n);
      last_receipt_us = now;
      if (i % 10 == 0)
        for (size_t k = 0; k < n; ++k) {
          const Tick2 t = TickAt(m.data.data(), m.data.size(), k);
          const int64_t us = now - t.GetI64(tick2::kTotalBuy);
          r.latency.push_back(us);
          (t.TickTime() - base_time < kScrips / 10 ? r.new_keys : r.known_keys).push_back(us);
        }
    });
  }
  r.server_cpu_s = server.CpuSeconds() - cpu_before;
  feeder.join();
  const double live_s = static_cast<double>(last_receipt_us - duration_cast<microseconds>(start.time_since_epoch()).count()) / 1e6;
  r.delivered_share = static_cast<double>(delivered) / (static_cast<double>(total) * clients);
  r.delivered_per_s = static_cast<double>(delivered) / live_s;
  r.metrics = server.Metrics();
  r.ok = true;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 4 ? std::atoi(argv[4]) : 249;  // the feeder takes the 250th slot
  const int rate = argc > 1 ? std::atoi(argv[1]) : 10000;         // ticks per second
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  // The log fills at the pace of storing and broadcasting each pushed batch
  // to the watcher.
  const int log_records = argc > 3 ? std::atoi(argv[3]) : 100000;
  const int32_t base_time = DateTimeToTickTime(Now()) - 60000;
  std::printf("%d clients, feeder at %d ticks per second; latency push->receipt in ms\n", clients, rate);
  std::printf("%-22s %10s %12s %7s %7s %7s %7s   %-21s %-21s %12s   %s\n", "subscribers", "delivered", "ticks/s", "p50", "p99",
              "p99.9", "max", "new keys p50/p99", "known keys p50/p99", "server CPU s", "server arrival->last send p50/p99/p99.9 <= ms");
  for (const bool busy_poll : {false, true}) {
    LiveResult r = LivePhase(rate, seconds, clients, busy_poll, base_time);
    if (!r.ok) {
      std::fprintf(stderr, "server did not start\n");
      return 1;
    }
    auto& l = r.latency;
    const double max_ms = l.empty() ? 0.0 : static_cast<double>(*std::max_element(l.begin(), l.end())) / 1000.0;
    const auto pair = [](const std::vector<int64_t>& v) {
      return v.empty() ? std::string("-") : fmt::format("{:.2f} / {:.2f}", Percentile(v, 0.5) / 1000, Percentile(v, 0.99) / 1000);
    };
    std::printf("%-22s %10.3f %12.0f %7.2f %7.2f %7.2f %7.2f   %-21s %-21s %12.2f   %.2f / %.2f / %.2f\n",
                busy_poll ? "busy-polling" : "waiting in epoll", r.delivered_share, r.delivered_per_s,
                Percentile(l, 0.50) / 1000, Percentile(l, 0.99) / 1000, Percentile(l, 0.999) / 1000, max_ms,
                pair(r.new_keys).c_str(), pair(r.known_keys).c_str(), r.server_cpu_s, HistogramBoundMs(r.metrics, 0.5),
                HistogramBoundMs(r.metrics, 0.99), HistogramBoundMs(r.metrics, 0.999));
    std::fflush(stdout);
  }
  std::printf("\n");

  // Catch-up phase, on a server of its own (the live phase used slot 250, after
  // which a server takes no new clients until the operator's "Check Max"): a
  // log of distinct keys, then one late joiner from 0.
  {
    Server server;
    if (server.port == 0) return 1;
    TClientLink f, watcher;
    if (!f.Connect("127.0.0.1", server.port) || !watcher.Connect("127.0.0.1", server.port)) return 1;
    watcher.Send("protocol.subscribe.add.", 0, "bcast.ticks.");
    std::this_thread::sleep_for(300ms);
    const auto fill_start = steady_clock::now();
    int64_t got = 0;
    for (int sent = 0; sent < log_records; sent += 5000) {
      TickStream s;
      for (int i = sent; i < std::min(log_records, sent + 5000); ++i)
        AppendTick(s, Stamped(200001 + i, base_time + i / 20, 0));
      f.Send("scast.ticks.fill.", sent, s);
      TReceivedMsg m;
      while (watcher.Receive(m, 0ms)) got += static_cast<int64_t>(TickCount(m.data.size()));
    }
    TReceivedMsg m;
    // The watcher sees the broadcast reach the end of the fill.
    while (got < log_records && watcher.Receive(m, 10s)) got += static_cast<int64_t>(TickCount(m.data.size()));
    const double fill_s = duration<double>(steady_clock::now() - fill_start).count();
    std::printf("%-44s %12.0f\n", "log fill: records stored per second", log_records / fill_s);

    TClientLink late;
    late.Connect("127.0.0.1", server.port);
    const auto t0 = steady_clock::now();
    late.Send("protocol.subscribe.add.", 0, "bcast.ticks.");
    int64_t caught = 0;
    while (late.Receive(m, 3s)) caught += static_cast<int64_t>(TickCount(m.data.size()));
    const double catch_s = duration<double>(steady_clock::now() - t0).count() - 3.0;
    std::printf("%-44s %12lld\n", "late joiner: records received", static_cast<long long>(caught));
    std::printf("%-44s %12.0f\n", "late joiner: catch-up records per second", caught / catch_s);
  }
  return 0;
}
