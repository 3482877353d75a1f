// The real tickora process and clients on loopback: pushed ticks reach every
// subscriber once and in order, subscriptions start where the rules say,
// late joiners catch up in batches, selections, trades, slow readers and
// bad requests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "net/ClientLink.h"
#include "protocol/UtilsLZO.h"
#include "store/Tick2Record.h"
#include "support/Clock.h"
#include "ticks/TickStructureConversions.h"
#include "testing/Process.h"
#include "testing/TempDir.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

class Server {
 public:
  Server() {
    process_ = std::make_unique<ChildProcess>(
        ProgramPath("tickora"),
        std::vector<std::string>{"--root", root_ / "var", "--console", "127.0.0.1:0", "--port", "0"}, root_ / "out.log");
    port_ = Number(process_->WaitForLine("clients: port ", 20s), std::regex("port (\\d+)"));
    console_ = Number(process_->WaitForLine("console: http://127.0.0.1:", 20s), std::regex(":(\\d+)/"));
  }
  int Port() const { return port_; }
  ChildProcess& Process() { return *process_; }

  std::vector<std::string> LogLines(const std::string& component, const std::string& view) {
    std::vector<std::string> lines;
    const HttpReply r = HttpRequest(static_cast<uint16_t>(console_), "GET", "/api/components");
    const json list = json::parse(r.body, nullptr, false);
    if (!list.is_object()) return lines;
    for (const auto& c : list["components"])
      if (c["name"] == component)
        for (const auto& l : c["logs"])
          if (l["name"] == view)
            for (const auto& line : l["lines"]) lines.push_back(line.is_string() ? line.get<std::string>() : line.dump());
    return lines;
  }
  void SetSwitch(const std::string& component, const std::string& name_in_url, bool on) {
    HttpRequest(static_cast<uint16_t>(console_), "POST", "/api/components/" + component + "/switches/" + name_in_url,
                on ? R"({"value":true})" : R"({"value":false})");
  }

 private:
  static int Number(const std::optional<std::string>& line, const std::regex& re) {
    std::smatch m;
    if (!line || !std::regex_search(*line, m, re)) return 0;
    return std::stoi(m[1]);
  }
  TempDir root_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
  int console_ = 0;
};

// A trade of the scrip, stamped `ago` seconds before now.
Tick2 Trade(int32_t scrip, int32_t ago, uint32_t volume, float price = 100.0f) {
  Tick2 t;
  InitTick2(t, 'N');
  t.SetTickTime(DateTimeToTickTime(Now()) - ago);
  t.SetScripNo(scrip);
  t.Kind = 'T';
  t.SetF32(tick2::kTradePrice, price);
  t.SetI32(tick2::kTradeQty, 10);
  t.SetU32(tick2::kTradeVolume, volume);
  t.SetU8(tick2::kTradeFlag, 'T');
  return t;
}

// Scrips first..first+n-1, one trade each, times rising one second apart.
void Push(TClientLink& feeder, int32_t first, int32_t n, size_t batch = 250) {
  TickStream stream;
  int number = 0;
  for (int32_t i = 0; i < n; ++i) {
    AppendTick(stream, Trade(first + i, 20000 - i, 1000));
    if (stream.size() == batch * 24 || i == n - 1) {
      ++number;
      ASSERT_TRUE(feeder.Send("scast.ticks.test." + std::to_string(number), number, stream));
      stream.clear();
    }
  }
}

struct Received {
  std::vector<int32_t> scrips;      // in arrival order
  std::vector<std::string> names;   // stream frames
  std::vector<SeqNo> seqs;
  std::vector<size_t> counts;
};

// Reads stream frames until `want` records arrived or nothing comes for the idle time.
Received Collect(TClientLink& link, size_t want, std::chrono::milliseconds idle = 5s) {
  Received r;
  TReceivedMsg m;
  while (r.scrips.size() < want && link.Receive(m, idle)) {
    if (!NameMatches(m.name, "bcast.ticks.")) continue;
    r.names.push_back(m.name);
    r.seqs.push_back(m.seq_no);
    r.counts.push_back(TickCount(m.data.size()));
    for (size_t i = 0; i < TickCount(m.data.size()); ++i) r.scrips.push_back(TickAt(m.data.data(), m.data.size(), i).ScripNo());
  }
  return r;
}

std::vector<int32_t> Range(int32_t first, int32_t last) {
  std::vector<int32_t> v;
  for (int32_t s = first; s <= last; ++s) v.push_back(s);
  return v;
}

std::unique_ptr<TClientLink> Connect(const Server& s, int receive_buffer = 0) {
  auto link = std::make_unique<TClientLink>();
  EXPECT_TRUE(link->Connect("127.0.0.1", s.Port(), nullptr, receive_buffer));
  return link;
}

void Subscribe(TClientLink& link, SeqNo from, const std::string& key = "bcast.ticks.") {
  ASSERT_TRUE(link.Send("protocol.subscribe.add.", from, key));
}

// A log of n records (scrips 1..n) fully broadcast; its last sequence number.
SeqNo BuildLog(Server& server, int32_t n) {
  auto watcher = Connect(server);
  Subscribe(*watcher, 0);  // an empty log: from the head
  std::this_thread::sleep_for(300ms);
  auto feeder = Connect(server);
  Push(*feeder, 1, n);
  const Received r = Collect(*watcher, static_cast<size_t>(n));
  EXPECT_EQ(r.scrips.size(), static_cast<size_t>(n));
  return r.seqs.empty() ? 0 : r.seqs.back();
}

}  // namespace

TEST(ClientSessions, PushedTicksReachEverySubscriberOnceInOrderThroughBroadcasts) {
  Server server;
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  std::vector<std::unique_ptr<TClientLink>> subscribers;
  for (int i = 0; i < 3; ++i) {
    subscribers.push_back(Connect(server));
    Subscribe(*subscribers.back(), i == 0 ? 0 : 123456);  // an empty log starts everyone at LastSent
  }
  std::this_thread::sleep_for(300ms);
  auto feeder = Connect(server);
  Push(*feeder, 1, 2000);
  for (auto& s : subscribers) {
    const Received r = Collect(*s, 2000);
    EXPECT_EQ(r.scrips, Range(1, 2000));
    ASSERT_FALSE(r.names.empty());
    EXPECT_EQ(r.names.front(), "bcast.ticks.r.20001");
    for (size_t i = 0; i < r.names.size(); ++i) {
      EXPECT_EQ(r.names[i], "bcast.ticks.r." + std::to_string(20001 + i));
      if (i > 0) {
        EXPECT_EQ(r.seqs[i] - r.seqs[i - 1], static_cast<SeqNo>(r.counts[i]));
      }
    }
  }
}

TEST(ClientSessions, SubscriptionStartsWhereTheRequestedNumberSays) {
  Server server;
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  const int32_t n = 600;
  const SeqNo last = BuildLog(server, n);
  ASSERT_GT(last, 0);
  const SeqNo first = last - n + 1;
  server.SetSwitch("Messages", "Show%20In", true);

  struct Case { SeqNo r; int32_t first_scrip; };  // first scrip received; 0: none
  const Case cases[] = {
      {0, 1},              // the whole day
      {first - 50, 1},     // below the log: from its start
      {last - 10, n - 9},  // resume after the last record held
      {-100, n - 100},     // the newest 101 records
      {last, 0},           // fully held
      {last + 2000, 0},    // beyond the head: clamped to LastSent
  };
  for (const Case& c : cases) {
    auto link = Connect(server);
    Subscribe(*link, c.r);
    const Received r = Collect(*link, SIZE_MAX, 1500ms);
    if (c.first_scrip == 0) {
      EXPECT_TRUE(r.scrips.empty()) << c.r;
    } else {
      EXPECT_EQ(r.scrips, Range(c.first_scrip, n)) << c.r;
      for (const auto& name : r.names) EXPECT_TRUE(NameMatches(name, "bcast.ticks.c.")) << name;
    }
  }
  bool changed = false;
  for (const auto& line : server.LogLines("Messages", "Message flow"))
    changed |= line.find("Changed to " + std::to_string(last)) != std::string::npos;
  EXPECT_TRUE(changed);

  // Another server's key is ignored: nothing comes, not even new records.
  auto other = Connect(server);
  Subscribe(*other, 0, "ncast.ticks.");
  auto upper = Connect(server);
  Subscribe(*upper, last + 5, "BCAST.TICKS.");
  std::this_thread::sleep_for(300ms);
  auto feeder = Connect(server);
  Push(*feeder, n + 1, 5);
  EXPECT_EQ(Collect(*upper, 5).scrips, Range(n + 1, n + 5));
  EXPECT_TRUE(Collect(*other, 1, 1s).scrips.empty());
}

TEST(ClientSessions, LateJoinerCatchesUpInBatchesThenJoinsTheBroadcast) {
  Server server;
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  const SeqNo last = BuildLog(server, 5000);
  auto late = Connect(server);
  Subscribe(*late, 0);
  const Received caught = Collect(*late, 5000);
  ASSERT_EQ(caught.scrips, Range(1, 5000));
  for (size_t i = 0; i < caught.names.size(); ++i) {
    EXPECT_LE(caught.counts[i], 2000u);
    EXPECT_EQ(caught.names[i], "bcast.ticks.c." + std::to_string(last - caught.seqs[i] + 1));
  }
  EXPECT_EQ(caught.seqs.back(), last);
  auto feeder = Connect(server);
  Push(*feeder, 5001, 10);
  const Received live = Collect(*late, 10);
  EXPECT_EQ(live.scrips, Range(5001, 5010));
  for (const auto& name : live.names) EXPECT_TRUE(NameMatches(name, "bcast.ticks.r.")) << name;
}

TEST(ClientSessions, ResubscribingWithTheLastNumberHeldLeavesNoGapAndNoDuplicate) {
  Server server;
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  auto feeder = Connect(server);
  auto client = Connect(server);
  Subscribe(*client, 0);
  std::this_thread::sleep_for(300ms);
  Push(*feeder, 1, 400, 50);
  Received first = Collect(*client, 200);
  const SeqNo held = first.seqs.back();
  client->Close();
  Push(*feeder, 401, 400, 50);
  std::this_thread::sleep_for(500ms);
  auto again = Connect(server);
  Subscribe(*again, held);
  const Received second = Collect(*again, 800 - first.scrips.size());
  std::vector<int32_t> all = first.scrips;
  all.insert(all.end(), second.scrips.begin(), second.scrips.end());
  EXPECT_EQ(all, Range(1, 800));
}

TEST(ClientSessions, SelectionsSendSnapshotsOnceAndOnlyTheSelectedScripsUntilCaughtUp) {
  Server server;
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  BuildLog(server, 300);
  auto client = Connect(server);
  Bytes seven{7, 0, 0, 0};
  ASSERT_TRUE(client->Send("tickora.select.scrip.", 42, seven));
  TReceivedMsg m;
  ASSERT_TRUE(client->Receive(m, 5s));
  EXPECT_EQ(m.name, "bcast.ticks.s.");
  EXPECT_EQ(m.seq_no, 42);
  ASSERT_EQ(TickCount(m.data.size()), 1u);
  EXPECT_EQ(TickAt(m.data.data(), m.data.size(), 0).ScripNo(), 7);
  // Selected already: no second snapshot. The selection catch-up brings scrip 7 alone.
  ASSERT_TRUE(client->Send("tickora.select.scrip.", 43, seven));
  Received rest = Collect(*client, SIZE_MAX, 1500ms);
  EXPECT_EQ(rest.scrips, std::vector<int32_t>{7});
  for (const auto& name : rest.names) EXPECT_TRUE(NameMatches(name, "bcast.ticks.c.")) << name;

  auto lister = Connect(server);
  Bytes list{3, 0, 0, 0, 9, 0, 0, 0};
  ASSERT_TRUE(lister->Send("tickora.select.list.", 5, list));
  ASSERT_TRUE(lister->Receive(m, 5s));
  EXPECT_EQ(m.name, "bcast.ticks.s.");
  EXPECT_EQ(TickCount(m.data.size()), 2u);
  EXPECT_EQ(Collect(*lister, SIZE_MAX, 1500ms).scrips, (std::vector<int32_t>{3, 9}));
}

TEST(ClientSessions, TradesRepliesAreFlaggedByTheirCompressionAndNeverEmpty) {
  Server server;
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  auto feeder = Connect(server);
  TickStream few, many;
  for (int i = 0; i < 3; ++i) AppendTick(few, Trade(500, 300 - i * 7, 1000 + 10 * i, 100.0f + i));
  for (int i = 0; i < 40; ++i) AppendTick(many, Trade(600, 3000 - i * 7, 1000 + 10 * i, 250.0f));
  ASSERT_TRUE(feeder->Send("scast.ticks.test.1", 1, few));
  ASSERT_TRUE(feeder->Send("scast.ticks.test.2", 2, many));
  std::this_thread::sleep_for(500ms);

  auto client = Connect(server);
  client->SetDecompress(false);
  auto ask = [&](int32_t scrip, SeqNo seq, size_t length) {
    Bytes body(length, 0);
    for (size_t b = 0; b < std::min<size_t>(4, length); ++b) body[b] = static_cast<uint8_t>(scrip >> (8 * b));
    EXPECT_TRUE(client->Send("ticks.req.scrip.trades.", seq, body));
  };
  TReceivedMsg m;
  ask(500, 77, 13);
  ASSERT_TRUE(client->Receive(m, 5s));
  EXPECT_EQ(m.name, "ticks.reply.scrip.trades.500");
  EXPECT_EQ(m.seq_no, 77);
  EXPECT_EQ(m.body_format, 'R');
  ASSERT_EQ(m.data.size(), 3 * 13 + 1u);
  EXPECT_EQ(m.data.back(), 'M');

  ask(600, 78, 13);
  ASSERT_TRUE(client->Receive(m, 5s));
  EXPECT_EQ(m.name, "ticks.reply.scrip.trades.600");
  EXPECT_EQ(m.body_format, 'L');
  Bytes restored;
  ASSERT_TRUE(Decompress(m.data, restored).Ok());
  ASSERT_EQ(restored.size(), 40 * 13 + 1u);
  EXPECT_EQ(restored.back(), 'M');

  ask(999, 79, 13);  // no trades
  ask(500, 80, 3);   // too short to hold a scrip number
  EXPECT_FALSE(client->Receive(m, 1s));
}

TEST(ClientSessions, ASlowReaderFallsBehindWithoutDelayingOthersAndCatchesUp) {
  Server server;
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  auto fast = Connect(server);
  auto slow = Connect(server, 4096);
  Subscribe(*fast, 0);
  Subscribe(*slow, 0);
  std::this_thread::sleep_for(300ms);
  auto feeder = Connect(server);
  // Prices that vary, so the frames do not shrink much.
  TickStream stream;
  const int32_t n = 40000;
  uint32_t x = 12345;
  for (int32_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    AppendTick(stream, Trade(i + 1, 40000 - i, x, static_cast<float>(x % 100000) / 7.0f));
    if (stream.size() == 1000 * 24) {
      ASSERT_TRUE(feeder->Send("scast.ticks.test.", i, stream));
      stream.clear();
    }
  }
  EXPECT_EQ(Collect(*fast, n).scrips, Range(1, n));
  const Received late = Collect(*slow, n);
  EXPECT_EQ(late.scrips, Range(1, n));
}

TEST(ClientSessions, BadRequestsGetNoReplyAndLeaveOtherClientsServed) {
  Server server;
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  BuildLog(server, 50);
  auto bad = Connect(server);
  const Bytes three{1, 0, 0}, seven{0xfb, 0xff, 0xff, 0xff, 1, 2, 3}, negative{0xfe, 0xff, 0xff, 0xff};
  for (int round = 0; round < 2000; ++round) {
    bad->Send("ticks.req.scrip.trades.", round, three);
    bad->Send("tickora.select.list.", round, seven);
    bad->Send("tickora.select.scrip.", round, negative);
    bad->Send("tickora.select.scrip.", round, three);
    bad->Send("tickora.bcast.", round, three);
    bad->Send("no.such.request.", round, seven);
    bad->Send("protocol.nothing.", round, seven);
    bad->Send("protocol.subscribe.add.", INT32_MIN, "bcast.ticks.x");
  }
  const std::string garbage = "garbage #X and more[-=**=-]";
  bad->SendRaw(AsBytes(garbage));
  bad->Send("protocol.subscribe.add.", INT32_MIN, "bcast.ticks.");  // the most negative start

  auto good = Connect(server);
  Subscribe(*good, INT32_MAX);  // clamped to the head
  std::this_thread::sleep_for(300ms);
  auto feeder = Connect(server);
  Push(*feeder, 51, 5);
  EXPECT_EQ(Collect(*good, 5).scrips, Range(51, 55));
  // The flooder's only subscription started at the log's first record.
  const Received flood = Collect(*bad, 55);
  EXPECT_EQ(flood.scrips, Range(1, 55));
  EXPECT_TRUE(server.Process().Running());
}

TEST(ClientSessions, TerminalClientPrintsEveryFedTickWithoutGaps) {
  Server server;
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  TempDir tmp;
  std::vector<Tick2> ticks;
  for (int32_t i = 0; i < 700; ++i) ticks.push_back(Trade(i + 1, 5000 - i, 1000));
  ASSERT_TRUE(AppendTickFile(tmp / "feed.t2", ticks));
  const std::string port = std::to_string(server.Port());
  ChildProcess json_reader(ProgramPath("tickora-client"),
                           {"--port", port, "subscribe", "--json", "--count", "700", "--timeout", "10"}, tmp / "json.log");
  ChildProcess text_reader(ProgramPath("tickora-client"), {"--port", port, "subscribe", "--count", "700"}, tmp / "text.log");
  std::this_thread::sleep_for(500ms);
  ChildProcess feeder(ProgramPath("tickora-client"), {"--port", port, "feed", tmp / "feed.t2", "--batch", "64"},
                      tmp / "feed.log");
  EXPECT_EQ(feeder.Wait(20s), std::optional<int>(0)) << feeder.Output();
  EXPECT_EQ(json_reader.Wait(20s), std::optional<int>(0)) << json_reader.Output();
  EXPECT_EQ(text_reader.Wait(20s), std::optional<int>(0)) << text_reader.Output();
  std::vector<int32_t> scrips;
  std::istringstream lines(json_reader.Output());
  for (std::string line; std::getline(lines, line);) {
    const json j = json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << line;
    scrips.push_back(j["scrip"]);
  }
  EXPECT_EQ(scrips, Range(1, 700));
  const std::string text = text_reader.Output();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 700);
  EXPECT_EQ(text_reader.Output().find("gap"), std::string::npos);
}

TEST(ClientSessions, ALongRunOfUnselectedDepthDoesNotHoldTheStream) {
  Server server;
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  auto client = Connect(server);
  Subscribe(*client, 0);
  std::this_thread::sleep_for(300ms);
  auto feeder = Connect(server);
  TickStream depth;
  for (int32_t i = 0; i < 1500; ++i) {
    Tick2 q;
    InitTick2(q, 'N');
    q.SetTickTime(DateTimeToTickTime(Now()) - 3000 + i);
    q.SetScripNo(i + 1);
    q.Kind = 'Q';
    q.SetU8(tick2::kQSide, 'B');
    q.SetU8(tick2::kQLevel, 2);
    q.SetF32(tick2::kQPrice, 10.0f);
    q.SetI32(tick2::kQQty, 5);
    AppendTick(depth, q);
  }
  // Pushed in small batches, so no immediate fan-out sends the trade with them.
  for (size_t at = 0; at < depth.size(); at += 24 * 100)
    ASSERT_TRUE(feeder->Send("scast.ticks.depth.", 0, std::span<const uint8_t>(depth).subspan(at, 24 * 100)));
  std::this_thread::sleep_for(500ms);
  TickStream trade;
  AppendTick(trade, Trade(9999, 10, 1000));
  ASSERT_TRUE(feeder->Send("scast.ticks.test.", 0, trade));
  EXPECT_EQ(Collect(*client, 1).scrips, std::vector<int32_t>{9999});
}
