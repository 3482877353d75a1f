// The real server with subscribed TCP clients and a feeder at a fixed rate,
// run twice: without publishing, then publishing to a local nats-server with
// JetStream. Prints the fan-out's rate and push-to-receipt latency of both
// runs, and the records per second stored and acknowledged in the stream.
#include <nats/nats.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Percentile.h"
#include "StampedTicks.h"
#include "SubscriberSweep.h"
#include "core/NatsNames.h"
#include "net/ClientLink.h"
#include "testing/Process.h"
#include "testing/ServerProcess.h"
#include "testing/Udp.h"
#include "store/Tick2Record.h"
#include "support/Clock.h"

using namespace std::chrono;
namespace fs = std::filesystem;

namespace {


uint64_t StreamMessages(jsCtx* js) {
  jsStreamInfo* si = nullptr;
  if (js_GetStreamInfo(&si, js, nats_names::kStream, nullptr, nullptr) != NATS_OK) return 0;
  const uint64_t n = si->State.Msgs;
  jsStreamInfo_Destroy(si);
  return n;
}

struct Run {
  double delivered_ratio = 0, fan_out_rate = 0, p50 = 0, p99 = 0, max = 0;
  double stored_rate = 0;
  uint64_t stored = 0;
};

Run Measure(const fs::path& root, const std::string& nats_url, int clients, int rate, int seconds, jsCtx* js) {
  Run r;
  std::vector<std::string> args = {"--port", "0"};
  if (!nats_url.empty()) {
    args.push_back("--nats");
    args.push_back(nats_url);
  }
  fs::create_directories(root / "var");  // the process's output goes there
  TickoraProcess server((root / "var").string(), args);
  const int port = server.Port();
  if (port == 0) return r;
  std::vector<std::unique_ptr<TClientLink>> links;
  for (int i = 0; i < clients; ++i) {
    links.push_back(std::make_unique<TClientLink>());
    links.back()->Connect("127.0.0.1", port);
    links.back()->Send("protocol.subscribe.add.", 0, "bcast.ticks.");
  }
  std::this_thread::sleep_for(1s);  // the publisher finds its stream
  const int total = rate * seconds;
  const int32_t base_time = DateTimeToTickTime(Now()) - 60000;
  const auto start = steady_clock::now();
  std::thread feeder([&] {
    TClientLink f;
    if (!f.Connect("127.0.0.1", port)) return;
    FeedStamped(f, rate, seconds, base_time);
    std::this_thread::sleep_for(500ms);
  });
  std::vector<int64_t> latency;
  int64_t delivered = 0, last_receipt = 0;
  const auto stop = start + seconds * 1s + 3s;
  TSubscriberSweep sweep(links);
  while (delivered < static_cast<int64_t>(total) * clients && steady_clock::now() < stop) {
    sweep.Wait(100, [&](size_t i, const TReceivedMsg& m, int64_t now) {
      const size_t n = TickCount(m.data.size());
      delivered += static_cast<int64_t>(n);
      last_receipt = now;
      if (i == 0)
        for (size_t k = 0; k < n; ++k) latency.push_back(now - TickAt(m.data.data(), m.data.size(), k).GetI64(tick2::kTotalBuy));
    });
  }
  feeder.join();
  const int64_t start_us = duration_cast<microseconds>(start.time_since_epoch()).count();
  r.delivered_ratio = static_cast<double>(delivered) / (static_cast<double>(total) * clients);
  r.fan_out_rate = static_cast<double>(delivered) / clients / (static_cast<double>(last_receipt - start_us) / 1e6);
  r.p50 = Percentile(latency, 0.5) / 1000;
  r.p99 = Percentile(latency, 0.99) / 1000;
  r.max = latency.empty() ? 0 : static_cast<double>(*std::max_element(latency.begin(), latency.end())) / 1000.0;
  if (js != nullptr) {
    // The stream has taken everything when its count stops at the total.
    auto last_change = steady_clock::now();
    uint64_t seen = StreamMessages(js);
    while (seen < static_cast<uint64_t>(total) && steady_clock::now() - last_change < 5s) {
      std::this_thread::sleep_for(20ms);
      const uint64_t n = StreamMessages(js);
      if (n != seen) last_change = steady_clock::now();
      seen = n;
    }
    r.stored = seen;
    r.stored_rate = static_cast<double>(seen) / duration<double>(last_change - start).count();
  }
  links.clear();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int rate = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int clients = argc > 3 ? std::atoi(argv[3]) : 20;
  const fs::path root = fs::temp_directory_path() / ("tickora_bench_nats_" + std::to_string(::getpid()));
  fs::create_directories(root / "plain");
  fs::create_directories(root / "nats");
  if (::access("/usr/sbin/nats-server", X_OK) != 0) {
    std::fprintf(stderr, "nats-server is not installed (scripts/install-deps.sh)\n");
    return 1;
  }
  const int nats_port = FreeTcpPort();
  ChildProcess nats("/usr/sbin/nats-server",
                    {"-js", "-a", "127.0.0.1", "-p", std::to_string(nats_port), "-sd", (root / "store").string()},
                    (root / "nats.log").string());
  const std::string url = "nats://127.0.0.1:" + std::to_string(nats_port);
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  for (int i = 0; i < 50 && natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK; ++i) std::this_thread::sleep_for(100ms);
  if (nc == nullptr || natsConnection_JetStream(&js, nc, nullptr) != NATS_OK) {
    std::fprintf(stderr, "cannot reach nats-server\n");
    return 1;
  }

  const Run plain = Measure(root / "plain", "", clients, rate, seconds, nullptr);
  const Run published = Measure(root / "nats", url, clients, rate, seconds, js);

  std::printf("%-48s %12s %12s\n", "measure", "no NATS", "NATS");
  std::printf("%-48s %12d %12d\n", "feeder records per second", rate, rate);
  std::printf("%-48s %12d %12d\n", "TCP clients", clients, clients);
  std::printf("%-48s %12.3f %12.3f\n", "records delivered / records due", plain.delivered_ratio, published.delivered_ratio);
  std::printf("%-48s %12.0f %12.0f\n", "fan-out records per second (one client)", plain.fan_out_rate, published.fan_out_rate);
  std::printf("%-48s %12.1f %12.1f\n", "latency push->receipt p50 ms", plain.p50, published.p50);
  std::printf("%-48s %12.1f %12.1f\n", "latency push->receipt p99 ms", plain.p99, published.p99);
  std::printf("%-48s %12.1f %12.1f\n", "latency push->receipt max ms", plain.max, published.max);
  std::printf("%-48s %12s %12llu\n", "records stored in the stream", "-", static_cast<unsigned long long>(published.stored));
  std::printf("%-48s %12s %12.0f\n", "records published and acknowledged per second", "-", published.stored_rate);

  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  nats.Signal(SIGTERM);
  nats.Wait(10s);
  std::error_code ec;
  if (!std::getenv("KEEP")) fs::remove_all(root, ec);
  return 0;
}
