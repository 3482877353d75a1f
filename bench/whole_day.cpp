// The whole server from datagram to client socket: all six exchange
// simulators at once into one tickora process with 250 subscribed clients,
// once at the exchanges' peak rates and once at ten times the demo rate.
// Per feed: datagrams sent, received and dropped by the kernel, ticks
// decoded, ticks that reached the clients, and the delay from each trade's
// due send time (the simulator's schedule, so a sender or server that falls
// behind is not forgiven) to every client's receipt. Beside it the machine's
// own ceilings measured in the same run.
//
// whole_day [--seconds N] [--clients N] [--row peak|demo|both] [--storm [--keys N]] [--no-pin]
// The server runs on CPU 0, the simulators and the clients' reader on CPU 1
// (unless --no-pin); each row prints where, the load average, and the
// server's CPU per datagram and per stored change.
// --storm: 250 clients subscribe from 0 at once to a log of N distinct keys
// while the feeds run: the time until all are live, and the delay seen by the
// clients already live meanwhile.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "BroadcastHistogram.h"
#include "MachineCeilings.h"
#include "WholeDayLoad.h"

using namespace load;

namespace {

// Measured once in main before any row and passed to each row, where they divide the row's
// datagram and byte rates.
struct Ceilings {
  double udp = 0, fanout = 0;  // datagrams/s, bytes/s
};

// One rate per entry of kFeedFacts: a positive peak_share scales each feed's own peak, otherwise
// every feed gets the same demo rate times demo_times; Rates(1, 0) is the peak row and Rates(0,
// 10) ten times the demo rate.
std::vector<double> Rates(double peak_share, double demo_times) {
  std::vector<double> r;
  for (const FeedFacts& f : kFeedFacts) r.push_back(peak_share > 0 ? f.peak * peak_share : kDemoRate * demo_times);
  return r;
}

// Reads until every simulator ended, then until the clients see nothing more
// for a second (or the deadline); the time of the last tick received.
double ReadThrough(TClients& clients, TFeedSims& sims, Steady::time_point start, double deadline_s) {
  // Stays 0 if no client ever reads a tick, which the caller then uses as the window.
  double last_tick = 0;
  int64_t seen = clients.Ticks();
  auto quiet_since = Steady::now();
  while (Since(start) < deadline_s) {
    clients.Read(100);
    if (clients.Ticks() != seen) {
      seen = clients.Ticks();
      last_tick = Since(start);
      quiet_since = Steady::now();
    }
    // Both are needed: a quiet second while a simulator is still sending does not end the read.
    if (!sims.Running(start) && Since(quiet_since) > 1.0) break;
  }
  return last_tick;
}

// Set once in main from PinLoad; when false, PrintPlacement skips PinServer.
bool g_pinned = false;

// Where the server and the load run, and the load average, before a row's figures.
void PrintPlacement(TLoadServer& server) {
  std::printf("placement: %s; load average %s\n",
              g_pinned ? PinServer(server.Pid()).c_str() : "not pinned (--no-pin, or one CPU)", LoadAverage().c_str());
}

// Returns 1 when the server does not start or not every client connects, otherwise 0 after
// printing; every server and machine figure is a difference between snapshots taken after the
// clients subscribe and after ReadThrough returns.
int RunRow(const char* label, const std::vector<double>& rates, double seconds, int n, const Ceilings& ceilings) {
  TLoadServer server;
  if (!server.Ok()) return std::fprintf(stderr, "the server did not start:\n%s\n", server.Output().c_str()), 1;
  PrintPlacement(server);
  TClients clients;
  if (!clients.Connect(server.Port(), n)) return std::fprintf(stderr, "only %zu clients connected\n", clients.Count()), 1;
  clients.SubscribeAll(0);
  // Half a second of reading drains what the subscription from 0 brings before the baselines below
  // are taken.
  for (auto t = Steady::now(); Since(t) < 0.5;) clients.Read(50);

  const std::string m0 = server.Metrics();
  const auto udp0 = UdpCounters();
  std::vector<long long> socket_drops0;
  for (size_t f = 0; f < kEveryExchangeFeed.size(); ++f) socket_drops0.push_back(UdpSocketDrops(server.FeedPort(f)));
  const auto cpu0 = ThreadTicks(server.Pid()), self0 = ThreadTicks(::getpid());
  const int64_t bytes0 = clients.Bytes(), ticks0 = clients.Ticks();
  const auto start = Steady::now();
  TFeedSims sims(server, rates, seconds, true);
  // The deadline grows with the row: 10 s of sending allows 10 * 4 + 60 = 100 s.
  const double window = ReadThrough(clients, sims, start, seconds * 4 + 60);
  const auto cpu1 = ThreadTicks(server.Pid()), self1 = ThreadTicks(::getpid());
  const auto udp1 = UdpCounters();
  const std::string m1 = server.Metrics();
  // A series' growth between the two metric snapshots.
  const auto d = [&](const std::string& series) { return Metric(m1, series) - Metric(m0, series); };

  std::printf("\n== %s: %d clients, %.0f s of sending; rates per second over each feed's own run, server and "
              "client figures over the %.2f s to the last tick received\n",
              label, n, seconds, window);
  std::printf("%-12s %8s %8s %8s %6s %7s %7s %9s %10s | %-31s | %s\n", "feed", "target", "sent", "received", "recv/",
              "kernel", "server", "decoded", "to clients", " trade due -> client receipt, ms", "sent -> receipt");
  std::printf("%-12s %8s %8s %8s %6s %7s %7s %9s %10s | %7s %7s %7s %7s | %7s %7s\n", "", "dgram/s", "dgram/s",
              "dgram/s", "sent", "drops", "counted", "ticks/s", "ticks/s", "p50", "p99", "p99.9", "max", "p50", "p99");
  // The predicate keeps every receipt.
  Latencies lat = JoinStamps(sims, clients.Receipts(), [](const Receipt&) { return true; });
  // Indexed by feed in the order of kEveryExchangeFeed, to pick each feed's ticks out of the
  // clients' counts.
  static const char kLetter[] = {'N', 'F', 'U', 'B', 'M', 'X'};
  double sent_all = 0, received_all = 0, drops_all = 0;
  // The stamps are in microseconds, hence the division by 1000 for ms; an empty list prints dashes
  // of the same width.
  const auto sent_p50_p99 = [](const std::vector<int64_t>& v) {
    char text[32];
    std::snprintf(text, sizeof text, "%7.2f %7.2f", Percentile(v, 0.5) / 1000, Percentile(v, 0.99) / 1000);
    return std::string(v.empty() ? "      -       -" : text);
  };
  for (size_t f = 0; f < kEveryExchangeFeed.size(); ++f) {
    const double sent = static_cast<double>(sims.Sent(f));
    // A feed's rates use its own run time when the simulator reports an end, otherwise the whole
    // window.
    const double ran = sims.Ended(f) > 0 ? sims.Ended(f) : window;
    const double received = d(FeedSeries("feed_received_blocks_total", f));
    // The server's own count of kernel drops, printed beside the drops read from the socket
    // itself.
    const double counted = d(FeedSeries("feed_kernel_drops_total", f));
    const double drops = static_cast<double>(UdpSocketDrops(server.FeedPort(f)) - socket_drops0[f]);
    sent_all += sent;
    received_all += received;
    drops_all += drops;
    std::printf("%-12s %8.0f %8.0f %8.0f %6.3f %7.0f %7.0f %9.0f %10.0f | %s | %s\n", kEveryExchangeFeed[f].connection,
                rates[f], sent / ran, received / ran, sent > 0 ? received / sent : 0, drops, counted,
                d(BuilderSeries(f)) / window, static_cast<double>(clients.TicksOf(kLetter[f])) / window,
                LatencyMs(lat.due[f]).c_str(), sent_p50_p99(lat.sent_at[f]).c_str());
  }
  // Every feed's due delays merged for the summary row and the p99 goal.
  const std::vector<int64_t> all = Latencies::All(lat.due);
  // Unlike the feed rows, this row divides by the window, not by each feed's run time.
  std::printf("%-12s %8s %8.0f %8.0f %6.3f %7.0f %7s %9s %10s | %s | %s\n", "all feeds", "", sent_all / window,
              received_all / window, sent_all > 0 ? received_all / sent_all : 0, drops_all, "", "", "",
              LatencyMs(all).c_str(), sent_p50_p99(Latencies::All(lat.sent_at)).c_str());

  const double stored = d("tickora_log_sequence");
  const double bytes = static_cast<double>(clients.Bytes() - bytes0);
  // Least over most per client: 9,990 against 10,000 ticks gives 0.999, below the 0.9995 goal.
  const auto [least, most] = std::minmax_element(clients.PerClient().begin(), clients.PerClient().end());
  const double client_share = *most > 0 ? static_cast<double>(*least) / static_cast<double>(*most) : 0;
  const double datagram_share = sent_all > 0 ? received_all / sent_all : 0;
  std::printf("%-60s %14.0f\n", "changes stored/s", stored / window);
  std::printf("%-60s %14.0f\n", "ticks into the store/s", d("tickora_store_ticks_total") / window);
  std::printf("%-60s %14.0f\n", "broadcast frames/s", d("tickora_fanout_broadcasts_total") / window);
  // Divided by n to give one client's average.
  std::printf("%-60s %14.0f\n", "ticks/s read by one client (a key's changes between runs merge)",
              static_cast<double>(clients.Ticks() - ticks0) / n / window);
  std::printf("%-60s %14.0f\n", "bytes/s delivered to clients (read by them)", bytes / window);
  std::printf("%-60s %14.3f\n", "delivered/offered: datagrams received / sent", datagram_share);
  std::printf("%-60s %14.3f\n", "delivered/offered: ticks of the least / most served client", client_share);
  std::printf("%-60s %14.3f\n", "datagrams received / plain UDP recv ceiling", received_all / window / ceilings.udp);
  std::printf("%-60s %14.3f\n", "bytes delivered / loopback fan-out ceiling", bytes / window / ceilings.fanout);
  std::printf("%-60s %14lld\n", "machine UDP RcvbufErrors (all sockets)", udp1.at("RcvbufErrors") - udp0.at("RcvbufErrors"));
  std::printf("%-60s %14lld\n", "machine UDP InErrors (all sockets)", udp1.at("InErrors") - udp0.at("InErrors"));
  std::printf("%-60s %14.0f\n", "followed trade records a client got that no stamp names",
              static_cast<double>(lat.unmatched) / n);
  std::printf("%-60s %5.2f / %.2f / %.2f\n", "server's own arrival -> last send p50 / p99 / p99.9 <= ms",
              HistogramBoundMs(m1, 0.5, m0), HistogramBoundMs(m1, 0.99, m0), HistogramBoundMs(m1, 0.999, m0));
  const ProcessCpu used = CpuBetween(cpu0, cpu1);
  // Zero instead of a division when nothing was received or stored.
  std::printf("%-60s %14.2f\n", "server CPU us per datagram received", received_all > 0 ? used.run_s * 1e6 / received_all : 0);
  std::printf("%-60s %14.2f\n", "server CPU us per change stored", stored > 0 ? used.run_s * 1e6 / stored : 0);
  std::printf("%-60s %14.3f\n", "server run-queue wait (ready without a CPU) / window", used.ready_s / window);
  std::printf("server CPU per thread (share of one core): %s\n", ThreadCpuText(cpu0, cpu1, window).c_str());
  std::printf("this load process (the clients' reader): %s\n", ThreadCpuText(self0, self1, window).c_str());
  // Needs both the feed sockets' own drops to be zero and the machine-wide RcvbufErrors unchanged.
  const bool no_drops = drops_all == 0 && udp1.at("RcvbufErrors") == udp0.at("RcvbufErrors");
  // With 100,000 datagrams sent, 0.9995 allows at most 50 to go missing.
  const bool whole = datagram_share >= 0.9995 && client_share >= 0.9995;
  std::printf("load average at the end %s\n", LoadAverage().c_str());
  std::printf("goals: zero kernel drops %s; delivered/offered 1.000 %s; p99 due -> receipt < 5 ms %s\n",
              no_drops ? "held" : "MISSED", whole ? "held" : "MISSED",
              !all.empty() && Percentile(all, 0.99) < 5000 ? "held" : "MISSED");
  std::fflush(stdout);
  return 0;
}

// Fills the log through one connection, lets the feeds run, then has n clients subscribe from 0 at
// once; returns 1 if the server, the pusher or the clients fail, or the log never reaches keys.
int RunStorm(int keys, double seconds, int n) {
  TLoadServer server;
  if (!server.Ok()) return std::fprintf(stderr, "the server did not start:\n%s\n", server.Output().c_str()), 1;
  PrintPlacement(server);
  // The storm's keys are scrips first_scrip to first_scrip + keys - 1; only ticks in that range
  // count toward a client's fill.
  const int32_t first_scrip = 300001;
  {
    // Scoped so the pusher is gone at the closing brace, before the wait for its slot.
    TClientLink pusher;
    if (!pusher.Connect("127.0.0.1", server.Port())) return 1;
    // Twenty keys share each time step, 60000 steps before now: 200,000 keys span 10,000 steps.
    const int32_t base_time = DateTimeToTickTime(Now()) - 60000;
    // Chunks of 5000 keys with their offset as the second argument: 200,000 keys take 40 sends.
    for (int sent = 0; sent < keys; sent += 5000) {
      TickStream s;
      for (int i = sent; i < std::min(keys, sent + 5000); ++i)
        AppendTick(s, Stamped(first_scrip + i, base_time + i / 20, 0));
      pusher.Send("scast.ticks.fill.", sent, s);
    }
    if (!WaitUntil([&] { return Metric(server.Metrics(), "tickora_log_keys") >= keys; }, 300s))
      return std::fprintf(stderr, "the log did not reach %d keys\n", keys), 1;
  }
  // The pusher's slot is free again before the clients come.
  WaitUntil([&] { return Metric(server.Metrics(), "tickora_fanout_slots_in_use") == 0; }, 20s);
  const std::vector<double> rates = Rates(0, 10);
  const auto start = Steady::now();
  TFeedSims sims(server, rates, seconds, true);
  std::this_thread::sleep_for(1s);  // the feeds are flowing when the storm starts
  TClients clients;
  if (!clients.Connect(server.Port(), n)) return std::fprintf(stderr, "only %zu clients connected\n", clients.Count()), 1;
  const int64_t storm_us = MonoMicros();
  const auto self0 = ThreadTicks(::getpid()), cpu0 = ThreadTicks(server.Pid());
  clients.SubscribeAll(0);
  std::vector<int> fill(n, 0);
  std::vector<int64_t> live_at(n, -1);
  int live = 0;
  double server_all_live = -1;
  auto polled = Steady::now();
  // Stops at the deadline, or once every client is live and the simulators have ended.
  while (Since(start) < seconds + 300 && (live < n || sims.Running(start))) {
    clients.Read(100, [&](size_t i, const Tick2& t, int64_t now) {
      // A client counts as live the moment its count of storm-key ticks reaches keys; the == makes
      // that happen once per client.
      if (t.ScripNo() >= first_scrip && t.ScripNo() < first_scrip + keys && ++fill[i] == keys) {
        live_at[i] = now;
        ++live;
      }
    });
    // Polls the server at most every quarter second, and only until it first reports n clients
    // streaming; stays -1 if that never happens.
    if (server_all_live < 0 && Since(polled) > 0.25) {
      polled = Steady::now();
      if (Metric(server.Metrics(), "tickora_fanout_clients_streaming") >= n)
        server_all_live = static_cast<double>(MonoMicros() - storm_us) / 1e6;
    }
  }
  sims.Running(start);
  const double storm_s = static_cast<double>(MonoMicros() - storm_us) / 1e6;
  const auto self1 = ThreadTicks(::getpid()), cpu1 = ThreadTicks(server.Pid());
  std::vector<double> live_s;
  // Starts at the storm and moves to the last client's live time; with no live client it stays at
  // the storm's start.
  int64_t all_live_us = storm_us;
  for (const int64_t at : live_at)
    if (at >= 0) {
      live_s.push_back(static_cast<double>(at - storm_us) / 1e6);
      all_live_us = std::max(all_live_us, at);
    }
  // Receipts of a client after it went live and no later than the last client going live.
  const auto during = JoinStamps(sims, clients.Receipts(), [&](const Receipt& r) {
    return live_at[r.client] >= 0 && r.at_us >= live_at[r.client] && r.at_us <= all_live_us;
  });
  // Only receipts after the last client went live.
  const auto after = JoinStamps(sims, clients.Receipts(), [&](const Receipt& r) { return r.at_us > all_live_us; });
  std::printf("\n== catch-up storm: %d clients subscribe from 0 at once to a log of %d keys; feeds at %.0f "
              "datagrams/s each\n",
              n, keys, rates[0]);
  std::printf("%-56s %10zu\n", "clients that received the whole log", live_s.size());
  // The 0 percentile is the earliest client to hold the whole log.
  std::printf("%-56s %10.2f\n", "seconds until the first client had the whole log", live_s.empty() ? -1 : Percentile(live_s, 0));
  std::printf("%-56s %10.2f\n", "seconds until half of them had it", live_s.empty() ? -1 : Percentile(live_s, 0.5));
  // -1 unless every client became live.
  std::printf("%-56s %10.2f\n", "seconds until all had it",
              static_cast<int>(live_s.size()) == n ? *std::max_element(live_s.begin(), live_s.end()) : -1);
  std::printf("%-56s %10.2f\n", "seconds until the server counted all as streaming", server_all_live);
  std::printf("%-56s %s\n", "", "    p50     p99   p99.9     max | sent->receipt p50, p99 (ms)");
  for (const auto& [what, l] : {std::pair<const char*, const Latencies*>{"live clients during the storm", &during},
                                {"every client after the storm", &after}}) {
    const std::vector<int64_t> due = Latencies::All(l->due), sent = Latencies::All(l->sent_at);
    std::printf("trade due -> receipt, %-35s %s | %7.2f %7.2f (%zu receipts)\n", what, LatencyMs(due).c_str(),
                Percentile(sent, 0.5) / 1000, Percentile(sent, 0.99) / 1000, due.size());
  }
  std::printf("over the %.1f s from the storm to the end: server CPU %s; this load process %s\n", storm_s,
              ThreadCpuText(cpu0, cpu1, storm_s).c_str(), ThreadCpuText(self0, self1, storm_s).c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

// The storm skips the ceilings and the rows; otherwise --row demo skips the peak row, --row peak
// stops after it, and both runs peak first and stops if it fails.
int main(int argc, char** argv) {
  CLI::App app{"whole-server load: every feed at once into one tickora with many clients"};
  double seconds = 10;
  int clients = 250, keys = 200000;
  bool storm = false, no_pin = false;
  std::string row = "both";
  app.add_option("--seconds", seconds, "seconds of sending per row (default 10)");
  app.add_option("--clients", clients, "subscribed clients (default 250)");
  app.add_option("--row", row, "peak, demo or both (default)")->check(CLI::IsMember({"peak", "demo", "both"}));
  app.add_flag("--storm", storm, "the catch-up storm instead of the rate rows");
  app.add_option("--keys", keys, "distinct keys in the storm's log (default 200000)");
  app.add_flag("--no-pin", no_pin, "leave the server and the load where the scheduler puts them");
  CLI11_PARSE(app, argc, argv);
  // Pinning is on only if not refused and PinLoad succeeds.
  g_pinned = !no_pin && PinLoad();
  if (storm) return RunStorm(keys, seconds, clients);

  Ceilings c;
  c.udp = ceiling::PlainUdpReceive(1.0);
  c.fanout = ceiling::LoopbackFanOut(clients, 1.0);
  std::printf("machine ceilings in this run: plain UDP recv loop %.0f datagrams/s (512 B); loopback fan-out of one "
              "writer to %d TCP sockets %.0f bytes/s\n",
              c.udp, clients, c.fanout);
  if (row != "demo" && RunRow("peak rates", Rates(1, 0), seconds, clients, c) != 0) return 1;
  return row == "peak" ? 0 : RunRow("ten times the demo rate", Rates(0, 10), seconds, clients, c);
}
