// Several tickora processes on loopback: an exchange server fed by a
// feeding client, LAN relays linked to it (and to each other), and
// subscribers on the last relay. Records arrive once, in order, numbered by
// the relay; a killed upstream is resumed from the last sequence number.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <atomic>
#include <map>
#include <cmath>
#include <random>
#include <set>
#include <tuple>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "PushedTrades.h"
#include "RelayLinks.h"
#include "net/ClientLink.h"
#include "protocol/UtilsLZO.h"
#include "store/Tick2Record.h"
#include "support/Clock.h"
#include "ticks/TickStructureConversions.h"
#include "testing/Process.h"
#include "testing/ServerProcess.h"
#include "testing/TempDir.h"
#include "testing/Udp.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

struct Received {
  std::vector<int32_t> scrips;
  std::vector<SeqNo> seqs;
  std::vector<size_t> counts;
};

void Collect(TClientLink& link, Received& r, size_t want, std::chrono::milliseconds idle = 20s) {
  TReceivedMsg m;
  while (r.scrips.size() < want && link.Receive(m, idle)) {
    if (!NameMatches(m.name, "bcast.ticks.")) continue;
    r.seqs.push_back(m.seq_no);
    r.counts.push_back(TickCount(m.data.size()));
    for (size_t i = 0; i < TickCount(m.data.size()); ++i)
      r.scrips.push_back(TickAt(m.data.data(), m.data.size(), i).ScripNo());
  }
}

std::vector<int32_t> Range(int32_t first, int32_t last) {
  std::vector<int32_t> v;
  for (int32_t s = first; s <= last; ++s) v.push_back(s);
  return v;
}

std::unique_ptr<TClientLink> Subscriber(const std::string& host, int port) {
  auto link = std::make_unique<TClientLink>();
  EXPECT_TRUE(link->Connect(host, port));
  EXPECT_TRUE(link->Send("protocol.subscribe.add.", 0, "bcast.ticks."));
  return link;
}

// Every frame's sequence number rises by its record count: the relay's own dense numbering.
void ExpectDenseNumbering(const Received& r) {
  for (size_t i = 1; i < r.seqs.size(); ++i) EXPECT_EQ(r.seqs[i] - r.seqs[i - 1], static_cast<SeqNo>(r.counts[i]));
}

// Forwards one connection at a time from a port of its own to the
// upstream; the first connection is cut after cut_after bytes went down it.
class CuttingProxy {
 public:
  CuttingProxy(const std::string& host, int port, size_t cut_after) : host_(host), port_(port), cut_after_(cut_after) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listen_, 4) == 0 &&
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      own_port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~CuttingProxy() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }
  int Port() const { return own_port_; }
  int Connections() const { return connections_; }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      const int down = ::accept(listen_, nullptr, nullptr);
      if (down < 0) continue;
      const int up = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
      if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        Forward(down, up, ++connections_ == 1 ? cut_after_ : SIZE_MAX);
      ::close(up);
      ::close(down);
    }
  }
  void Forward(int down, int up, size_t limit) {
    size_t sent_down = 0;
    uint8_t buffer[16384];
    while (!stop_ && sent_down < limit) {
      pollfd p[2] = {{down, POLLIN, 0}, {up, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      if (p[0].revents) {
        const ssize_t n = ::recv(down, buffer, sizeof buffer, 0);
        if (n <= 0 || ::send(up, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
      }
      if (p[1].revents) {
        const ssize_t n = ::recv(up, buffer, std::min(sizeof buffer, limit - sent_down), 0);
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
          const ssize_t w = ::send(down, buffer + at, static_cast<size_t>(n - at), MSG_NOSIGNAL);
          if (w <= 0) return;
          at += w;
        }
        sent_down += static_cast<size_t>(n);
      }
    }
  }

  std::string host_;
  int port_;
  size_t cut_after_;
  int listen_ = -1;
  int own_port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace

namespace {

// An upstream, a first relay on its own address and free port, and a second
// relay linked to the first.
struct Chain {
  Upstream up;
  TempDir first_dir, second_dir;
  std::string middle = FreshLoopbackAddress();
  int middle_port = FreeTcpPort();
  std::unique_ptr<TickoraProcess> first =
      LanRelay(first_dir, up.address, up.port, {"--bind", middle, "--port", std::to_string(middle_port)});
  std::unique_ptr<TickoraProcess> second = LanRelay(second_dir, middle, middle_port);
};

}  // namespace

TEST(RelayChain, EveryRecordReachesTheRelaysSubscribersInOrderUnderTheRelaysNumbers) {
  LinkedRelay linked;
  ASSERT_TRUE(linked.Linked()) << linked.Outputs();
  Upstream& up = linked.up;
  auto& relay = linked.relay;
  EXPECT_EQ(relay->Field("Main", "Link1"), "Live Data NF");

  std::vector<std::unique_ptr<TClientLink>> subscribers;
  for (int i = 0; i < 2; ++i) subscribers.push_back(Subscriber("127.0.0.1", relay->Port()));
  std::this_thread::sleep_for(300ms);
  TClientLink feeder;
  ASSERT_TRUE(feeder.Connect(up.address, up.server->Port()));
  PushTrades(feeder, 1, 3000);
  for (auto& s : subscribers) {
    Received r;
    Collect(*s, r, 3000);
    EXPECT_EQ(r.scrips, Range(1, 3000));
    ExpectDenseNumbering(r);
  }
  EXPECT_GT(relay->Counter("Main", "UpstreamSeq1"), 0);
  // Relayed batches take the same road to the fan-out as pushed ones: each
  // is timed from its arrival to the broadcast that carried it.
  EXPECT_GT(relay->Counter("Main", "Broadcast latency count"), 0);
}

TEST(RelayChain, AKilledUpstreamIsResumedFromTheLastSequenceNumber) {
  LinkedRelay linked;
  ASSERT_TRUE(linked.Linked()) << linked.Outputs();
  Upstream& up = linked.up;
  auto& relay = linked.relay;
  auto subscriber = Subscriber("127.0.0.1", relay->Port());
  std::this_thread::sleep_for(300ms);
  {
    TClientLink feeder;
    ASSERT_TRUE(feeder.Connect(up.address, up.server->Port()));
    auto direct = Subscriber(up.address, up.server->Port());
    std::this_thread::sleep_for(300ms);
    PushTrades(feeder, 1, 1500);
    Received d;
    Collect(*direct, d, 1500);  // the upstream holds them all
    ASSERT_EQ(d.scrips.size(), 1500u);
  }
  Received r;
  Collect(*subscriber, r, 700);  // mid-stream at the relay
  up.server->Kill();
  // The relay may still be taking frames that arrived before the kill: its last
  // number is the one it settles on once the link is down.
  ASSERT_TRUE(WaitUntil([&] { return relay->Counter("D W9Bcast1", "Connected") == 0; }, 20s));
  double seq_at_kill = -1;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const double before = relay->Counter("Main", "UpstreamSeq1");
        std::this_thread::sleep_for(200ms);
        seq_at_kill = relay->Counter("Main", "UpstreamSeq1");
        return before == seq_at_kill;
      },
      20s));
  ASSERT_GT(seq_at_kill, 0);
  up.server->Start();
  ASSERT_NE(up.server->Port(), 0) << up.server->Process().Output();
  const std::string resumed = "Upstream link 1 subscribed from " + std::to_string(static_cast<int64_t>(seq_at_kill));
  ASSERT_TRUE(WaitUntil([&] { return relay->LinesWith("Main", "Log", resumed) > 0; }, 30s));
  TClientLink feeder;
  ASSERT_TRUE(feeder.Connect(up.address, up.server->Port()));
  PushTrades(feeder, 1501, 3000);
  Collect(*subscriber, r, 3000);
  EXPECT_EQ(r.scrips, Range(1, 3000));
  ExpectDenseNumbering(r);
}

TEST(RelayChain, TwoRelaysInAChain) {
  Chain chain;
  ASSERT_NE(chain.first->Port(), 0) << chain.first->Process().Output();
  ASSERT_TRUE(WaitUntil([&] { return chain.second->Counter("D W9Bcast1", "Connected") == 1; }, 20s));
  Upstream& up = chain.up;
  auto& second = chain.second;
  auto subscriber = Subscriber("127.0.0.1", second->Port());
  std::this_thread::sleep_for(300ms);
  TClientLink feeder;
  ASSERT_TRUE(feeder.Connect(up.address, up.server->Port()));
  PushTrades(feeder, 1, 2000);
  Received r;
  Collect(*subscriber, r, 2000);
  EXPECT_EQ(r.scrips, Range(1, 2000));
  ExpectDenseNumbering(r);
}

namespace {

// Every 'T' record a subscriber receives until nothing comes for a while,
// as (scrip, flag, price in paise).
std::multiset<std::tuple<int32_t, char, int64_t>> Trades(TClientLink& link, std::chrono::milliseconds idle) {
  std::multiset<std::tuple<int32_t, char, int64_t>> out;
  TReceivedMsg m;
  while (link.Receive(m, idle)) {
    if (!NameMatches(m.name, "bcast.ticks.")) continue;
    for (size_t i = 0; i < TickCount(m.data.size()); ++i) {
      const Tick2 t = TickAt(m.data.data(), m.data.size(), i);
      if (t.Kind == 'T')
        out.insert({t.ScripNo(), static_cast<char>(t.GetU8(tick2::kTradeFlag)),
                    std::llround(t.GetF32(tick2::kTradePrice) * 100)});
    }
  }
  return out;
}

Tick2 DayRange(int32_t scrip, float open, float high, float low) {
  Tick2 t = PushedTrade(scrip);
  t.Kind = 'D';
  t.SetF32(tick2::kOpen, open);
  t.SetF32(tick2::kHigh, high);
  t.SetF32(tick2::kLow, low);
  return t;
}

}  // namespace

// The upstream adds open/high/low trades of its own to each broadcast; a
// relay makes its own from the day ranges, so each subscriber down the chain
// holds each trade once.
TEST(RelayChain, OpenHighLowTradesAreNotCopiedDownAChain) {
  Chain chain;
  ASSERT_NE(chain.first->Port(), 0) << chain.first->Process().Output();
  ASSERT_TRUE(WaitUntil([&] { return chain.second->Counter("D W9Bcast1", "Connected") == 1; }, 20s));
  Upstream& up = chain.up;
  auto& second = chain.second;
  auto at_second = Subscriber("127.0.0.1", second->Port());
  auto at_upstream = Subscriber(up.address, up.server->Port());
  std::this_thread::sleep_for(300ms);
  TClientLink feeder;
  ASSERT_TRUE(feeder.Connect(up.address, up.server->Port()));
  // Trades, then day ranges with a new high in a batch of their own: the
  // upstream's frame for them holds its high trades and no real trade.
  for (int step = 1; step <= 5; ++step) {
    TickStream trades, ranges;
    for (int32_t s = 1; s <= 20; ++s) {
      Tick2 trade = PushedTrade(s, 1000 + static_cast<uint32_t>(step));
      trade.SetF32(tick2::kTradePrice, 100.0f + static_cast<float>(step));
      AppendTick(trades, trade);
      AppendTick(ranges, DayRange(s, 100.0f, 110.0f + static_cast<float>(step), 99.0f));
    }
    ASSERT_TRUE(feeder.Send("scast.ticks.test." + std::to_string(step), step, trades));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(feeder.Send("scast.ticks.test.d" + std::to_string(step), step, ranges));
    std::this_thread::sleep_for(100ms);
  }
  const auto upstream_trades = Trades(*at_upstream, 3s);
  const auto second_trades = Trades(*at_second, 3s);
  size_t highs = 0;
  for (const auto& t : upstream_trades) highs += std::get<1>(t) == 'H';
  EXPECT_GT(highs, 0u) << "the feed must make new highs";
  EXPECT_EQ(second_trades, upstream_trades);
}

// The relay broadcasts after each upstream frame it stores, as the exchange
// server does after each batch: its subscribers see every change the
// upstream's subscribers see, not only the last of a run of frames.
TEST(RelayChain, ARelaysSubscriberMissesNoMoreChangesThanTheUpstreams) {
  LinkedRelay linked;
  ASSERT_TRUE(linked.Linked()) << linked.Outputs();
  Upstream& up = linked.up;
  auto& relay = linked.relay;
  auto at_relay = Subscriber("127.0.0.1", relay->Port());
  auto at_upstream = Subscriber(up.address, up.server->Port());
  std::this_thread::sleep_for(300ms);
  TClientLink feeder;
  ASSERT_TRUE(feeder.Connect(up.address, up.server->Port()));
  for (int batch = 1; batch <= 60; ++batch) {
    TickStream stream;
    for (int32_t s = 1; s <= 50; ++s) {
      Tick2 t = PushedTrade(s, static_cast<uint32_t>(1000 + batch));
      t.SetF32(tick2::kTradePrice, 100.0f + static_cast<float>(batch));
      AppendTick(stream, t);
    }
    ASSERT_TRUE(feeder.Send("scast.ticks.test." + std::to_string(batch), batch, stream));
  }
  auto latest = [](TClientLink& link, size_t& records) {
    std::map<int32_t, int64_t> price;
    TReceivedMsg m;
    while (link.Receive(m, 3s)) {
      if (!NameMatches(m.name, "bcast.ticks.")) continue;
      for (size_t i = 0; i < TickCount(m.data.size()); ++i, ++records) {
        const Tick2 t = TickAt(m.data.data(), m.data.size(), i);
        price[t.ScripNo()] = std::llround(t.GetF32(tick2::kTradePrice) * 100);
      }
    }
    return price;
  };
  size_t upstream_records = 0, relay_records = 0;
  const auto upstream_state = latest(*at_upstream, upstream_records);
  const auto relay_state = latest(*at_relay, relay_records);
  EXPECT_EQ(relay_state, upstream_state);
  EXPECT_EQ(upstream_state.size(), 50u);
  EXPECT_GE(relay_records, upstream_records);
}

// The link drops in the middle of a large catch-up frame: the next
// connection starts with fresh framing and the relay holds every record once.
TEST(RelayChain, ALinkCutInsideAFrameLeavesNoGap) {
  Upstream up;
  ASSERT_NE(up.server->Port(), 0) << up.server->Process().Output();
  // Trades of one second are never split across catch-up frames, and random
  // prices hardly compress: one frame of 192,000 bytes, far longer than any
  // piece the link hands on before the frame's end.
  constexpr int32_t kTrades = 8000;
  {
    TClientLink feeder;
    ASSERT_TRUE(feeder.Connect(up.address, up.server->Port()));
    auto direct = Subscriber(up.address, up.server->Port());
    std::this_thread::sleep_for(300ms);
    std::mt19937 g(11);
    const int32_t time = DateTimeToTickTime(Now()) - 100;
    TickStream stream;
    for (int32_t s = 1; s <= kTrades; ++s) {
      Tick2 t = PushedTrade(s, 1 + g() % 1000000);
      t.SetTickTime(time);
      t.SetF32(tick2::kTradePrice, 1.0f + static_cast<float>(g() % 10000000) / 100.0f);
      AppendTick(stream, t);
      if (s % 1000 == 0) {
        ASSERT_TRUE(feeder.Send("scast.ticks.test." + std::to_string(s), s, stream));
        stream.clear();
      }
    }
    Received d;
    Collect(*direct, d, kTrades);
    ASSERT_EQ(d.scrips.size(), static_cast<size_t>(kTrades));
  }
  CuttingProxy proxy(up.address, up.server->Port(), 80001);
  ASSERT_NE(proxy.Port(), 0);
  TempDir relay_dir;
  auto relay = LanRelay(relay_dir, "127.0.0.1", proxy.Port());
  ASSERT_NE(relay->Port(), 0) << relay->Process().Output();
  auto subscriber = Subscriber("127.0.0.1", relay->Port());
  Received r;
  Collect(*subscriber, r, kTrades, 30s);
  Collect(*subscriber, r, kTrades + 1, 1s);  // and nothing twice
  EXPECT_GE(proxy.Connections(), 2);
  EXPECT_EQ(r.scrips, Range(1, kTrades));
}

TEST(RelayChain, LanRelayFormsItsLinksFromTheExchangeSet) {
  struct Case {
    std::string exchanges;
    std::vector<std::pair<std::string, std::string>> links;  // link name, port; empty name: idle
  };
  const std::vector<Case> cases = {
      {"BNFCMX", {{"NF", "7005"}, {"B", "27005"}, {"M", "8030"}, {"U", "57005"}}},
      {"BNM", {{"N", "37005"}, {"B", "27005"}, {"M", "8030"}, {"", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exchanges);
    TempDir dir;
    TickoraProcess relay(dir.Path(), {"--role", "lan-relay", "--exchanges", c.exchanges, "--port", "0"});
    ASSERT_NE(relay.Port(), 0) << relay.Process().Output();
    for (size_t k = 1; k <= 4; ++k) {
      const auto& [name, port] = c.links[k - 1];
      const std::string link = "D W9Bcast" + std::to_string(k);
      EXPECT_EQ(relay.Field("Main", "Link" + std::to_string(k)), name.empty() ? "" : "Live Data " + name);
      if (!name.empty()) {
        EXPECT_EQ(relay.Field(link, "Port"), port);
      } else {
        EXPECT_EQ(relay.Counter(link, "Connected"), 0);
        EXPECT_EQ(relay.Field(link, "Active Mode"), "tcp");
        for (const auto& command : relay.Component("Main")["commands"])
          if (command["name"] == "Receive" + std::to_string(k)) {
            EXPECT_FALSE(command["enabled"].get<bool>());
          }
      }
    }
  }
}

namespace {

// A fake upstream: a listening socket on the address and port.
class FakeUpstream {
 public:
  FakeUpstream(const std::string& address, int port) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    ok_ = ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listen_, 4) == 0;
  }
  ~FakeUpstream() {
    if (fd_ >= 0) ::close(fd_);
    ::close(listen_);
  }
  bool Ok() const { return ok_; }
  bool Accept(int timeout_ms) {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return false;
    fd_ = ::accept(listen_, nullptr, nullptr);
    return fd_ >= 0;
  }
  void Send(const Bytes& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }

 private:
  int listen_ = -1, fd_ = -1;
  bool ok_ = false;
};

Bytes Marked(Bytes frame) {
  const std::string marker = "[-=**=-]";
  frame.insert(frame.end(), marker.begin(), marker.end());
  return frame;
}

Bytes Header(const std::string& name, int32_t length) {
  Bytes out{'#', 'Z', static_cast<uint8_t>(name.size())};
  for (char c : name) out.push_back(static_cast<uint8_t>(~static_cast<uint8_t>(c)));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(length) >> (8 * i)));
  out.push_back('R');
  return out;
}

}  // namespace

TEST(RelayChain, AHostileUpstreamCannotCrashOrStallTheRelay) {
  const std::string address = FreshLoopbackAddress();
  const int port = FreeTcpPort();
  FakeUpstream up(address, port);
  ASSERT_TRUE(up.Ok());
  TempDir relay_dir;
  auto relay = LanRelay(relay_dir, address, port);
  ASSERT_NE(relay->Port(), 0) << relay->Process().Output();
  ASSERT_TRUE(up.Accept(20000));
  auto subscriber = Subscriber("127.0.0.1", relay->Port());
  std::this_thread::sleep_for(300ms);

  TMsgPacket packet;
  std::mt19937 g(7);
  Bytes garbage(200000);
  for (auto& b : garbage) b = static_cast<uint8_t>(g());
  up.Send(garbage);
  up.Send(Marked(garbage));
  for (int32_t length : {16777217, INT32_MAX, -1, -2147483647 - 1}) up.Send(Marked(Header("bcast.ticks.r.9", length)));
  // A trailer with the wrong markers.
  Bytes bad = packet.Pack('R', "bcast.ticks.r.10", 10, AsBytes(std::string(48, 'b')));
  bad[bad.size() - 6] = '%';
  up.Send(Marked(bad));
  // "L" bodies that do not restore, and one that restores to bytes that are no ticks.
  up.Send(Marked(packet.Pack('L', "bcast.ticks.r.11", 11, garbage)));
  std::string noise;
  for (int i = 0; noise.size() < 4000; ++i) noise += "noise " + std::to_string(i % 13);
  Bytes packed;
  ASSERT_TRUE(Compress(AsBytes(noise), packed));
  up.Send(Marked(packet.Pack('L', "bcast.ticks.r.12", 12, packed)));

  // Then the real stream: it still arrives.
  TickStream stream;
  for (int32_t s = 900001; s <= 900010; ++s) AppendTick(stream, PushedTrade(s, 5000));
  up.Send(Marked(packet.Pack('R', "bcast.ticks.r.13", 13, stream)));
  Received r;
  TReceivedMsg m;
  bool all = false;
  while (!all && subscriber->Receive(m, 20s)) {
    if (!NameMatches(m.name, "bcast.ticks.")) continue;
    for (size_t i = 0; i < TickCount(m.data.size()); ++i) {
      const int32_t scrip = TickAt(m.data.data(), m.data.size(), i).ScripNo();
      if (scrip >= 900001 && scrip <= 900010) r.scrips.push_back(scrip);
    }
    all = r.scrips.size() == 10;
  }
  EXPECT_EQ(r.scrips, Range(900001, 900010));
  EXPECT_EQ(relay->Counter("Main", "UpstreamSeq1"), 13);
  EXPECT_GT(relay->Counter("D W9Bcast1 Handler", "RejectBytes"), 0);
  EXPECT_GE(relay->Counter("D W9Bcast1 Handler", "BadFrames"), 1);
  EXPECT_GE(relay->Counter("D W9Bcast1 Handler", "Undecodable"), 1);
  EXPECT_TRUE(relay->Process().Running());
}

TEST(Settings, CommandLineListsGetsAndSetsBothScopes) {
  TempDir dir;
  SetSetting(dir.Path(), "NSE CashUdpRPort", "34330");
  SetSetting(dir.Path(), "NSE CashMCastGr", "239.70.70.41");
  SetSetting(dir.Path(), "NSE CashUdpRPort", "34331");  // stays an integer
  TempDir out;
  ChildProcess list(ProgramPath("tickora"), {"settings", "list", "NSE Cash", "--root", dir.Path()}, out / "list.log");
  ASSERT_EQ(list.Wait(20s), 0);
  EXPECT_NE(list.Output().find("integer\tNSE CashUdpRPort\t34331"), std::string::npos) << list.Output();
  EXPECT_NE(list.Output().find("string\tNSE CashMCastGr\t239.70.70.41"), std::string::npos) << list.Output();
  ChildProcess bad(ProgramPath("tickora"), {"settings", "set", "NSE CashUdpRPort", "many", "--root", dir.Path()},
                   out / "bad.log");
  EXPECT_EQ(bad.Wait(20s), 2);
  ChildProcess get(ProgramPath("tickora"), {"settings", "get", "nse cashudprport", "--root", dir.Path()}, out / "get.log");
  ASSERT_EQ(get.Wait(20s), 0);
  EXPECT_NE(get.Output().find("34331"), std::string::npos);
}
