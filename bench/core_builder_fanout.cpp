// The fan-out fed as the exchange feeds feed it: a tick builder's batch
// output (TTickBatchOutput, flushed at the end of every "datagram") hands
// batches to the server core's Ingest on the event loop, and 249
// loopback clients subscribe. Latency from the tick's write into the
// builder (and from the batch's hand-over) to its receipt; delivered /
// offered per client and the largest LastSent lag at 20k, 50k and 100k
// ticks per second offered.

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "Percentile.h"
#include "SubscriberSweep.h"
#include "core/W5TickoraMain.h"
#include "net/ClientLink.h"
#include "store/Tick2Record.h"
#include "support/Clock.h"
#include "support/UtilsDir.h"
#include "support/UtilsRegistry.h"
#include "ticks/TickBatchOutput.h"

using namespace std::chrono;
namespace fs = std::filesystem;

namespace {


struct RunResult {
  int64_t offered = 0;
  double min_share = 0, mean_share = 0;
  int32_t max_lag = 0;
  std::vector<int64_t> from_write, from_handover;  // microseconds
};


// One server on its own data root and event-loop thread; the builder writes
// `rate` ticks a second for `seconds`, a "datagram" of rate/1000 ticks each
// millisecond, each datagram ending with the parser's end-of-block signal.
RunResult Run(int rate, int seconds, int clients, bool timed_only, bool busy_poll) {
  const fs::path root = fs::temp_directory_path() / ("tickora_bench_builder_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  SetDataRoot(root.string());
  SetSettingsFile("");
  WriteSettingInteger("FanOutTimedOnly", timed_only ? 1 : 0);

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  ServerOptions options;
  options.client_port_given = true;
  options.client_port = 0;
  auto main = std::make_unique<TFormW5TickoraMain>(io, options);
  main->FormActivate();
  const int port = main->TcpServer().BoundPort();
  std::thread loop([&io] { io.run(); });

  std::vector<std::unique_ptr<TClientLink>> links;
  for (int i = 0; i < clients; ++i) {
    links.push_back(std::make_unique<TClientLink>());
    if (!links.back()->Connect("127.0.0.1", port)) std::exit(1);
    links.back()->Send("protocol.subscribe.add.", 0, "bcast.ticks.");
  }
  std::this_thread::sleep_for(500ms);

  RunResult r;
  r.offered = static_cast<int64_t>(rate) * seconds;
  const int32_t base_time = DateTimeToTickTime(Now()) - 60000;
  TTickBatchOutput builder("scast.ticks.nse.%d");
  builder.OnTickBatch.Set([&](int32_t, char, const std::string&, const Bytes& batch, int32_t, uint8_t) {
    // The hand-over time rides in the record as its distance from the write.
    Bytes copy = batch;
    const int64_t now = MonoMicros();
    for (size_t k = 0; k < TickCount(copy.size()); ++k) {
      Tick2 t = TickAt(copy.data(), copy.size(), k);
      t.SetF32(tick2::kAvgPrice, static_cast<float>(now - t.GetI64(tick2::kTotalBuy)));
      std::memcpy(copy.data() + k * tick2::kSize, t.Bytes(), tick2::kSize);
    }
    main->Ingest().Take(IngestSource::Feed, copy);
  });
  std::atomic<bool> feeding{true};
  int64_t written = 0;
  int32_t max_lag = 0;
  boost::asio::steady_timer timer(io);
  const auto start = steady_clock::now();
  std::function<void()> tick = [&] {
    const auto due_ms = duration_cast<milliseconds>(steady_clock::now() - start).count() + 1;
    const int64_t due = std::min<int64_t>(r.offered, due_ms * rate / 1000);
    for (; written < due; ++written) {
      Tick2 t;
      InitTick2(t, 'N');
      t.SetTickTime(base_time + static_cast<int32_t>(written / 1000));
      t.SetScripNo(1 + static_cast<int32_t>(written % 100000));
      t.Kind = 'P';
      t.SetI64(tick2::kTotalBuy, MonoMicros());
      builder.WriteTick(t, true);
    }
    builder.OnSignal("parser", "datapacket.over.");
    max_lag = std::max(max_lag, main->MemoryLog().LastSeqNo() - main->Stream().LastSent());
    if (written >= r.offered) {
      // The last records wait for the builder's age limit, as on a feed that goes quiet.
      if (builder.Pending() == 0) {
        feeding = false;
        return;
      }
    }
    timer.expires_after(1ms);
    timer.async_wait([&](const boost::system::error_code& ec) {
      if (!ec) tick();
    });
  };
  boost::asio::post(io, tick);

  std::vector<int64_t> got(static_cast<size_t>(clients), 0);
  const auto stop = steady_clock::now() + seconds * 1s + 5s;
  TSubscriberSweep sweep(links);
  int64_t complete = 0;  // clients that have every tick
  while (steady_clock::now() < stop && complete < clients) {
    sweep.Wait(busy_poll ? 0 : 100, [&](size_t i, const TReceivedMsg& m, int64_t now) {
      const size_t n = TickCount(m.data.size());
      const bool short_before = got[i] < r.offered;
      got[i] += static_cast<int64_t>(n);
      if (short_before && got[i] >= r.offered) ++complete;
      if (i % 10 == 0)
        for (size_t k = 0; k < n; ++k) {
          const Tick2 t = TickAt(m.data.data(), m.data.size(), k);
          const int64_t wrote = t.GetI64(tick2::kTotalBuy);
          r.from_write.push_back(now - wrote);
          r.from_handover.push_back(now - wrote - static_cast<int64_t>(t.GetF32(tick2::kAvgPrice)));
        }
    });
  }
  boost::asio::post(io, [&] {
    max_lag = std::max(max_lag, main->MemoryLog().LastSeqNo() - main->Stream().LastSent());
    timer.cancel();
    work.reset();
    io.stop();
  });
  loop.join();
  r.max_lag = max_lag;
  r.min_share = 1e9;
  double sum = 0;
  for (int64_t g : got) {
    const double share = static_cast<double>(g) / static_cast<double>(r.offered);
    r.min_share = std::min(r.min_share, share);
    sum += share;
  }
  r.mean_share = sum / clients;
  links.clear();
  main.reset();
  fs::remove_all(root);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 249;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::printf("Through the builders' batch output, %d subscribed clients, %d s per run\n\n", clients, seconds);
  std::printf("%-26s %8s %9s %9s %9s %9s   (ms, from the write into the builder | from the batch hand-over)\n",
              "latency at 10,000 ticks/s", "", "p50", "p99", "p99.9", "max");
  struct Mode {
    const char* label;
    bool timed_only, busy_poll;
  };
  // Busy-polling subscribers stand for terminals on other machines: they
  // cost the server's sends no wake-ups across this machine's cores.
  for (const Mode& m : {Mode{"timed only (old)", true, false}, Mode{"after every batch", false, false},
                        Mode{"  busy-polling clients", false, true}}) {
    RunResult r = Run(10000, seconds, clients, m.timed_only, m.busy_poll);
    const auto &fw = r.from_write, &fh = r.from_handover;
    std::printf("%-26s %8s %9.2f %9.2f %9.2f %9.2f\n", m.label, "write", Percentile(fw, 0.5) / 1000, Percentile(fw, 0.99) / 1000, Percentile(fw, 0.999) / 1000,
                fw.empty() ? 0.0 : *std::max_element(fw.begin(), fw.end()) / 1000.0);
    std::printf("%-26s %8s %9.2f %9.2f %9.2f %9.2f\n", "", "handover", Percentile(fh, 0.5) / 1000, Percentile(fh, 0.99) / 1000, Percentile(fh, 0.999) / 1000,
                fh.empty() ? 0.0 : *std::max_element(fh.begin(), fh.end()) / 1000.0);
    std::fflush(stdout);
  }
  std::printf("\n%-26s %12s %14s %14s %14s\n", "throughput", "offered/s", "min deliv/off", "mean deliv/off",
              "max LastSent lag");
  for (int rate : {20000, 50000, 100000})
    for (bool timed_only : {true, false}) {
      const RunResult r = Run(rate, seconds, clients, timed_only, false);
      std::printf("%-26s %12d %14.3f %14.3f %14d\n", timed_only ? "timed only (old)" : "after every batch", rate,
                  r.min_share, r.mean_share, r.max_lag);
      std::fflush(stdout);
    }
  return 0;
}
