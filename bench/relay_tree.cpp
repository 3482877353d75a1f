// A tree of real server processes on loopback: one exchange server fed at a
// fixed rate, N LAN relays subscribed to it and M terminals spread over the
// relays (one epoll reader thread per relay), plus one probe terminal on the
// exchange server itself. Per hop: the latency the hop adds to each record
// (p50/p99, the probe's receipt to the relay terminal's), delivered/offered,
// the server's CPU and what it sent. The exchange server's rows for two
// sizes of M show that its cost does not follow the number of terminals.
// CPU (% of one core) and MB sent are per second fed.
// Usage: RATE SECONDS RELAYS TERMINALS... (defaults 1000 5 4 200 1000).
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Percentile.h"
#include "StampedTicks.h"
#include "SubscriberSweep.h"
#include "net/ClientLink.h"
#include "store/Tick2Record.h"
#include "support/Clock.h"
#include "testing/Process.h"
#include "testing/ServerProcess.h"
#include "testing/TempDir.h"

using namespace std::chrono;

namespace {

// A server's CPU seconds so far and the megabytes its client port has sent.
struct Usage {
  double cpu_s = 0, sent_mb = 0;
};

Usage UsageOf(TickoraProcess& server) {
  Usage u;
  const std::string metrics = HttpRequest(server.Console(), "GET", "/metrics").body;
  std::smatch m;
  if (std::regex_search(metrics, m, std::regex(R"(\nprocess_cpu_seconds_total ([0-9.e+-]+))")))
    u.cpu_s = std::stod(m[1]);
  u.sent_mb = server.Counter("TCP Server", "TotalMB");
  return u;
}

std::unique_ptr<TickoraProcess> Relay(const TempDir& dir, int upstream_port) {
  SetSetting(dir.Path(), "D W9Bcast1TcpServerNo", "5");
  SetSetting(dir.Path(), "D W9Bcast1TcpServer", "127.0.0.1");
  SetSetting(dir.Path(), "D W9Bcast1UpstreamPort", std::to_string(upstream_port));
  return std::make_unique<TickoraProcess>(
      dir.Path(), std::vector<std::string>{"--role", "lan-relay", "--exchanges", "NF", "--port", "0"});
}

// The terminals of one server, read by one thread.
struct Group {
  std::vector<std::unique_ptr<TClientLink>> links;
  int64_t delivered = 0;
  // (scrip, receipt in MonoMicros) of every record at every tenth terminal.
  std::vector<std::pair<int32_t, int64_t>> receipts;
  std::vector<int64_t> from_push;  // push to receipt, microseconds, same sample

  void Read(int64_t want, steady_clock::time_point stop) {
    TSubscriberSweep sweep(links);
    while (delivered < want && steady_clock::now() < stop)
      sweep.Wait(100, [&](size_t i, const TReceivedMsg& m, int64_t now) {
        const size_t n = TickCount(m.data.size());
        delivered += static_cast<int64_t>(n);
        if (i % 10 != 0) return;
        for (size_t k = 0; k < n; ++k) {
          const Tick2 t = TickAt(m.data.data(), m.data.size(), k);
          receipts.emplace_back(t.ScripNo(), now);
          from_push.push_back(now - t.GetI64(tick2::kTotalBuy));
        }
      });
  }
};

bool Subscribe(Group& g, int port, int count) {
  for (int i = 0; i < count; ++i) {
    g.links.push_back(std::make_unique<TClientLink>());
    if (!g.links.back()->Connect("127.0.0.1", port) || !g.links.back()->Send("protocol.subscribe.add.", 0, "bcast.ticks."))
      return false;
  }
  return true;
}

struct Row {
  std::string hop;
  size_t terminals = 0;
  double share = 0, p50 = 0, p99 = 0, added_p50 = -1, added_p99 = -1, cpu = 0, sent_mb_s = 0;
};

std::vector<Row> Tree(int rate, int seconds, int relays, int terminals) {
  TempDir exchange_dir;
  TickoraProcess exchange(exchange_dir.Path(), {"--port", "0"});
  if (exchange.Port() == 0) return {};
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::unique_ptr<TickoraProcess>> tier;
  for (int r = 0; r < relays; ++r) {
    dirs.push_back(std::make_unique<TempDir>());
    tier.push_back(Relay(*dirs.back(), exchange.Port()));
    if (tier.back()->Port() == 0) return {};
  }
  for (auto& relay : tier)
    if (!WaitUntil([&] { return relay->Counter("D W9Bcast1", "Connected") == 1; }, 30s)) return {};

  std::vector<Group> groups(static_cast<size_t>(relays) + 1);  // the last: the probe on the exchange
  for (int r = 0; r < relays; ++r)
    if (!Subscribe(groups[static_cast<size_t>(r)], tier[static_cast<size_t>(r)]->Port(),
                   terminals / relays + (r < terminals % relays ? 1 : 0)))
      return {};
  if (!Subscribe(groups.back(), exchange.Port(), 1)) return {};
  std::this_thread::sleep_for(500ms);

  std::vector<Usage> before;
  before.push_back(UsageOf(exchange));
  for (auto& relay : tier) before.push_back(UsageOf(*relay));

  const int total = rate * seconds;
  const int32_t base_time = DateTimeToTickTime(Now()) - 60000;
  const auto start = steady_clock::now();
  std::thread feeder([&] {
    TClientLink f;
    if (!f.Connect("127.0.0.1", exchange.Port())) return;
    FeedStamped(f, rate, seconds, base_time);
    std::this_thread::sleep_for(1s);
  });
  const auto stop = start + seconds * 1s + 10s;
  std::vector<std::thread> readers;
  for (Group& g : groups)
    readers.emplace_back([&g, total, stop] { g.Read(static_cast<int64_t>(total) * static_cast<int64_t>(g.links.size()), stop); });
  feeder.join();
  for (auto& t : readers) t.join();

  // The probe's receipt of each record: where the relay hop starts.
  const Group& probe = groups.back();
  std::vector<int64_t> at_exchange(static_cast<size_t>(total) + 2, -1);
  for (const auto& [scrip, when] : probe.receipts)
    if (scrip > 0 && scrip <= total) at_exchange[static_cast<size_t>(scrip)] = when;

  std::vector<Row> rows;
  // Per second fed: what carrying this rate costs, however long the drain took.
  auto usage_row = [&](Row& row, TickoraProcess& server, const Usage& was) {
    const Usage now = UsageOf(server);
    row.cpu = 100.0 * (now.cpu_s - was.cpu_s) / seconds;
    row.sent_mb_s = (now.sent_mb - was.sent_mb) / seconds;
  };
  Row ex{"exchange -> probe", 1};
  ex.share = static_cast<double>(probe.delivered) / total;
  ex.p50 = Percentile(probe.from_push, 0.5) / 1000;
  ex.p99 = Percentile(probe.from_push, 0.99) / 1000;
  usage_row(ex, exchange, before[0]);
  rows.push_back(ex);
  for (int r = 0; r < relays; ++r) {
    const Group& g = groups[static_cast<size_t>(r)];
    Row row{"relay " + std::to_string(r + 1) + " -> terminals", g.links.size()};
    row.share = static_cast<double>(g.delivered) / (static_cast<double>(total) * static_cast<double>(g.links.size()));
    row.p50 = Percentile(g.from_push, 0.5) / 1000;
    row.p99 = Percentile(g.from_push, 0.99) / 1000;
    std::vector<int64_t> added;
    for (const auto& [scrip, when] : g.receipts)
      if (scrip > 0 && scrip <= total && at_exchange[static_cast<size_t>(scrip)] >= 0)
        added.push_back(when - at_exchange[static_cast<size_t>(scrip)]);
    row.added_p50 = Percentile(added, 0.5) / 1000;
    row.added_p99 = Percentile(added, 0.99) / 1000;
    usage_row(row, *tier[static_cast<size_t>(r)], before[static_cast<size_t>(r) + 1]);
    rows.push_back(row);
  }
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  const int rate = argc > 1 ? std::atoi(argv[1]) : 1000;  // ticks per second
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int relays = argc > 3 ? std::max(1, std::atoi(argv[3])) : 4;
  std::vector<int> sizes;
  for (int i = 4; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {200, 1000};
  // A thousand terminals in one process need more descriptors than the usual soft limit.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  std::printf("feeder at %d ticks/s for %d s into the exchange server; %d LAN relays; latency in ms; load %s", rate,
              seconds, relays, ReadFileText("/proc/loadavg").c_str());
  std::printf("%6s  %-22s %9s %10s %7s %7s %9s %9s %7s %9s\n", "M", "hop", "terminals", "delivered", "p50", "p99",
              "added50", "added99", "CPU %", "sent MB/s");
  for (const int m : sizes) {
    const std::vector<Row> rows = Tree(rate, seconds, relays, m);
    if (rows.empty()) {
      std::fprintf(stderr, "the tree for %d terminals did not start\n", m);
      return 1;
    }
    for (const Row& r : rows) {
      std::printf("%6d  %-22s %9zu %10.4f %7.2f %7.2f ", m, r.hop.c_str(), r.terminals, r.share, r.p50, r.p99);
      if (r.added_p50 < 0)
        std::printf("%9s %9s ", "-", "-");
      else
        std::printf("%9.2f %9.2f ", r.added_p50, r.added_p99);
      std::printf("%7.1f %9.3f\n", r.cpu, r.sent_mb_s);
    }
    std::fflush(stdout);
  }
  std::printf("load at the end %s", ReadFileText("/proc/loadavg").c_str());
  return 0;
}
