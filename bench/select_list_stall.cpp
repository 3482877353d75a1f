// What a select list of a full collection costs everyone else: the real
// server holds a large log, one subscriber receives a steady push, and other
// connections each ask for 65,535 scrips at once. Printed: the subscriber's
// longest silence and its push->receipt latency during the lists (goal: no
// silence over 100 ms), and how long each list took to answer.
// Usage: KEYS LIST_SCRIPS ROUNDS.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Percentile.h"
#include "StampedTicks.h"
#include "net/ClientLink.h"
#include "store/Tick2Record.h"
#include "support/Clock.h"
#include "testing/Process.h"
#include "testing/ServerProcess.h"
#include "testing/TempDir.h"

using namespace std::chrono;

namespace {

// Scrips 1..n in a shuffled order, as a terminal's watch list comes.
Bytes ScripList(int32_t n) {
  std::vector<int32_t> scrips(static_cast<size_t>(n));
  std::iota(scrips.begin(), scrips.end(), 1);
  std::shuffle(scrips.begin(), scrips.end(), std::mt19937(7));
  Bytes body;
  body.reserve(static_cast<size_t>(n) * 4);
  for (const int32_t s : scrips)
    for (int b = 0; b < 4; ++b) body.push_back(static_cast<uint8_t>(static_cast<uint32_t>(s) >> (8 * b)));
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t keys = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int32_t list_scrips = argc > 2 ? std::atoi(argv[2]) : 65535;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  TempDir root;
  TickoraProcess server(root.Path(), {"--port", "0"});
  if (server.Port() == 0) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  const int32_t base_time = DateTimeToTickTime(Now()) - 60000;
  {
    TClientLink filler;
    if (!filler.Connect("127.0.0.1", server.Port())) return 1;
    TickStream s;
    for (int32_t k = 1; k <= keys; ++k) {
      AppendTick(s, Stamped(k, base_time, 0));
      if (s.size() == 1000 * tick2::kSize || k == keys) {
        filler.Send("scast.ticks.fill.", k, s);
        s.clear();
      }
    }
  }
  if (!WaitUntil([&] { return server.Counter("KeyDataMem", "RTRecords") >= keys; }, 120s)) {
    std::fprintf(stderr, "the log did not reach %d keys\n", keys);
    return 1;
  }

  TClientLink live;
  if (!live.Connect("127.0.0.1", server.Port())) return 1;
  live.Send("protocol.subscribe.add.", 0, "bcast.ticks.");
  std::this_thread::sleep_for(300ms);
  TReceivedMsg m;
  while (live.Receive(m, 300ms)) {
  }  // the catch-up over the filled log is not what is measured

  // A push every millisecond to scrips already in the log.
  std::atomic<bool> stop{false};
  std::thread pusher([&] {
    TClientLink f;
    if (!f.Connect("127.0.0.1", server.Port())) return;
    auto next = steady_clock::now();
    for (int i = 0; !stop; ++i) {
      TickStream s;
      AppendTick(s, Stamped(1 + i % 1000, base_time + 1 + i / 100, MonoMicros()));
      f.Send("scast.ticks.live.", i, s);
      next += 1ms;
      std::this_thread::sleep_until(next);
    }
  });
  std::vector<double> answer_ms(static_cast<size_t>(rounds));
  std::atomic<bool> listing{false};
  std::thread selector([&] {
    const Bytes list = ScripList(list_scrips);
    // As long without lists first: what the machine's own load costs the subscriber.
    std::this_thread::sleep_for(rounds * 1s + 500ms);
    listing = true;
    for (int r = 0; r < rounds; ++r) {
      std::this_thread::sleep_for(1s);
      TClientLink asker;  // a new connection each time, as a reconnecting terminal would
      if (!asker.Connect("127.0.0.1", server.Port())) break;
      const auto sent = steady_clock::now();
      asker.Send("tickora.select.list.", r + 1, list);
      auto last = sent;
      TReceivedMsg reply;
      while (asker.Receive(reply, 500ms)) last = steady_clock::now();
      answer_ms[static_cast<size_t>(r)] = duration<double, std::milli>(last - sent).count();
    }
    std::this_thread::sleep_for(1s);
    stop = true;
  });

  std::vector<int64_t> latency[2];
  int64_t longest_silence[2] = {0, 0}, previous = MonoMicros();
  while (!stop) {
    if (!live.Receive(m, 200ms)) continue;
    if (!NameMatches(m.name, "bcast.ticks.")) continue;
    const int64_t now = MonoMicros();
    const int phase = listing ? 1 : 0;
    longest_silence[phase] = std::max(longest_silence[phase], now - previous);
    previous = now;
    for (size_t k = 0; k < TickCount(m.data.size()); ++k) {
      const int64_t stamp = TickAt(m.data.data(), m.data.size(), k).GetI64(tick2::kTotalBuy);
      if (stamp > 0) latency[phase].push_back(now - stamp);
    }
  }
  selector.join();
  pusher.join();

  std::printf("log %d keys, lists of %d scrips, %d rounds, a push every 1 ms to the live subscriber\n", keys,
              list_scrips, rounds);
  std::printf("%-22s %18s %30s\n", "", "longest silence ms", "push->receipt p50/p99/max ms");
  for (const int phase : {0, 1}) {
    const auto& l = latency[phase];
    std::printf("%-22s %18.1f %14.2f / %.2f / %.2f\n", phase ? "with lists (goal<100)" : "without lists",
                static_cast<double>(longest_silence[phase]) / 1000, Percentile(l, 0.5) / 1000, Percentile(l, 0.99) / 1000,
                l.empty() ? 0.0 : static_cast<double>(*std::max_element(l.begin(), l.end())) / 1000);
  }
  std::printf("%-28s", "list answered in (ms)");
  for (const double a : answer_ms) std::printf(" %.0f", a);
  std::printf("   (each ends 500 ms after its last frame)\n");
  return 0;
}
