// Real processes under load while things go wrong: the server killed at
// random moments and restarted on its data root, a relay's upstream killed
// and restarted, a client frozen. Subscribers resume with the last number
// they hold and end up holding what a fresh subscriber sees, nothing twice.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "PushedTrades.h"
#include "RelayLinks.h"
#include "net/ClientLink.h"
#include "store/Tick2Record.h"
#include "testing/Process.h"
#include "testing/ServerProcess.h"
#include "testing/TempDir.h"

using namespace std::chrono_literals;

namespace {

// Pushes one batch after another from its own thread to whatever port
// port() gives (0 while the server is down), reconnecting after a failed
// send and sending that batch again, until stopped or `batches` are sent.
class LoadFeeder {
 public:
  LoadFeeder(std::string host, std::function<int()> port, std::function<TickStream(int64_t)> make,
             std::chrono::milliseconds pause, int64_t batches = INT64_MAX)
      : host_(std::move(host)), port_(std::move(port)), make_(std::move(make)), pause_(pause), batches_(batches) {
    thread_ = std::thread([this] { Run(); });
  }
  ~LoadFeeder() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int64_t Sent() const { return sent_; }
  bool Done() const { return sent_ == batches_; }

 private:
  void Run() {
    TClientLink link;
    while (!stop_ && sent_ < batches_) {
      if (!link.Connected()) {
        link.Close();
        const int port = port_();
        if (port == 0 || !link.Connect(host_, port)) {
          std::this_thread::sleep_for(50ms);
          continue;
        }
      }
      const int64_t n = sent_;
      if (!link.Send("scast.ticks.load." + std::to_string(n), static_cast<SeqNo>(n), make_(n))) {
        link.Close();
        continue;
      }
      ++sent_;
      std::this_thread::sleep_for(pause_);
    }
  }

  std::string host_;
  std::function<int()> port_;
  std::function<TickStream(int64_t)> make_;
  std::chrono::milliseconds pause_;
  int64_t batches_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> sent_{0};
  std::thread thread_;
};

// Batch n trades scrips in turn over 1..scrips, each trade of a scrip with a
// higher volume than the one before, so every trade is a change.
TickStream RoundRobinTrades(int64_t n, int32_t per_batch, int32_t scrips) {
  TickStream stream;
  for (int32_t i = 0; i < per_batch; ++i) {
    const auto scrip = static_cast<int32_t>((n * per_batch + i) % scrips) + 1;
    Tick2 t = PushedTrade(scrip, static_cast<uint32_t>(n + 1));
    t.SetF32(tick2::kTradePrice, 100.0f + static_cast<float>(n % 500) / 10.0f);
    AppendTick(stream, t);
  }
  return stream;
}

using Record = std::array<uint8_t, tick2::kSize>;

// A subscriber that keeps the last number it holds and resumes from it on
// every new connection. It counts frames that bring nothing newer than what
// it holds and trades whose volume does not rise over the scrip's last one.
struct Follower {
  std::unique_ptr<TClientLink> link;
  SeqNo last = 0;
  std::map<std::pair<int32_t, char>, Record> latest;
  int64_t records = 0;
  int duplicate_frames = 0;
  int repeated_trades = 0;
  std::string first_fault;

  bool Subscribe(const std::string& host, int port) {
    link = std::make_unique<TClientLink>();
    return link->Connect(host, port) && link->Send("protocol.subscribe.add.", last, "bcast.ticks.");
  }
  // Takes everything that has arrived; false once the connection is closed.
  bool Pump() {
    TReceivedMsg m;
    while (link->Receive(m, 0ms)) Take(m);
    return link->Connected();
  }
  void Take(const TReceivedMsg& m) {
    if (!NameMatches(m.name, "bcast.ticks.r.") && !NameMatches(m.name, "bcast.ticks.c.")) return;
    if (m.seq_no <= last) {
      ++duplicate_frames;
      Fault(m.name + " up to " + std::to_string(m.seq_no) + " after " + std::to_string(last));
    }
    last = std::max(last, m.seq_no);
    for (size_t i = 0; i < TickCount(m.data.size()); ++i) {
      const Tick2 t = TickAt(m.data.data(), m.data.size(), i);
      Record& held = latest[{t.ScripNo(), t.Kind}];
      Tick2 before;
      std::memcpy(before.Bytes(), held.data(), held.size());
      if (t.Kind == 'T' && before.Kind == 'T' &&
          t.GetU32(tick2::kTradeVolume) <= before.GetU32(tick2::kTradeVolume)) {
        ++repeated_trades;
        Fault("scrip " + std::to_string(t.ScripNo()) + " volume " + std::to_string(t.GetU32(tick2::kTradeVolume)) +
              " after " + std::to_string(before.GetU32(tick2::kTradeVolume)));
      }
      std::memcpy(held.data(), t.Bytes(), held.size());
      ++records;
    }
  }
  void Fault(const std::string& what) {
    if (first_fault.empty()) first_fault = what;
  }
};

void PumpAll(std::vector<Follower*> all, std::chrono::milliseconds for_how_long) {
  const auto until = std::chrono::steady_clock::now() + for_how_long;
  while (std::chrono::steady_clock::now() < until) {
    for (Follower* f : all) f->Pump();
    std::this_thread::sleep_for(5ms);
  }
}

// Pumps until every follower has stood at the same number for two seconds.
bool Settle(std::vector<Follower*> all, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  SeqNo seen = -1;
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < until) {
    for (Follower* f : all) f->Pump();
    bool same = true;
    for (Follower* f : all) same = same && f->last == all.front()->last;
    if (!same || all.front()->last != seen) {
      seen = same ? all.front()->last : -1;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= 2s) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

void ExpectWhole(const Follower& f, const Follower& fresh, const std::string& who) {
  SCOPED_TRACE(who);
  EXPECT_EQ(f.duplicate_frames, 0) << f.first_fault;
  EXPECT_EQ(f.repeated_trades, 0) << f.first_fault;
  EXPECT_EQ(f.last, fresh.last);
  EXPECT_EQ(f.latest.size(), fresh.latest.size());
  size_t differing = 0;
  for (const auto& [key, record] : fresh.latest) {
    const auto it = f.latest.find(key);
    if (it == f.latest.end() || it->second != record) ++differing;
  }
  EXPECT_EQ(differing, 0u) << "keys whose latest record differs from a fresh subscriber's";
}

}  // namespace

// SIGKILL at seeded random moments while a client feeds; every restart is
// on the same data root. The subscribers resume from their last number: no
// frame repeats or goes below it, and at the end each holds every key's
// latest record exactly as a subscriber from 0 does.
TEST(Chaos, ServerKilledAtRandomMomentsUnderLoadLosesAndRepeatsNothing) {
  constexpr int32_t kScrips = 2000;
  TempDir dir;
  TickoraProcess server(dir.Path(), {"--port", "0"});
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  std::atomic<int> port{server.Port()};
  std::vector<Follower> followers(3);
  std::vector<Follower*> all;
  for (auto& f : followers) {
    ASSERT_TRUE(f.Subscribe("127.0.0.1", port));
    all.push_back(&f);
  }
  LoadFeeder feeder(
      "127.0.0.1", [&] { return port.load(); }, [](int64_t n) { return RoundRobinTrades(n, 200, kScrips); }, 10ms);

  std::mt19937 random(29);
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    PumpAll(all, std::chrono::milliseconds(300 + random() % 1200));
    port = 0;
    server.Kill();
    for (auto& f : followers)  // what was on its way before the kill
      ASSERT_TRUE(WaitUntil([&] { return !f.Pump(); }, 20s));
    server.Start();
    ASSERT_NE(server.Port(), 0) << server.Process().Output();
    port = server.Port();
    for (auto& f : followers) ASSERT_TRUE(f.Subscribe("127.0.0.1", port));
  }
  PumpAll(all, 1s);
  feeder.Stop();
  ASSERT_GT(feeder.Sent(), 0);
  Follower fresh;
  ASSERT_TRUE(fresh.Subscribe("127.0.0.1", port));
  all.push_back(&fresh);
  ASSERT_TRUE(Settle(all, 60s)) << server.Process().Output();
  EXPECT_EQ(fresh.latest.size(), static_cast<size_t>(kScrips));
  for (size_t i = 0; i < followers.size(); ++i) ExpectWhole(followers[i], fresh, "follower " + std::to_string(i));
  EXPECT_TRUE(server.Process().Running());
}

// The relay's upstream is killed and restarted twice while a client feeds
// the upstream: the relay resumes its link, and its subscribers hold every
// key's latest record as the upstream holds it, each trade once.
TEST(Chaos, ARelaysUpstreamKilledAndRestartedUnderLoadLeavesNoGap) {
  constexpr int32_t kScrips = 1000;
  LinkedRelay linked;
  ASSERT_TRUE(linked.Linked()) << linked.Outputs();
  Upstream& up = linked.up;
  auto& relay = linked.relay;
  std::vector<Follower> at_relay(2);
  std::vector<Follower*> all;
  for (auto& f : at_relay) {
    ASSERT_TRUE(f.Subscribe("127.0.0.1", relay->Port()));
    all.push_back(&f);
  }
  std::atomic<int> port{up.port};
  LoadFeeder feeder(
      up.address, [&] { return port.load(); }, [](int64_t n) { return RoundRobinTrades(n, 100, kScrips); }, 10ms);

  std::mt19937 random(2929);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    PumpAll(all, std::chrono::milliseconds(500 + random() % 1000));
    port = 0;
    up.server->Kill();
    PumpAll(all, std::chrono::milliseconds(200 + random() % 600));  // the relay's subscribers stay on
    up.server->Start();
    ASSERT_NE(up.server->Port(), 0) << up.server->Process().Output();
    port = up.port;
    ASSERT_TRUE(WaitUntil(
        [&] {
          PumpAll(all, 50ms);
          return relay->Counter("D W9Bcast1", "Connected") == 1;
        },
        30s));
  }
  PumpAll(all, 1s);
  feeder.Stop();
  ASSERT_GT(feeder.Sent(), 0);
  for (auto& f : at_relay) EXPECT_TRUE(f.link->Connected()) << "a relay's subscriber was dropped";
  Follower upstream_view;
  ASSERT_TRUE(upstream_view.Subscribe(up.address, up.port));
  WaitUntil(
      [&] {
        PumpAll(all, 500ms);
        upstream_view.Pump();
        return upstream_view.latest.size() == static_cast<size_t>(kScrips) && at_relay[0].latest == upstream_view.latest &&
               at_relay[1].latest == upstream_view.latest;
      },
      60s);
  EXPECT_EQ(upstream_view.latest.size(), static_cast<size_t>(kScrips));
  for (const auto& f : at_relay) {
    EXPECT_EQ(f.duplicate_frames, 0) << f.first_fault;
    EXPECT_EQ(f.repeated_trades, 0) << f.first_fault;
    size_t differing = 0;
    for (const auto& [key, record] : upstream_view.latest) differing += !f.latest.count(key) || f.latest.at(key) != record;
    EXPECT_EQ(differing, 0u) << "keys whose latest record at the relay differs from the upstream's";
  }
  EXPECT_TRUE(relay->Process().Running());
}

// A real tickora-client frozen by SIGSTOP for longer than the server waits
// for a client to take data, while a client feeds: the other subscribers
// keep receiving all along, the server reports the frozen one, and once
// resumed it catches up with every record, none twice.
TEST(Chaos, AFrozenClientHoldsNoOneBackAndCatchesUpWhenResumed) {
  constexpr int32_t kPerBatch = 200;
  constexpr int64_t kBatches = 500;  // one new scrip per trade: every record reaches everyone
  constexpr int64_t kRecords = kPerBatch * kBatches;
  TempDir dir;
  TickoraProcess server(dir.Path(), {"--port", "0"});
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  std::vector<Follower> others(2);
  std::vector<Follower*> all;
  for (auto& f : others) {
    ASSERT_TRUE(f.Subscribe("127.0.0.1", server.Port()));
    all.push_back(&f);
  }
  ChildProcess frozen(ProgramPath("tickora-client"),
                      {"--port", std::to_string(server.Port()), "--timeout", "30", "subscribe", "--from", "0",
                       "--count", std::to_string(kRecords)},
                      dir / "frozen.log");
  PumpAll(all, 500ms);
  const int port = server.Port();
  LoadFeeder feeder(
      "127.0.0.1", [&] { return port; },
      [](int64_t n) {
        TickStream stream;
        // Prices that hardly compress: the frozen client's socket fills early in the freeze.
        std::mt19937 random(static_cast<unsigned>(n));
        for (int32_t i = 0; i < kPerBatch; ++i) {
          Tick2 t = PushedTrade(static_cast<int32_t>(n * kPerBatch + i + 1), 1 + random() % 1000000);
          t.SetF32(tick2::kTradePrice, 1.0f + static_cast<float>(random() % 10000000) / 100.0f);
          AppendTick(stream, t);
        }
        return stream;
      },
      20ms, kBatches);
  PumpAll(all, 1s);
  frozen.Signal(SIGSTOP);
  std::vector<int64_t> before;
  for (auto& f : others) before.push_back(f.records);
  const auto frozen_at = std::chrono::steady_clock::now();
  bool reported = false;
  // The server calls a client slow after five seconds without a take.
  while (!reported && std::chrono::steady_clock::now() - frozen_at < 30s) {
    PumpAll(all, 200ms);
    reported = reported || server.LinesWith("Main", "Log", "is not taking data") > 0;
  }
  for (size_t i = 0; i < others.size(); ++i)
    EXPECT_GT(others[i].records, before[i] + 10000) << "subscriber " << i << " held back by the frozen client";
  frozen.Signal(SIGCONT);
  EXPECT_TRUE(reported) << "the server did not report the frozen client";

  ASSERT_TRUE(WaitUntil(
      [&] {
        PumpAll(all, 100ms);
        return feeder.Done();
      },
      60s));
  ASSERT_TRUE(WaitUntil([&] { PumpAll(all, 100ms); return others[0].records == kRecords && others[1].records == kRecords; }, 60s));
  EXPECT_EQ(frozen.Wait(60s), std::optional<int>(0)) << frozen.Output().substr(0, 2000);
  const std::string out = frozen.Output();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("(\\d+) records, last SeqNo (\\d+), gaps (\\d+), duplicates (\\d+)")))
      << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
  EXPECT_EQ(std::stoll(m[1]), kRecords);
  EXPECT_EQ(std::stoll(m[2]), others[0].last);
  EXPECT_EQ(m[3], "0");
  EXPECT_EQ(m[4], "0");
  for (const auto& f : others) {
    EXPECT_EQ(f.duplicate_frames, 0) << f.first_fault;
    EXPECT_EQ(f.latest.size(), static_cast<size_t>(kRecords));
  }
  EXPECT_TRUE(WaitUntil([&] { return server.LinesWith("Main", "Log", "takes data again") > 0; }, 10s));
}

