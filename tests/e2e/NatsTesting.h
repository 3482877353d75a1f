#pragma once
// Whole-process NATS tests: nats-server -js on loopback (alone or as one
// node of a cluster), trades pushed by a feeding client, and the stream read
// back with tickora-client nats.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/ClientLink.h"
#include "store/Tick2Record.h"
#include "store/TickTesting.h"
#include "support/Clock.h"
#include "testing/Process.h"
#include "testing/TempDir.h"
#include "testing/Udp.h"

inline const char* kNatsServer = "/usr/sbin/nats-server";

// nats-server -js on a loopback port with its store in the test's directory;
// `more` adds options (a cluster node's name, routes, monitoring port).
class NatsServer {
 public:
  explicit NatsServer(const TempDir& dir, std::string name = "nats", std::vector<std::string> more = {})
      : dir_(dir), name_(std::move(name)), more_(std::move(more)), port_(FreeTcpPort()) {
    Start();
  }
  void Start() {
    using namespace std::chrono_literals;
    std::vector<std::string> args = {"-js", "-a", "127.0.0.1", "-p", std::to_string(port_), "-sd",
                                     dir_ / (name_ + "-store")};
    args.insert(args.end(), more_.begin(), more_.end());
    process_ = std::make_unique<ChildProcess>(kNatsServer, args, dir_ / (name_ + std::to_string(++runs_) + ".log"));
    ASSERT_TRUE(process_->WaitForLine("Server is ready", 20s)) << process_->Output();
  }
  void Kill() {
    using namespace std::chrono_literals;
    process_->Signal(SIGKILL);
    process_->Wait(10s);
  }
  std::string Url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  const std::string& Name() const { return name_; }

 private:
  const TempDir& dir_;
  std::string name_;
  std::vector<std::string> more_;
  int port_;
  int runs_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// A trade of each scrip from first on; exchange letters taken in turn from
// `exchanges`. Times stay in the past however long the stream.
inline TickStream Trades(int32_t first, int32_t n, const std::string& exchanges) {
  TickStream stream;
  for (int32_t i = 0; i < n; ++i) {
    const Tick2 t = MakeTrade(exchanges[static_cast<size_t>(i) % exchanges.size()], first + i,
                              DateTimeToTickTime(Now()) - 20000 + i % 10000, 100.0f + static_cast<float>(i), 1000);
    AppendTick(stream, t);
  }
  return stream;
}

inline void Push(int port, int32_t first, int32_t n, const std::string& exchanges = "N") {
  using namespace std::chrono_literals;
  TClientLink feeder;
  std::string error;
  ASSERT_TRUE(feeder.Connect("127.0.0.1", port, &error)) << error;
  const TickStream all = Trades(first, n, exchanges);
  for (size_t at = 0; at < all.size(); at += 100 * tick2::kSize) {
    const size_t len = std::min(all.size() - at, 100 * tick2::kSize);
    ASSERT_TRUE(feeder.Send("scast.ticks.nats.", 0, std::span<const uint8_t>(all).subspan(at, len)));
  }
  // The server reads what was sent before it sees the close.
  std::this_thread::sleep_for(200ms);
}

struct StreamRead {
  std::vector<int64_t> seqs;
  std::vector<int32_t> scrips;
  std::vector<std::string> subjects;
  std::vector<std::string> hexes;
  std::vector<bool> synthetic;  // an open/high/low record a frame led with
};

// Everything tickora-client nats prints for the subject, until 3 s pass with nothing new.
inline StreamRead ReadStream(const TempDir& dir, const std::string& url, const std::string& subject,
                             std::vector<std::string> more = {}) {
  using namespace std::chrono_literals;
  using nlohmann::json;
  static int reads = 0;
  std::vector<std::string> args = {"nats", "--url", url, "--subject", subject, "--json", "--timeout", "3"};
  args.insert(args.end(), more.begin(), more.end());
  ChildProcess client(ProgramPath("tickora-client"), args, dir / ("client" + std::to_string(++reads) + ".log"));
  client.Wait(60s);
  StreamRead r;
  std::istringstream lines(client.Output());
  for (std::string line; std::getline(lines, line);) {
    const json j = json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("seq")) continue;
    r.seqs.push_back(j["seq"].get<int64_t>());
    r.scrips.push_back(j["scrip"].get<int32_t>());
    r.subjects.push_back(j["subject"].get<std::string>());
    r.hexes.push_back(j["hex"].get<std::string>());
    r.synthetic.push_back(j.value("synthetic", "") == "ohl");
  }
  return r;
}

// Every scrip of [first, first+n) exactly once, SeqNos rising.
inline void ExpectEachOnceInOrder(const StreamRead& r, int32_t first, int32_t n) {
  std::multiset<int32_t> scrips(r.scrips.begin(), r.scrips.end());
  for (int32_t s = first; s < first + n; ++s) EXPECT_EQ(scrips.count(s), 1u) << "scrip " << s;
  EXPECT_EQ(r.scrips.size(), static_cast<size_t>(n));
  for (size_t i = 1; i < r.seqs.size(); ++i) EXPECT_LT(r.seqs[i - 1], r.seqs[i]) << "at " << i;
}
