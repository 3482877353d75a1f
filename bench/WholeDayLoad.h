// The whole server under load: one real tickora process on a temporary root,
// every exchange's simulator sending to its feed connection, and many
// subscribed clients read by this process's one epoll thread. What the
// whole-day, catch-up storm and soak benches share.
#pragma once

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Percentile.h"
#include "StampedTicks.h"
#include "SubscriberSweep.h"
#include "net/ClientLink.h"
#include "store/DemoMasters.h"
#include "store/Tick2Record.h"
#include "support/Clock.h"
#include "testing/Process.h"
#include "testing/ServerProcess.h"
#include "testing/TempDir.h"
#include "tickora-feedsim/SimStamps.h"

namespace load {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

inline double Since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

// Per feed, in kEveryExchangeFeed's order: the tick builder that decodes it
// and its peak datagram rate on a busy day (NSE F&O's 100,000/s the
// yardstick; the others in proportion to their instrument counts).
struct FeedFacts {
  const char* builder;
  double peak;
};
inline const std::vector<FeedFacts> kFeedFacts = {{"NseCM2Tick2", 50000},      {"NseFO2Tick2", 100000},
                                                  {"NseCF2Tick2", 10000},      {"IML2Tick2", 20000},
                                                  {"MCXExchFeed2Tick2", 20000}, {"NCX2Tick2", 2000}};
constexpr double kDemoRate = 20;  // scripts/run.sh's rate for every feed

// One sample of "series value" from a /metrics text (series with its labels,
// as printed); 0 when it is not there.
inline double Metric(const std::string& text, const std::string& series) {
  const std::string head = "\n" + series + " ";
  const size_t at = text.find(head);
  return at == std::string::npos ? 0 : std::strtod(text.c_str() + at + head.size(), nullptr);
}

inline std::string FeedSeries(const char* family, size_t feed) {
  return std::string("tickora_") + family + "{feed=\"" + kEveryExchangeFeed[feed].connection + "\"}";
}
inline std::string BuilderSeries(size_t feed) {
  return std::string("tickora_builder_ticks_total{builder=\"") + kFeedFacts[feed].builder + "\"}";
}

// The server with every feed connection open on a free port.
class TLoadServer {
 public:
  TLoadServer() {
    WriteDemoMasters(root_.Path());
    ports_ = OpenEveryFeedPort(root_.Path());
    server_ = std::make_unique<TickoraProcess>(root_.Path(), std::vector<std::string>{"--port", "0"});
    ok_ = server_->Port() != 0 &&
          WaitUntil([&] { return server_->Counter("NCDEX", "ReceiveBufferGranted") > 0; }, 20s);
  }
  bool Ok() const { return ok_; }
  int Port() const { return server_->Port(); }
  pid_t Pid() { return server_->Process().Pid(); }
  const std::string& Root() const { return root_.Path(); }
  int FeedPort(size_t feed) const { return ports_[feed]; }
  std::string Metrics() { return "\n" + HttpRequest(server_->Console(), "GET", "/metrics").body; }
  std::string Output() { return server_->Process().Output(); }

 private:
  TempDir root_;
  std::vector<int> ports_;
  std::unique_ptr<TickoraProcess> server_;
  bool ok_ = false;
};

// One simulator per feed at its rate; a timed run (seconds > 0) ends by
// itself with its stamps written, otherwise it runs until Stop.
class TFeedSims {
 public:
  TFeedSims(TLoadServer& server, const std::vector<double>& rates, double seconds, bool stamps) {
    for (size_t i = 0; i < kEveryExchangeFeed.size(); ++i) {
      const std::string feed = kEveryExchangeFeed[i].feed;
      std::vector<std::string> args = FeedSimArgs(server.Root(), i, server.FeedPort(i), rates[i]);
      if (seconds > 0) args.insert(args.end(), {"--seconds", std::to_string(seconds)});
      stamps_.push_back(stamps ? server.Root() + "/" + feed + ".stamps" : "");
      if (stamps) args.insert(args.end(), {"--stamps", stamps_.back()});
      sims_.push_back(std::make_unique<ChildProcess>(ProgramPath("tickora-feedsim"), args,
                                                     server.Root() + "/" + feed + ".log"));
    }
  }
  // Whether any still sends; notes when each one ended (seconds after since).
  bool Running(Steady::time_point since) {
    bool any = false;
    for (size_t i = 0; i < sims_.size(); ++i) {
      if (sims_[i]->Running()) any = true;
      else if (ended_[i] == 0) ended_[i] = Since(since);
    }
    return any;
  }
  double Ended(size_t feed) const { return ended_[feed]; }
  // The datagrams the simulator says it sent ("N packets" as it ends).
  long long Sent(size_t feed) const {
    const std::string text = sims_[feed]->Output();
    const size_t at = text.rfind(" packets,");
    if (at == std::string::npos) return -1;
    size_t from = text.rfind(' ', at - 1);
    return std::atoll(text.c_str() + (from == std::string::npos ? 0 : from + 1));
  }
  void Stop() {
    for (auto& s : sims_) s->Signal(SIGTERM);
    for (auto& s : sims_) s->Wait(10s);
  }
  const std::string& StampFile(size_t feed) const { return stamps_[feed]; }

 private:
  std::vector<std::unique_ptr<ChildProcess>> sims_;
  std::vector<std::string> stamps_;
  std::vector<double> ended_ = std::vector<double>(kEveryExchangeFeed.size());
};

// A trade is found again at a client by its scrip and day volume; one in 16
// of them is followed, so 250 clients' receipts stay small.
inline uint64_t TradeKey(int32_t scrip, uint32_t volume) {
  return static_cast<uint64_t>(static_cast<uint32_t>(scrip)) << 32 | volume;
}
inline bool Followed(uint64_t key) { return (key * 0x9E3779B97F4A7C15ull) >> 60 == 0; }

struct Receipt {
  uint64_t key;
  int64_t at_us;
  uint32_t client;
};

// The subscribed clients and what they received.
class TClients {
 public:
  // Connects n clients; false when the server took fewer.
  bool Connect(int port, int n) {
    for (int i = 0; i < n; ++i) {
      links_.push_back(std::make_unique<TClientLink>());
      if (!links_.back()->Connect("127.0.0.1", port)) return false;
    }
    return true;
  }
  void SubscribeAll(SeqNo from) {
    per_client_.assign(links_.size(), 0);
    for (auto& l : links_) l->Send("protocol.subscribe.add.", from, "bcast.ticks.");
    sweep_ = std::make_unique<TSubscriberSweep>(links_);
  }
  size_t Count() const { return links_.size(); }
  // Reads for up to timeout_ms; on_tick(client, tick, receipt time) sees
  // every record; followed trades are kept as receipts.
  template <class F>
  void Read(int timeout_ms, F&& on_tick) {
    sweep_->Wait(timeout_ms, [&](size_t i, const TReceivedMsg& m, int64_t now) {
      if (!NameMatches(m.name, "bcast.ticks.")) return;
      const size_t n = TickCount(m.data.size());
      ticks_ += static_cast<int64_t>(n);
      for (size_t k = 0; k < n; ++k) {
        const Tick2 t = TickAt(m.data.data(), m.data.size(), k);
        ++per_letter_[static_cast<uint8_t>(t.Exchange)];
        ++per_client_[i];
        if (t.Kind == 'T') {
          const uint64_t key = TradeKey(t.ScripNo(), t.GetU32(tick2::kTradeVolume));
          if (keep_receipts_ && Followed(key)) receipts_.push_back({key, now, static_cast<uint32_t>(i)});
        }
        on_tick(i, t, now);
      }
    });
  }
  void Read(int timeout_ms) {
    Read(timeout_ms, [](size_t, const Tick2&, int64_t) {});
  }
  int64_t Ticks() const { return ticks_; }
  int64_t TicksOf(char letter) const { return per_letter_[static_cast<uint8_t>(letter)]; }
  const std::vector<int64_t>& PerClient() const { return per_client_; }
  int64_t Bytes() const {
    int64_t b = 0;
    for (const auto& l : links_) b += l->BytesIn();
    return b;
  }
  std::vector<Receipt>& Receipts() { return receipts_; }
  // A long run keeps none.
  void KeepReceipts(bool on) { keep_receipts_ = on; }

 private:
  std::vector<std::unique_ptr<TClientLink>> links_;
  std::unique_ptr<TSubscriberSweep> sweep_;
  std::vector<Receipt> receipts_;
  bool keep_receipts_ = true;
  int64_t ticks_ = 0;
  int64_t per_letter_[256] = {};
  std::vector<int64_t> per_client_;
};

// Microseconds from each followed trade's due time (and from the time its
// block went out) to each client's first receipt of it, per feed; receipts
// the filter turns away are skipped.
struct Latencies {
  using PerFeed = std::vector<std::vector<int64_t>>;
  PerFeed due = PerFeed(kEveryExchangeFeed.size()), sent_at = PerFeed(kEveryExchangeFeed.size());
  int64_t unmatched = 0;  // receipts of a trade no stamp names
  static std::vector<int64_t> All(const PerFeed& p) {
    std::vector<int64_t> v;
    for (const auto& f : p) v.insert(v.end(), f.begin(), f.end());
    return v;
  }
};

template <class Keep>
Latencies JoinStamps(const TFeedSims& sims, std::vector<Receipt>& receipts, Keep keep) {
  // MCX volumes reach the log multiplied by the contract's quantity factor.
  std::unordered_map<int32_t, int32_t> factor;
  for (const demo::TInstrument& in : demo::BuildMasterSet(Now()).instruments)
    if (in.exch == 'M' && in.qty_factor > 1) factor[in.scrip_no] = in.qty_factor;
  struct Due {
    size_t feed;
    int64_t due_us, sent_at_us;
  };
  std::unordered_map<uint64_t, Due> due;
  for (size_t f = 0; f < kEveryExchangeFeed.size(); ++f) {
    std::ifstream in(sims.StampFile(f), std::ios::binary);
    TSimStamp s;
    while (in.read(reinterpret_cast<char*>(&s), sizeof s)) {
      const auto it = factor.find(s.scrip);
      const uint32_t volume = it == factor.end() ? s.volume : s.volume * static_cast<uint32_t>(it->second);
      const uint64_t key = TradeKey(s.scrip, volume);
      if (Followed(key)) due.emplace(key, Due{f, s.due_us, s.sent_us});
    }
  }
  std::sort(receipts.begin(), receipts.end(), [](const Receipt& a, const Receipt& b) {
    return std::tie(a.client, a.key, a.at_us) < std::tie(b.client, b.key, b.at_us);
  });
  Latencies out;
  for (size_t i = 0; i < receipts.size(); ++i) {
    const Receipt& r = receipts[i];
    if (i > 0 && receipts[i - 1].client == r.client && receipts[i - 1].key == r.key) continue;
    const auto it = due.find(r.key);
    if (it == due.end()) {
      ++out.unmatched;
      continue;
    }
    if (!keep(r)) continue;
    out.due[it->second.feed].push_back(r.at_us - it->second.due_us);
    out.sent_at[it->second.feed].push_back(r.at_us - it->second.sent_at_us);
  }
  return out;
}

// "p50 p99 p99.9 max" in milliseconds.
inline std::string LatencyMs(const std::vector<int64_t>& v) {
  if (v.empty()) return "      -       -       -       -";
  char text[96];
  std::snprintf(text, sizeof text, "%7.2f %7.2f %7.2f %7.2f", Percentile(v, 0.50) / 1000, Percentile(v, 0.99) / 1000,
                Percentile(v, 0.999) / 1000, static_cast<double>(*std::max_element(v.begin(), v.end())) / 1000);
  return text;
}

// CPU ticks (user + system) of each thread of a process, by thread id, and
// the nanoseconds it stood ready without a CPU (schedstat): a thread short of
// both was waiting on something else.
struct ThreadCpu {
  std::string name;
  long ticks = 0;
  long long ready_ns = 0;
};
inline std::map<int, ThreadCpu> ThreadTicks(pid_t pid) {
  std::map<int, ThreadCpu> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int k = 3; k <= 15 && rest >> field; ++k) {
      if (k == 14) utime = std::stol(field);
      if (k == 15) stime = std::stol(field);
    }
    std::ifstream sched(dir + "/" + e->d_name + "/schedstat");
    long long run_ns = 0, ready_ns = 0;
    sched >> run_ns >> ready_ns;
    out[std::atoi(e->d_name)] = {line.substr(open + 1, close - open - 1), utime + stime, ready_ns};
  }
  ::closedir(d);
  return out;
}
// The whole process's CPU seconds and seconds ready without a CPU between two readings.
struct ProcessCpu {
  double run_s = 0;
  double ready_s = 0;
};
inline ProcessCpu CpuBetween(const std::map<int, ThreadCpu>& before, const std::map<int, ThreadCpu>& after) {
  ProcessCpu c;
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& [tid, t] : after) {
    const auto it = before.find(tid);
    c.run_s += static_cast<double>(t.ticks - (it == before.end() ? 0 : it->second.ticks)) / hz;
    c.ready_s += static_cast<double>(t.ready_ns - (it == before.end() ? 0 : it->second.ready_ns)) / 1e9;
  }
  return c;
}

// The machine's load average, as /proc/loadavg gives its three figures.
inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The server on CPU 0, this process (the clients' reader, the ceilings) and
// the simulators it starts on CPU 1, so the figures are the server's own
// core and not what the load left it. Called first in main: threads and
// children made afterwards inherit this process's CPU; PinServer moves every
// thread of the server once it runs.
inline bool PinLoad() {
  if (::sysconf(_SC_NPROCESSORS_ONLN) < 2) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(1, &set);
  return ::sched_setaffinity(0, sizeof set, &set) == 0;
}
inline std::string PinServer(pid_t server) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(0, &set);
  int moved = 0;
  for (const auto& [tid, t] : ThreadTicks(server))
    if (::sched_setaffinity(tid, sizeof set, &set) == 0) ++moved;
  return "server pid " + std::to_string(server) + " on CPU 0 (" + std::to_string(moved) +
         " threads), the simulators and this process on CPU 1";
}

// "name tid: 93.1% (ready 4.0%)" per thread: the share of the seconds it ran,
// and the share it stood ready for a CPU the machine did not give it.
inline std::string ThreadCpuText(const std::map<int, ThreadCpu>& before, const std::map<int, ThreadCpu>& after,
                                 double seconds) {
  std::string text;
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& [tid, t] : after) {
    const auto it = before.find(tid);
    const long used = t.ticks - (it == before.end() ? 0 : it->second.ticks);
    const long long ready = t.ready_ns - (it == before.end() ? 0 : it->second.ready_ns);
    char one[128];
    std::snprintf(one, sizeof one, "%s%s %d: %.1f%% (ready %.1f%%)", text.empty() ? "" : ", ", t.name.c_str(), tid,
                  100.0 * static_cast<double>(used) / hz / seconds, 100.0 * static_cast<double>(ready) / 1e9 / seconds);
    text += one;
  }
  return text;
}

// The machine's UDP counters (/proc/net/snmp "Udp:" lines), by name.
inline std::map<std::string, long long> UdpCounters() {
  std::ifstream in("/proc/net/snmp");
  std::string names, values, line;
  while (std::getline(in, line))
    if (line.rfind("Udp: ", 0) == 0) (names.empty() ? names : values) = line;
  std::map<std::string, long long> out;
  std::istringstream n(names), v(values);
  std::string name, value;
  n >> name;
  v >> value;
  while (n >> name && v >> value) out[name] = std::stoll(value);
  return out;
}

// The kernel's drop count of the UDP sockets bound to a local port (the last
// column of /proc/net/udp): what the socket lost whether or not a datagram
// came after to report it.
inline long long UdpSocketDrops(int port) {
  long long drops = 0;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, field, last;
      fields >> slot >> local;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
      while (fields >> field) last = field;
      drops += std::atoll(last.c_str());
    }
  }
  return drops;
}

// A kB line of the process's status ("VmRSS:" all resident memory, "RssAnon:"
// the part no file backs, which is where a leak shows) and its open descriptors.
inline long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  return 0;
}
inline int OpenFds(pid_t pid) {
  int n = 0;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return 0;
  while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

}  // namespace load
