// The whole-day load held for a long stretch at a realistic rate (ten times
// the demo rate on every feed, 250 subscribed clients): every 30 s the
// server's resident memory, open descriptors, memory-log entries and a few
// /metrics totals; at the end each one's slope per minute after the warm-up,
// where a leak shows as a slope that does not flatten.
//
// soak MINUTES [WARMUP_MINUTES (default 1)] [CLIENTS (default 250)]
#include <cstdio>
#include <cstdlib>

#include "WholeDayLoad.h"

using namespace load;

namespace {

struct Sample {
  double minute;
  std::vector<double> values;
};

const std::vector<std::string> kMeasures = {"RSS kB", "anon RSS kB", "open fds", "log entries", "depth keys", "sequence",
                                            "client bytes", "ticks read"};

// Least-squares slope of value k over the samples from the warm-up on.
double SlopePerMinute(const std::vector<Sample>& samples, size_t k, double warmup) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const Sample& s : samples) {
    if (s.minute < warmup) continue;
    n += 1;
    sx += s.minute;
    sy += s.values[k];
    sxx += s.minute * s.minute;
    sxy += s.minute * s.values[k];
  }
  const double den = n * sxx - sx * sx;
  return n >= 2 && den != 0 ? (n * sxy - sx * sy) / den : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 5;
  const double warmup = argc > 2 ? std::atof(argv[2]) : 1;
  const int clients_wanted = argc > 3 ? std::atoi(argv[3]) : 250;
  const bool pinned = PinLoad();
  TLoadServer server;
  if (!server.Ok()) return std::fprintf(stderr, "the server did not start:\n%s\n", server.Output().c_str()), 1;
  std::printf("placement: %s; load average %s\n", pinned ? PinServer(server.Pid()).c_str() : "not pinned (one CPU)",
              LoadAverage().c_str());
  TClients clients;
  clients.KeepReceipts(false);
  if (!clients.Connect(server.Port(), clients_wanted)) return std::fprintf(stderr, "only %zu clients\n", clients.Count()), 1;
  clients.SubscribeAll(0);
  const std::vector<double> rates(kFeedFacts.size(), kDemoRate * 10);
  TFeedSims sims(server, rates, 0, false);
  std::printf("soak: %.0f minutes, every feed at %.0f datagrams/s, %d clients; a row every 30 s\n", minutes, rates[0],
              clients_wanted);
  std::printf("%7s", "minute");
  for (const std::string& m : kMeasures) std::printf(" %14s", m.c_str());
  std::printf("\n");

  std::vector<Sample> samples;
  const auto start = Steady::now();
  double next = 0;
  while (Since(start) < minutes * 60 + 1) {
    clients.Read(100);
    if (Since(start) < next) continue;
    next += 30;
    const std::string m = server.Metrics();
    Sample s{Since(start) / 60,
             {static_cast<double>(StatusKb(server.Pid(), "VmRSS:")), static_cast<double>(StatusKb(server.Pid(), "RssAnon:")),
              static_cast<double>(OpenFds(server.Pid())),
              Metric(m, "tickora_log_keys"), Metric(m, "tickora_log_depth_keys"), Metric(m, "tickora_log_sequence"),
              static_cast<double>(clients.Bytes()), static_cast<double>(clients.Ticks())}};
    std::printf("%7.2f", s.minute);
    for (const double v : s.values) std::printf(" %14.0f", v);
    std::printf("\n");
    std::fflush(stdout);
    samples.push_back(std::move(s));
  }
  sims.Stop();
  std::printf("slope per minute after %.1f minutes of warm-up:\n%7s", warmup, "");
  for (size_t k = 0; k < kMeasures.size(); ++k) std::printf(" %14.1f", SlopePerMinute(samples, k, warmup));
  std::printf("\n");
  return 0;
}
