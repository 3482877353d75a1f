// The real server with subscribed TCP clients and a feeder at a fixed rate,
// run three times: without publishing, then publishing to a local
// nats-server with JetStream in batch messages, then a message per record.
// Prints the fan-out's rate and push-to-receipt latency of each run, and the
// records per second stored and acknowledged in the stream.
#include <nats/nats.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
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


// The SeqNo of the first or the last record of the stream's message number n.
int64_t EdgeSeqNo(jsCtx* js, uint64_t n, bool first) {
  natsMsg* m = nullptr;
  if (js_GetMsg(&m, js, nats_names::kStream, n, nullptr, nullptr) != NATS_OK) return -1;
  int64_t seq = NatsHeaderInt(m, nats_names::kSeqNo);
  if (first && IsNatsBatchSubject(natsMsg_GetSubject(m))) {
    const auto records = DecodeNatsBatch(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(natsMsg_GetData(m)), static_cast<size_t>(natsMsg_GetDataLength(m))));
    seq = records ? records->front().seq : -1;
  }
  natsMsg_Destroy(m);
  return seq;
}

// Records the stream holds: every pushed record takes the next SeqNo, so the
// first and the last count them in either message form.
uint64_t StreamRecords(jsCtx* js, uint64_t* messages = nullptr) {
  jsStreamInfo* si = nullptr;
  if (js_GetStreamInfo(&si, js, nats_names::kStream, nullptr, nullptr) != NATS_OK) return 0;
  const uint64_t first = si->State.FirstSeq, last = si->State.LastSeq;
  if (messages != nullptr) *messages = si->State.Msgs;
  jsStreamInfo_Destroy(si);
  if (last == 0) return 0;
  const int64_t from = EdgeSeqNo(js, first, true), to = EdgeSeqNo(js, last, false);
  return from > 0 && to >= from ? static_cast<uint64_t>(to - from + 1) : 0;
}

struct Run {
  double delivered_ratio = 0, fan_out_rate = 0, p50 = 0, p99 = 0, max = 0;
  double stored_rate = 0, offered_rate = 0, stored_ratio = 0;
  double behind = 0;  // seconds from the feeder's last push to the stream's last record
  double loop_us = 0, threads_us = 0;  // server CPU per offered record: event loop, its other threads
  uint64_t stored = 0, messages = 0;
};

Run Measure(const fs::path& root, const std::string& nats_url, bool per_record, int clients, int rate, int seconds,
            jsCtx* js) {
  Run r;
  fs::create_directories(root / "var");  // the process's output goes there
  if (!nats_url.empty()) {
    js_DeleteStream(js, nats_names::kStream, nullptr, nullptr);  // each run starts an empty stream
    SetSetting((root / "var").string(), "NatsPerRecordSubjects", per_record ? "1" : "0");
  }
  std::vector<std::string> args = {"--port", "0"};
  if (!nats_url.empty()) {
    args.push_back("--nats");
    args.push_back(nats_url);
  }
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
  const pid_t pid = server.Process().Pid();
  const double loop_before = CpuSeconds(pid, pid), all_before = CpuSeconds(pid);
  const auto start = steady_clock::now();
  std::atomic<int64_t> pushed_ns{0};  // since start, when the feeder's last push went
  std::thread feeder([&] {
    TClientLink f;
    if (!f.Connect("127.0.0.1", port)) return;
    FeedStamped(f, rate, seconds, base_time);
    pushed_ns = duration_cast<nanoseconds>(steady_clock::now() - start).count();
    std::this_thread::sleep_for(500ms);
  });
  // The stream watched while the feed runs: it has taken everything when its
  // count reaches the total, or when it stops for 5 s after the feed.
  std::thread watcher([&] {
    if (js == nullptr) return;
    auto last_change = steady_clock::now();
    uint64_t seen = 0;
    while (seen < static_cast<uint64_t>(total) && (pushed_ns == 0 || steady_clock::now() - last_change < 5s)) {
      std::this_thread::sleep_for(10ms);
      const uint64_t n = StreamRecords(js, &r.messages);
      if (n != seen) last_change = steady_clock::now();
      seen = n;
    }
    // A stream that keeps pace can hold the last record before the feeder
    // has noted its last push (it sleeps out its last 10 ms slot first).
    while (pushed_ns == 0) std::this_thread::sleep_for(1ms);
    r.stored = seen;
    r.stored_ratio = static_cast<double>(seen) / total;
    const double span = duration<double>(last_change - start).count();
    r.stored_rate = static_cast<double>(seen) / span;
    const double pushed = static_cast<double>(pushed_ns.load()) / 1e9;
    r.offered_rate = static_cast<double>(total) / pushed;
    r.behind = std::max(0.0, span - pushed);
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
  watcher.join();
  const int64_t start_us = duration_cast<microseconds>(start.time_since_epoch()).count();
  r.delivered_ratio = static_cast<double>(delivered) / (static_cast<double>(total) * clients);
  r.fan_out_rate = static_cast<double>(delivered) / clients / (static_cast<double>(last_receipt - start_us) / 1e6);
  r.p50 = Percentile(latency, 0.5) / 1000;
  r.p99 = Percentile(latency, 0.99) / 1000;
  r.max = latency.empty() ? 0 : static_cast<double>(*std::max_element(latency.begin(), latency.end())) / 1000.0;
  const double loop = CpuSeconds(pid, pid) - loop_before, all = CpuSeconds(pid) - all_before;
  r.loop_us = loop * 1e6 / total;
  r.threads_us = (all - loop) * 1e6 / total;
  links.clear();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int rate = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int clients = argc > 3 ? std::atoi(argv[3]) : 20;
  const fs::path root = fs::temp_directory_path() / ("tickora_bench_nats_" + std::to_string(::getpid()));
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

  const Run plain = Measure(root / "plain", "", false, clients, rate, seconds, nullptr);
  const Run batch = Measure(root / "batch", url, false, clients, rate, seconds, js);
  const Run single = Measure(root / "single", url, true, clients, rate, seconds, js);

  const Run* runs[] = {&plain, &batch, &single};
  auto row = [&](const char* name, auto value, const char* format, bool nats_only = false) {
    std::printf("%-48s", name);
    for (const Run* r : runs) {
      if (nats_only && r == &plain) std::printf(" %14s", "-");
      else std::printf(format, value(*r));
    }
    std::printf("\n");
  };
  std::printf("%-48s %14s %14s %14s\n", "measure", "no NATS", "NATS batches", "NATS per rec.");
  std::printf("%-48s %14d %14d %14d\n", "feeder records per second", rate, rate, rate);
  std::printf("%-48s %14d %14d %14d\n", "TCP clients", clients, clients, clients);
  row("records delivered / records due", [](const Run& r) { return r.delivered_ratio; }, " %14.3f");
  row("fan-out records per second (one client)", [](const Run& r) { return r.fan_out_rate; }, " %14.0f");
  row("latency push->receipt p50 ms", [](const Run& r) { return r.p50; }, " %14.1f");
  row("latency push->receipt p99 ms", [](const Run& r) { return r.p99; }, " %14.1f");
  row("latency push->receipt max ms", [](const Run& r) { return r.max; }, " %14.1f");
  row("server event loop CPU us per record", [](const Run& r) { return r.loop_us; }, " %14.2f");
  row("server's other threads CPU us per record", [](const Run& r) { return r.threads_us; }, " %14.2f");
  row("records stored in the stream", [](const Run& r) { return static_cast<unsigned long long>(r.stored); }, " %14llu", true);
  row("messages in the stream", [](const Run& r) { return static_cast<unsigned long long>(r.messages); }, " %14llu", true);
  row("records published and acknowledged per second", [](const Run& r) { return r.stored_rate; }, " %14.0f", true);
  row("stream rate / offered rate", [](const Run& r) { return r.stored_rate / r.offered_rate; }, " %14.3f", true);
  row("records stored / records offered", [](const Run& r) { return r.stored_ratio; }, " %14.3f", true);
  row("stream's last record after the last push, s", [](const Run& r) { return r.behind; }, " %14.1f", true);

  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  nats.Signal(SIGTERM);
  nats.Wait(10s);
  std::error_code ec;
  if (!std::getenv("KEEP")) fs::remove_all(root, ec);
  return 0;
}
