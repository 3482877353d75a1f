// The real tickora process and clients on loopback: pushed ticks reach every
// subscriber once and in order, subscriptions start where the rules say,
// late joiners catch up in batches, selections, trades, slow readers and
// bad requests.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <cmath>
#include <functional>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "net/ClientLink.h"
#include "protocol/UtilsLZO.h"
#include "store/OHLTableCBv5.h"
#include "store/Tick2Record.h"
#include "store/TradeTableCBv2.h"
#include "support/Clock.h"
#include "support/UtilsDir.h"
#include "ticks/TickStructureConversions.h"
#include "testing/Process.h"
#include "testing/ServerProcess.h"
#include "testing/TempDir.h"
#include "testing/Udp.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Starts tickora on a fresh temporary root with both the client port and the console on port 0,
// then reads the chosen ports from its startup lines. A port stays 0 if its line does not come
// within 20 s or does not match, which is why tests assert Port() != 0 right after starting. The
// console port serves LogLines, Counter, RunCommand and SetSwitch, which all talk HTTP to it.
class Server {
 public:
  Server() {
    process_ = std::make_unique<ChildProcess>(
        ProgramPath("tickora"),
        std::vector<std::string>{"--root", root_ / "var", "--console", "127.0.0.1:0", "--port", "0"}, root_ / "out.log");
    // WaitForLine gives the matching line, if any; Number takes the first capture group, so a line
    // ending "clients: port 40123" yields 40123.
    port_ = Number(process_->WaitForLine("clients: port ", 20s), std::regex("port (\\d+)"));
    // Here the digits between the colon and the next slash of the console address are taken.
    console_ = Number(process_->WaitForLine("console: http://127.0.0.1:", 20s), std::regex(":(\\d+)/"));
  }
  int Port() const { return port_; }
  ChildProcess& Process() { return *process_; }

  // Fetches the whole component list on each call and walks components, then their logs, then the
  // lines of the named view. Lines that are not strings are kept as their JSON text. A reply that
  // does not parse as an object gives an empty list instead of failing the test.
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
  // A counter of a component as the console shows it; NaN when absent.
  double Counter(const std::string& component, const std::string& name) {
    // NaN compares unequal to every number, so a WaitUntil on Counter(...) == n keeps waiting
    // while the counter is missing or the reply is unreadable.
    const HttpReply r = HttpRequest(static_cast<uint16_t>(console_), "GET", "/api/components");
    const json list = json::parse(r.body, nullptr, false);
    if (!list.is_object()) return std::nan("");
    for (const auto& c : list["components"])
      if (c["name"] == component)
        for (const auto& n : c["counters"])
          if (n["name"] == name && n["value"].is_number()) return n["value"].get<double>();
    return std::nan("");
  }
  // Gives back the HTTP status so callers can assert 200; the body marks the command as confirmed.
  int RunCommand(const std::string& component, const std::string& name_in_url) {
    return HttpRequest(static_cast<uint16_t>(console_), "POST",
                       "/api/components/" + component + "/commands/" + name_in_url, R"({"confirmed":true})")
        .status;
  }
  // name_in_url goes into the path as it is, so spaces must already be written as %20, as in
  // "Show%20In".
  void SetSwitch(const std::string& component, const std::string& name_in_url, bool on) {
    HttpRequest(static_cast<uint16_t>(console_), "POST", "/api/components/" + component + "/switches/" + name_in_url,
                on ? R"({"value":true})" : R"({"value":false})");
  }

 private:
  // Gives 0 when the line never came or lacks the pattern, matching the 0 the port fields start
  // with.
  static int Number(const std::optional<std::string>& line, const std::regex& re) {
    std::smatch m;
    if (!line || !std::regex_search(*line, m, re)) return 0;
    return std::stoi(m[1]);
  }
  // Declared before process_, so the directory exists before the child starts and outlives it:
  // members are destroyed in reverse order.
  TempDir root_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
  int console_ = 0;
};

// A trade of the scrip, stamped `ago` seconds before now.
Tick2 Trade(int32_t scrip, int32_t ago, uint32_t volume, float price = 100.0f) {
  // Quantity is always 10 and the flag 'T'; only time, scrip, volume and price differ between
  // callers.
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
  // Records are grouped into frames of batch records, 24 bytes each, and the last partial frame is
  // sent too. Each frame gets the next number from 1, both in its name and as its SeqNo. For
  // example n = 600 with batch 250 sends frames of 250, 250 and 100 records numbered 1, 2 and 3.
  TickStream stream;
  int number = 0;
  for (int32_t i = 0; i < n; ++i) {
    // ago falls by one per record, so times rise with the scrip: first is 20000 ago, first + 1 is
    // 19999 ago.
    AppendTick(stream, Trade(first + i, 20000 - i, 1000));
    // Checked after every append, so the size reaches batch * 24 exactly and never passes it.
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
  // Counts records, not frames: every record of a frame is kept, so r.scrips can end past want.
  // Frames not under bcast.ticks. are skipped, yet their arrival still restarts the idle wait.
  Received r;
  TReceivedMsg m;
  // Ends at the first Receive that gets nothing within the idle time; callers passing SIZE_MAX as
  // want rely on the idle time alone.
  while (r.scrips.size() < want && link.Receive(m, idle)) {
    if (!NameMatches(m.name, "bcast.ticks.")) continue;
    r.names.push_back(m.name);
    r.seqs.push_back(m.seq_no);
    // names, seqs and counts hold one entry per frame, in step with each other, while scrips holds
    // one per record.
    r.counts.push_back(TickCount(m.data.size()));
    for (size_t i = 0; i < TickCount(m.data.size()); ++i) r.scrips.push_back(TickAt(m.data.data(), m.data.size(), i).ScripNo());
  }
  return r;
}

// Inclusive at both ends; empty when first is above last.
std::vector<int32_t> Range(int32_t first, int32_t last) {
  std::vector<int32_t> v;
  for (int32_t s = first; s <= last; ++s) v.push_back(s);
  return v;
}

// EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning void;
// the link is returned even when the connect failed. receive_buffer is passed through as it is;
// the slow-reader test gives 4096.
std::unique_ptr<TClientLink> Connect(const Server& s, int receive_buffer = 0) {
  auto link = std::make_unique<TClientLink>();
  EXPECT_TRUE(link->Connect("127.0.0.1", s.Port(), nullptr, receive_buffer));
  return link;
}

// The start number travels as the frame's SeqNo and the key as its body. A failed ASSERT only
// returns from this helper, so the calling test goes on.
void Subscribe(TClientLink& link, SeqNo from, const std::string& key = "bcast.ticks.") {
  ASSERT_TRUE(link.Send("protocol.subscribe.add.", from, key));
}

// A log of n records (scrips 1..n) fully broadcast; its last sequence number.
SeqNo BuildLog(Server& server, int32_t n) {
  // The watcher subscribes before anything is pushed, and the 300 ms pause lets the server
  // register it. The result is the SeqNo of the last frame the watcher got, which the tests use as
  // the log's head; 0 when nothing came.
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

// Three subscribers, one from 0 and two from a number never given; on an empty log all three start
// at the head and must see the same live frames with scrips 1..2000 in order.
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
    // On a fresh server the live frame names count up from 20001, one per frame.
    EXPECT_EQ(r.names.front(), "bcast.ticks.r.20001");
    for (size_t i = 0; i < r.names.size(); ++i) {
      EXPECT_EQ(r.names[i], "bcast.ticks.r." + std::to_string(20001 + i));
      if (i > 0) {
        // SeqNo rises by the frame's record count, so it numbers records, not frames: a frame of
        // 250 records after one ending at s ends at s + 250.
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
  // Records are numbered one after another, so with 600 records in the log the first carries last
  // - 599.
  const SeqNo first = last - n + 1;
  // Makes the server write incoming requests to the Message flow log, which the checks after the
  // loop search.
  server.SetSwitch("Messages", "Show%20In", true);

  struct Case { SeqNo r; int32_t first_scrip; };  // first scrip received; 0: none
  const Case cases[] = {
      {0, 1},              // the whole day
      {first - 50, 1},     // below the log: from its start
      {last - 10, n - 9},  // resume after the last record held
      {-100, n - 100},     // the newest 101 records
      {last, 0},           // fully held
      {last + 2000, 1},    // never given today (another day's number): from the day's start
  };
  // Each case uses its own connection and reads until 1.5 s of quiet; nothing is pushed meanwhile,
  // so only what the start number selects from the log arrives.
  for (const Case& c : cases) {
    auto link = Connect(server);
    Subscribe(*link, c.r);
    const Received r = Collect(*link, SIZE_MAX, 1500ms);
    if (c.first_scrip == 0) {
      EXPECT_TRUE(r.scrips.empty()) << c.r;
    } else {
      // For example the case -100 expects scrips 500..600, the newest 101 records.
      EXPECT_EQ(r.scrips, Range(c.first_scrip, n)) << c.r;
      // Records sent out of the log, rather than live, come in frames under bcast.ticks.c.
      for (const auto& name : r.names) EXPECT_TRUE(NameMatches(name, "bcast.ticks.c.")) << name;
    }
  }
  // The server logs a number from another day, and a number below the log as changed to first - 1,
  // the number just before the log's first record.
  bool another_day = false, changed = false;
  for (const auto& line : server.LogLines("Messages", "Message flow")) {
    another_day |= line.find("from another day: from the start") != std::string::npos;
    changed |= line.find("Changed to " + std::to_string(first - 1)) != std::string::npos;
  }
  EXPECT_TRUE(another_day);
  EXPECT_TRUE(changed);

  // Another server's key is ignored: nothing comes, not even new records.
  auto other = Connect(server);
  Subscribe(*other, 0, "ncast.ticks.");
  auto upper = Connect(server);
  // The upper-case key is still served: from last it gets only the five scrips pushed next, so the
  // key is matched without regard to case.
  Subscribe(*upper, last, "BCAST.TICKS.");
  std::this_thread::sleep_for(300ms);
  auto feeder = Connect(server);
  Push(*feeder, n + 1, 5);
  EXPECT_EQ(Collect(*upper, 5).scrips, Range(n + 1, n + 5));
  // A key of a different name gets nothing within 1 s, though new records were pushed.
  EXPECT_TRUE(Collect(*other, 1, 1s).scrips.empty());
}

// Each run numbers from its start time, so after a busy run the last number
// a client holds can lie above everything a later run has given.
TEST(ClientSessions, ANumberFromAnEarlierRunAboveTheHeadGetsTheDayFromItsStart) {
  SeqNo earlier = 0;
  {
    Server busy;
    ASSERT_NE(busy.Port(), 0) << busy.Process().Output();
    // The first server lives in this scope only, so it has stopped before the second one starts on
    // its own root.
    earlier = BuildLog(busy, 3000);
  }
  Server server;
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  const SeqNo last = BuildLog(server, 100);
  // After 3000 records the first run's head must lie above the second run's 100-record head, or
  // the resume below would test nothing.
  ASSERT_LT(last, earlier) << "the second run must start below the first one's last number";
  auto resumed = Connect(server);
  Subscribe(*resumed, earlier);
  // Resuming from the earlier run's number brings the second run's whole day, scrips 1..100.
  EXPECT_EQ(Collect(*resumed, 100).scrips, Range(1, 100));
}

// The log keeps one entry per key: a quote far behind the head is still the
// scrip's current one, and a late joiner needs it.
TEST(ClientSessions, ALateJoinerGetsEveryKeysLatestQuote) {
  Server server;
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  auto watcher = Connect(server);
  Subscribe(*watcher, 0);  // an empty log: from the head
  std::this_thread::sleep_for(300ms);
  auto feeder = Connect(server);
  // Trade() supplies the header and time; kind '1' with bid and offer fields makes it a quote,
  // stamped earlier than every trade that follows.
  Tick2 quote = Trade(900, 30000, 1);
  quote.Kind = '1';
  quote.SetF32(tick2::kBidPrice, 99.5f);
  quote.SetF32(tick2::kOfferPrice, 100.5f);
  quote.SetU16(tick2::kBidQty, 10);
  quote.SetU16(tick2::kOfferQty, 20);
  TickStream one;
  AppendTick(one, quote);
  // Its own frame, sent before the 2500 trades, so it holds the oldest number in the log.
  ASSERT_TRUE(feeder->Send("scast.ticks.test.0", 0, one));
  Push(*feeder, 1, 2500);  // the quote is now far behind the head
  // 2501 records: the quote plus the 2500 trades.
  ASSERT_EQ(Collect(*watcher, 2501).scrips.size(), 2501u);
  auto late = Connect(server);
  Subscribe(*late, 0);
  std::vector<Tick2> quotes;
  size_t records = 0;
  TReceivedMsg m;
  // Every record is counted, but only kind '1' ones are kept; exactly one quote, of scrip 900 with
  // its bid price intact, must come among the 2501.
  while (records < 2501 && late->Receive(m, 5s)) {
    if (!NameMatches(m.name, "bcast.ticks.")) continue;
    for (size_t i = 0; i < TickCount(m.data.size()); ++i, ++records) {
      const Tick2 t = TickAt(m.data.data(), m.data.size(), i);
      if (t.Kind == '1') quotes.push_back(t);
    }
  }
  EXPECT_EQ(records, 2501u);
  ASSERT_EQ(quotes.size(), 1u);
  EXPECT_EQ(quotes[0].ScripNo(), 900);
  EXPECT_FLOAT_EQ(quotes[0].GetF32(tick2::kBidPrice), 99.5f);
}

TEST(ClientSessions, LateJoinerCatchesUpInBatchesThenJoinsTheBroadcast) {
  Server server;
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  // 5000 records are more than one catch-up frame holds, so the late joiner gets several.
  const SeqNo last = BuildLog(server, 5000);
  auto late = Connect(server);
  Subscribe(*late, 0);
  const Received caught = Collect(*late, 5000);
  ASSERT_EQ(caught.scrips, Range(1, 5000));
  for (size_t i = 0; i < caught.names.size(); ++i) {
    // No catch-up frame carries more than 2000 records.
    EXPECT_LE(caught.counts[i], 2000u);
    // A catch-up frame's name tells how far its end lies below the head, plus one: the frame
    // ending at last is bcast.ticks.c.1, one ending 2000 records earlier is bcast.ticks.c.2001.
    EXPECT_EQ(caught.names[i], "bcast.ticks.c." + std::to_string(last - caught.seqs[i] + 1));
  }
  EXPECT_EQ(caught.seqs.back(), last);
  auto feeder = Connect(server);
  Push(*feeder, 5001, 10);
  // Once caught up, the same link receives the new records live, in frames under bcast.ticks.r.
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
  // 400 records in frames of 50.
  Push(*feeder, 1, 400, 50);
  // held is the SeqNo of the last frame read; Collect keeps whole frames, so it can cover more
  // than 200 records.
  Received first = Collect(*client, 200);
  const SeqNo held = first.seqs.back();
  // Frames after held may still be on their way and are lost with the link; the second push
  // happens while this client is away.
  client->Close();
  Push(*feeder, 401, 400, 50);
  std::this_thread::sleep_for(500ms);
  auto again = Connect(server);
  Subscribe(*again, held);
  // Asks for the rest of the 800; the two reads together give 1..800 only if resuming from held
  // starts right after it, with nothing skipped or repeated.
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
  // The body carries the scrip the snapshot below is checked for; the request's SeqNo, 42, comes
  // back on the reply.
  ASSERT_TRUE(client->Send("tickora.select.scrip.", 42, seven));
  TReceivedMsg m;
  ASSERT_TRUE(client->Receive(m, 5s));
  // Snapshot replies are named bcast.ticks.s. and carry one record per newly selected scrip.
  EXPECT_EQ(m.name, "bcast.ticks.s.");
  EXPECT_EQ(m.seq_no, 42);
  ASSERT_EQ(TickCount(m.data.size()), 1u);
  EXPECT_EQ(TickAt(m.data.data(), m.data.size(), 0).ScripNo(), 7);
  // Selected already: no second snapshot. The selection catch-up brings scrip 7 alone.
  ASSERT_TRUE(client->Send("tickora.select.scrip.", 43, seven));
  // Read until 1.5 s of quiet: though the log holds 300 scrips, only scrip 7 may arrive, from the
  // selection catch-up.
  Received rest = Collect(*client, SIZE_MAX, 1500ms);
  EXPECT_EQ(rest.scrips, std::vector<int32_t>{7});
  for (const auto& name : rest.names) EXPECT_TRUE(NameMatches(name, "bcast.ticks.c.")) << name;

  auto lister = Connect(server);
  Bytes list{3, 0, 0, 0, 9, 0, 0, 0};
  // The list selects two scrips at once: one snapshot frame with two records, then a catch-up of
  // scrips 3 and 9, in that order.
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
  // Three trades of scrip 500 at differing prices and forty of scrip 600 at one price; the long,
  // repetitive reply is the one expected to come compressed.
  for (int i = 0; i < 3; ++i) AppendTick(few, Trade(500, 300 - i * 7, 1000 + 10 * i, 100.0f + i));
  for (int i = 0; i < 40; ++i) AppendTick(many, Trade(600, 3000 - i * 7, 1000 + 10 * i, 250.0f));
  ASSERT_TRUE(feeder->Send("scast.ticks.test.1", 1, few));
  ASSERT_TRUE(feeder->Send("scast.ticks.test.2", 2, many));
  std::this_thread::sleep_for(500ms);

  auto client = Connect(server);
  // With decompression off, the body format and bytes are seen as sent: 'R' uncompressed, 'L' for
  // an LZO body that Decompress restores.
  client->SetDecompress(false);
  // ask puts the scrip number into the first four body bytes at most, lowest byte first, and zeros
  // the rest up to length; a length of 3 leaves the number short.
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
  // 13 bytes per trade item plus a closing 'M': 3 trades give 40 bytes.
  ASSERT_EQ(m.data.size(), 3 * 13 + 1u);
  EXPECT_EQ(m.data.back(), 'M');

  ask(600, 78, 13);
  ASSERT_TRUE(client->Receive(m, 5s));
  EXPECT_EQ(m.name, "ticks.reply.scrip.trades.600");
  EXPECT_EQ(m.body_format, 'L');
  Bytes restored;
  ASSERT_TRUE(Decompress(m.data, restored).Ok());
  // Forty trades give 40 * 13 + 1 = 521 bytes once decompressed.
  ASSERT_EQ(restored.size(), 40 * 13 + 1u);
  EXPECT_EQ(restored.back(), 'M');

  ask(999, 79, 13);  // no trades
  ask(500, 80, 3);   // too short to hold a scrip number
  // Neither request is answered within 1 s: a scrip with no trades and a body too short both get
  // silence, never an empty reply.
  EXPECT_FALSE(client->Receive(m, 1s));
}

TEST(ClientSessions, ASlowReaderFallsBehindWithoutDelayingOthersAndCatchesUp) {
  Server server;
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  auto fast = Connect(server);
  // A 4096-byte receive buffer makes this client fall behind early.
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
    // A linear congruential step; x drives both volume and price, so records differ and frames
    // compress poorly.
    x = x * 1103515245u + 12345u;
    AppendTick(stream, Trade(i + 1, 40000 - i, x, static_cast<float>(x % 100000) / 7.0f));
    if (stream.size() == 1000 * 24) {
      // Frames of 1000 records go out when full; 40000 is a whole number of frames, so nothing is
      // left over in stream. The SeqNo sent is the record index.
      ASSERT_TRUE(feeder->Send("scast.ticks.test.", i, stream));
      stream.clear();
    }
  }
  // The fast client is read in full while the slow one is not read at all, so the fast one cannot
  // be waiting on it; the slow one must still get all 40000, in order, afterwards.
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
  // 2000 rounds of malformed requests of many kinds on one connection; no send result is checked.
  for (int round = 0; round < 2000; ++round) {
    bad->Send("ticks.req.scrip.trades.", round, three);
    bad->Send("tickora.select.list.", round, seven);
    bad->Send("tickora.select.scrip.", round, negative);
    bad->Send("tickora.select.scrip.", round, three);
    bad->Send("tickora.bcast.", round, three);
    bad->Send("no.such.request.", round, seven);
    bad->Send("protocol.nothing.", round, seven);
    // A key longer than bcast.ticks. does not subscribe, as the flood's result below shows.
    bad->Send("protocol.subscribe.add.", INT32_MIN, "bcast.ticks.x");
  }
  const std::string garbage = "garbage #X and more[-=**=-]";
  // Bytes that do not form a message at all.
  bad->SendRaw(AsBytes(garbage));
  bad->Send("protocol.subscribe.add.", INT32_MIN, "bcast.ticks.");  // the most negative start

  auto good = Connect(server);
  Subscribe(*good, INT32_MAX);  // never given: from the day's start
  std::this_thread::sleep_for(300ms);
  auto feeder = Connect(server);
  Push(*feeder, 51, 5);
  // good gets the 50 logged records and then the 5 pushed ones.
  EXPECT_EQ(Collect(*good, 55).scrips, Range(1, 55));
  // The flooder's only subscription started at the log's first record.
  const Received flood = Collect(*bad, 55);
  // The flooding link is still served, and only once: 55 records, from the log's start.
  EXPECT_EQ(flood.scrips, Range(1, 55));
  EXPECT_TRUE(server.Process().Running());
}

TEST(ClientSessions, TerminalClientPrintsEveryFedTickWithoutGaps) {
  Server server;
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  TempDir tmp;
  std::vector<Tick2> ticks;
  // 700 trades of scrips 1..700 with rising times, written to a tick file that the feeding client
  // sends.
  for (int32_t i = 0; i < 700; ++i) ticks.push_back(Trade(i + 1, 5000 - i, 1000));
  ASSERT_TRUE(AppendTickFile(tmp / "feed.t2", ticks));
  const std::string port = std::to_string(server.Port());
  // --count 700 lets each reader end on its own, with status 0, once every record is printed.
  ChildProcess json_reader(ProgramPath("tickora-client"),
                           {"--port", port, "subscribe", "--json", "--count", "700", "--timeout", "10"}, tmp / "json.log");
  ChildProcess text_reader(ProgramPath("tickora-client"), {"--port", port, "subscribe", "--count", "700"}, tmp / "text.log");
  // Gives both readers time to subscribe before the feed starts.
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
    // One JSON object per line and one line per record, so the scrips must be 1..700 in order.
    scrips.push_back(j["scrip"]);
  }
  EXPECT_EQ(scrips, Range(1, 700));
  // Text mode: each record after the SeqNo of its message, then what a
  // user needs to resume.
  const std::string text = text_reader.Output();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 703);  // the date and column header first
  EXPECT_EQ(text_reader.Output().find("gap:"), std::string::npos);
  std::istringstream text_lines(text);
  std::string line, last_line;
  std::getline(text_lines, line);
  EXPECT_EQ(line.rfind("# times on ", 0), 0u) << line;
  std::getline(text_lines, line);
  EXPECT_EQ(line.rfind("SEQNO ", 0), 0u) << line;
  long long last_seq = 0;
  for (int i = 0; i < 700 && std::getline(text_lines, line); ++i) {
    long long seq = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%lld ", &seq), 1) << line;
    // Records of one frame share its SeqNo, so the numbers only must not fall.
    EXPECT_GE(seq, last_seq);
    last_seq = seq;
  }
  std::getline(text_lines, last_line);
  // The summary names the last SeqNo printed and reports no gaps or duplicates.
  EXPECT_EQ(last_line, "700 records, last SeqNo " + std::to_string(last_seq) + ", gaps 0, duplicates 0");
}

TEST(ClientSessions, ALongRunOfUnselectedDepthDoesNotHoldTheStream) {
  Server server;
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  auto client = Connect(server);
  Subscribe(*client, 0);
  std::this_thread::sleep_for(300ms);
  auto feeder = Connect(server);
  TickStream depth;
  // 1500 depth records of kind 'Q', one per scrip, bid side at level 2, while this client has
  // selected no scrip.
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
  // A single trade after all the depth; it must reach the client without waiting behind the depth
  // records.
  ASSERT_TRUE(feeder->Send("scast.ticks.test.", 0, trade));
  // The first and only record read is the trade, so none of the depth records was sent to this
  // client.
  EXPECT_EQ(Collect(*client, 1).scrips, std::vector<int32_t>{9999});
}

// ---------------------------------------------------------------- bad input and limits

// Pushed batches whose body cannot be read (a coding the server does not
// decode, a damaged LZO body) are dropped before the data log: no subscriber
// sees them and they take no sequence number; a good push gets through.
TEST(ClientLimits, UndecodablePushesReachNoSubscriberWhileAGoodOneDoes) {
  Server server;
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  // Five records logged first; the watcher subscribes at the head, so only newer records reach it.
  const SeqNo head = BuildLog(server, 5);
  auto watcher = Connect(server);
  Subscribe(*watcher, head);
  std::this_thread::sleep_for(300ms);

  auto feeder = Connect(server);
  TickStream good;
  for (int32_t i = 0; i < 40; ++i) AppendTick(good, Trade(100 + i, 100 - i, 1000));
  Bytes packed;
  ASSERT_TRUE(Compress(good, packed));
  // Half of a valid LZO body, so it cannot be decoded.
  const Bytes cut(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed.size() / 2));
  // Two unreadable pushes numbered 1 and 2 precede the good one numbered 3.
  ASSERT_TRUE(feeder->Send("scast.ticks.bad.1", 1, Bytes(240, 0x5a), 'C'));
  ASSERT_TRUE(feeder->Send("scast.ticks.bad.2", 2, cut, 'L'));
  TickStream three;
  for (int32_t i = 0; i < 3; ++i) AppendTick(three, Trade(200 + i, 50 - i, 1000));
  ASSERT_TRUE(feeder->Send("scast.ticks.good.3", 3, three));

  const Received r = Collect(*watcher, 3);
  EXPECT_EQ(r.scrips, Range(200, 202));
  ASSERT_FALSE(r.seqs.empty());
  EXPECT_EQ(r.seqs.back(), head + 3) << "the dropped batches took no numbers";
  TReceivedMsg m;
  // After the three good records nothing more under bcast.ticks. may arrive within 1 s.
  EXPECT_FALSE(watcher->Receive(m, 1s) && NameMatches(m.name, "bcast.ticks.")) << m.name;
  // The log holds what was sent and nothing else.
  auto late = Connect(server);
  Subscribe(*late, 0);
  // A subscriber from 0 must get exactly the 5 + 3 = 8 records of the log.
  const Received all = Collect(*late, 8);
  std::vector<int32_t> want = Range(1, 5);
  for (int32_t s = 200; s <= 202; ++s) want.push_back(s);
  EXPECT_EQ(all.scrips, want);
  // Polled, since the counter can trail the pushes.
  EXPECT_TRUE(WaitUntil([&] { return server.Counter("Messages", "Undecodable") == 2; }, 10s));
  EXPECT_TRUE(server.Process().Running());
}

// A marker inside a frame that declares its length is data: the client's
// text arrives whole and the subscription behind it is served.
TEST(ClientLimits, ClientInfoHoldingTheMarkerThenASubscribeIsServed) {
  Server server;
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  auto client = Connect(server);
  // The text holds the same bytes ScriptedServer appends after every frame it sends.
  ASSERT_TRUE(client->Send("client.info.", 0, "desk [-=**=-] seven"));
  Subscribe(*client, 0);
  std::this_thread::sleep_for(300ms);
  auto feeder = Connect(server);
  Push(*feeder, 1, 3);
  EXPECT_EQ(Collect(*client, 3).scrips, Range(1, 3));
  const auto lines = server.LogLines("Main", "Log");
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("desk [-=**=-] seven") != std::string::npos; }));
  // No byte was thrown away as unreadable.
  EXPECT_EQ(server.Counter("Messages", "Rejected Bytes"), 0);
}

// A header announcing 100 MB is given up at its start byte; the frame
// behind it is read at once instead of being swallowed as its body.
TEST(ClientLimits, AHundredMegabyteHeaderCostsItsOwnBytesAndTheNextFrameIsRead) {
  Server server;
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  auto client = Connect(server);
  // "#", "Z", name length 0, data length 100,000,000, format "R".
  const Bytes lie{'#', 'Z', 0, 0x00, 0xe1, 0xf5, 0x05, 'R'};
  ASSERT_TRUE(client->SendRaw(lie));
  Subscribe(*client, 0);
  std::this_thread::sleep_for(300ms);
  auto feeder = Connect(server);
  Push(*feeder, 1, 2);
  EXPECT_EQ(Collect(*client, 2).scrips, Range(1, 2));
  EXPECT_EQ(server.Counter("Messages", "Rejected Bytes"), static_cast<double>(lie.size()))
      << "its start byte at the length check, then the rest of it while hunting";
  // Cumulative: the client leaving does not take its count away.
  client.reset();
  std::this_thread::sleep_for(500ms);
  // Checked after the client has gone: the count stays at the rejected header's size.
  EXPECT_EQ(server.Counter("Messages", "Rejected Bytes"), static_cast<double>(lie.size()));
}

// All 250 slots held: the next client is refused; once one leaves, the next
// one is taken at once and served.
TEST(ClientLimits, TwoHundredFiftyHeldOneLeavesTheNextConnects) {
  Server server;
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  std::vector<std::unique_ptr<TClientLink>> held;
  // Fills all 250 slots; the count is polled because connections are counted as the server takes
  // them.
  for (int i = 0; i < 250; ++i) held.push_back(Connect(server));
  ASSERT_TRUE(WaitUntil([&] { return server.Counter("TCP Server", "MUsers") == 250; }, 20s));

  auto refused = Connect(server);
  TReceivedMsg m;
  // The refused link gets nothing and is then found closed.
  EXPECT_FALSE(refused->Receive(m, 5s));
  EXPECT_FALSE(refused->Connected()) << "the server closed it";
  EXPECT_TRUE(WaitUntil([&] { return server.Counter("TCP Server", "Refused") == 1; }, 10s));

  // Slot 17 is freed by closing and destroying its link; the pause lets the server notice.
  held[17]->Close();
  held[17].reset();
  std::this_thread::sleep_for(500ms);
  auto next = Connect(server);
  Subscribe(*next, 0);
  std::this_thread::sleep_for(300ms);
  // One of the held links feeds, so a held connection still pushes as usual.
  Push(*held[0], 1, 2);
  EXPECT_EQ(Collect(*next, 2).scrips, Range(1, 2));
  // Still one refusal: the new connection took the freed slot.
  EXPECT_EQ(server.Counter("TCP Server", "Refused"), 1);
}

// "Behind" counts the served clients that are not up to date.
TEST(ClientLimits, BehindCountsClientsWaitingForTheirCatchUp) {
  Server server;
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  BuildLog(server, 50);
  EXPECT_TRUE(WaitUntil([&] { return server.Counter("Main", "Behind") == 0; }, 10s));
  // The first call stops the catch-up timer so the late subscriber stays behind; the second call
  // below lets catch-up run again, as the collect after it needs.
  ASSERT_EQ(server.RunCommand("Main", "Stop%20Timer"), 200);  // no catch-up runs
  auto late = Connect(server);
  Subscribe(*late, 0);
  EXPECT_TRUE(WaitUntil([&] { return server.Counter("Main", "Behind") == 1; }, 10s));
  ASSERT_EQ(server.RunCommand("Main", "Stop%20Timer"), 200);
  EXPECT_EQ(Collect(*late, 50).scrips, Range(1, 50));
  EXPECT_TRUE(WaitUntil([&] { return server.Counter("Main", "Behind") == 0; }, 10s));
}

// ---------------------------------------------------------------- tickora-client

namespace {

// A stand-in server on loopback that sends what a test scripts, to see how
// the client reports numbers no real server gives.
class ScriptedServer {
 public:
  // Binds to loopback port 0 and reads the chosen port back with getsockname.
  ScriptedServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~ScriptedServer() {
    if (fd_ >= 0) ::close(fd_);
    ::close(listen_fd_);
  }
  int Port() const { return port_; }
  // Waits up to 20 s for one client and keeps only that connection in fd_.
  bool Accept() {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return false;
    fd_ = ::accept(listen_fd_, nullptr, nullptr);
    return fd_ >= 0;
  }
  // Packs an uncompressed frame with the given name and SeqNo, appends the marker bytes, and
  // asserts that one send takes it all.
  void Send(const std::string& name, SeqNo seq, const TickStream& ticks) {
    Bytes frame = TMsgPacket().Pack('R', name, seq, ticks);
    const std::string marker = "[-=**=-]";
    frame.insert(frame.end(), marker.begin(), marker.end());
    ASSERT_EQ(::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  }
  // Result not checked; used for bytes that are not frames.
  void SendRaw(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // An orderly close: what the client sent is read first, so no reset can
  // cut off what it has not read yet.
  void Close() {
    ::shutdown(fd_, SHUT_WR);
    char sink[4096];
    pollfd p{fd_, POLLIN, 0};
    // Drains until the client closes, nothing comes for 5 s, or recv fails.
    while (::poll(&p, 1, 5000) == 1 && ::recv(fd_, sink, sizeof sink, 0) > 0) {
    }
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int listen_fd_ = -1;
  int fd_ = -1;
  int port_ = 0;
};

// Scrips first and first + 1, stamped 10 and 9 ago.
TickStream TwoTrades(int32_t first) {
  TickStream s;
  AppendTick(s, Trade(first, 10, 1000));
  AppendTick(s, Trade(first + 1, 9, 1000));
  return s;
}

}  // namespace

// A repeated or backward number is a duplicate, a skipped broadcast with no
// catch-up between is a gap; the summary counts both.
TEST(TerminalClient, DuplicatesAndGapsAreToldApart) {
  TempDir tmp;
  ScriptedServer server;
  ChildProcess reader(ProgramPath("tickora-client"),
                      {"--port", std::to_string(server.Port()), "subscribe", "--timeout", "20"}, tmp / "out.log");
  ASSERT_TRUE(server.Accept());
  server.Send("bcast.ticks.r.20001", 10, TwoTrades(1));
  server.Send("bcast.ticks.r.20002", 10, TwoTrades(3));  // the same number again
  server.Send("bcast.ticks.r.20003", 9, TwoTrades(5));   // backward
  server.Send("bcast.ticks.r.20005", 15, TwoTrades(7));  // 20004 missed
  std::this_thread::sleep_for(500ms);
  server.Close();
  EXPECT_EQ(reader.Wait(20s), std::optional<int>(0)) << reader.Output();
  const std::string out = reader.Output();
  EXPECT_NE(out.find("duplicate: bcast.ticks.r.20002 covers up to 10, already held up to 10"), std::string::npos) << out;
  EXPECT_NE(out.find("duplicate: bcast.ticks.r.20003 covers up to 9, already held up to 10"), std::string::npos) << out;
  EXPECT_NE(out.find("gap: broadcast 20005 follows 20003"), std::string::npos) << out;
  // Four frames of two records give 8 records; the last SeqNo is 15, the highest seen, and only
  // the missed broadcast counts as a gap.
  EXPECT_NE(out.find("8 records, last SeqNo 15, gaps 1, duplicates 2\n"), std::string::npos) << out;
}

// --timeout is taken after every subcommand; 0 waits until interrupted.
TEST(TerminalClient, TimeoutWorksAfterEverySubcommandAndZeroWaitsForAnInterrupt) {
  Server server;
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  TempDir tmp;
  const std::string port = std::to_string(server.Port());
  ASSERT_TRUE(AppendTickFile(tmp / "feed.t2", {Trade(500, 30, 1000, 101.5f), Trade(500, 20, 1400, 102.0f)}));
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string says;
  };
  // Each case puts --timeout after the subcommand and its arguments, and gives the exit code and a
  // text the output must hold; an empty text matches any output.
  const std::vector<Case> cases = {
      {{"feed", tmp / "feed.t2", "--timeout", "2"}, 0, "2 ticks in 1 batches"},
      {{"info", "desk 4", "--timeout", "2"}, 0, ""},
      {{"trades", "500", "--timeout", "5"}, 0, "time price cumulative_qty side\n"},
      {{"trades", "999", "--timeout", "1"}, 1, "no trades"},
      {{"select", "999", "--timeout", "1"}, 1, "no snapshot"},
      {{"subscribe", "--from", "0", "--count", "1", "--timeout", "5"}, 0, "1 records, last SeqNo "},
      {{"subscribe", "--timeout", "1", "--from", "-1"}, 0, " records, last SeqNo "},
  };
  int run = 0;
  for (const Case& c : cases) {
    std::vector<std::string> args{"--port", port};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildProcess client(ProgramPath("tickora-client"), args, tmp / ("client" + std::to_string(++run) + ".log"));
    EXPECT_EQ(client.Wait(20s), std::optional<int>(c.exit)) << c.args[0] << ": " << client.Output();
    EXPECT_NE(client.Output().find(c.says), std::string::npos) << c.args[0] << ": " << client.Output();
    if (c.args[0] == "trades" && c.exit == 0) {
      // Rate, then the cumulative quantity the trade table keeps.
      EXPECT_NE(client.Output().find(" 101.50 "), std::string::npos) << client.Output();
      EXPECT_NE(client.Output().find(" 102.00 "), std::string::npos) << client.Output();
    }
  }

  ChildProcess waiting(ProgramPath("tickora-client"), {"--port", port, "subscribe", "--from", "0", "--timeout", "0"},
                       tmp / "waiting.log");
  // Waits for the first line of output before the pause.
  ASSERT_TRUE(WaitUntil([&] { const std::string o = waiting.Output(); return std::count(o.begin(), o.end(), '\n') >= 1; },
                        10s))
      << waiting.Output();  // the records so far
  std::this_thread::sleep_for(3s);  // longer than any idle limit it could have taken
  EXPECT_TRUE(waiting.Running()) << waiting.Output();
  // SIGINT ends the run that would wait for ever; it still exits 0 and prints its summary.
  waiting.Signal(SIGINT);
  EXPECT_EQ(waiting.Wait(10s), std::optional<int>(0)) << waiting.Output();
  EXPECT_NE(waiting.Output().find(" records, last SeqNo "), std::string::npos) << waiting.Output();
}

// What a newcomer gets wrong, each told apart by its message and exit code.
TEST(TerminalClient, MistakesHaveTheirOwnMessagesAndExitCodes) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::function<void(ScriptedServer&)> server;  // null: nothing listens on the port
    std::vector<std::string> args;
    int exit;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"nothing listens", nullptr, {"subscribe", "--timeout", "2"}, 2, "cannot connect to 127.0.0.1:"},
      {"closes at once", [](ScriptedServer& s) { s.Close(); }, {"subscribe", "--timeout", "5"}, 3,
       "closed the connection without a Tickora message: is it a Tickora client port?"},
      {"speaks HTTP", [](ScriptedServer& s) { s.SendRaw("HTTP/1.1 400 Bad Request\r\n\r\n"); s.Close(); },
       {"subscribe", "--timeout", "5"}, 3, "(it sent bytes that are not one)"},
      {"wrong key: silence", [](ScriptedServer&) {}, {"subscribe", "--key", "bcast.tick.", "--timeout", "1"}, 4,
       "no answer to the subscription in 1 s: a server ignores a key that is not its own - is \"bcast.tick.\" the "
       "server's subscription key (--key)?"},
      {"trades, silence", [](ScriptedServer&) {}, {"trades", "5", "--timeout", "1"}, 1,
       "no trades: the server has no trade today of scrip 5"},
      {"select, closes", [](ScriptedServer& s) { s.Close(); }, {"select", "5", "7", "--timeout", "5"}, 3,
       "is it a Tickora client port?"},
      {"info without TEXT", nullptr, {"info"}, 106, "TEXT is required"},
      {"count 0", nullptr, {"subscribe", "--count", "0"}, 105, "--count"},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so each scripted server and its open connection last until the
    // client has exited and been checked.
    std::unique_ptr<ScriptedServer> server;
    // Without a scripted server the port is one nothing listens on.
    int port = FreeTcpPort();
    if (c.server) {
      server = std::make_unique<ScriptedServer>();
      port = server->Port();
    }
    std::vector<std::string> args{"--port", std::to_string(port)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildProcess client(ProgramPath("tickora-client"), args, tmp / ("client" + std::to_string(++run) + ".log"));
    // The scripted server accepts first and then acts, so the client is connected when the script
    // runs.
    if (c.server) {
      ASSERT_TRUE(server->Accept());
      c.server(*server);
    }
    EXPECT_EQ(client.Wait(20s), std::optional<int>(c.exit)) << client.Output();
    EXPECT_NE(client.Output().find(c.says), std::string::npos) << client.Output();
  }
}

// --count stops at the end of the frame that reaches it, so the last SeqNo
// shown resumes exactly: nothing of that frame is skipped or repeated.
TEST(TerminalClient, CountEndsOnAWholeFrame) {
  TempDir tmp;
  const struct {
    int count;
    std::string summary;
  } cases[] = {{1, "2 records, last SeqNo 10, gaps 0, duplicates 0\n"},
               {2, "2 records, last SeqNo 10, gaps 0, duplicates 0\n"},
               {3, "4 records, last SeqNo 12, gaps 0, duplicates 0\n"}};
  // Two frames of two records, SeqNos 10 and 12: a count of 1 or 2 ends after the first frame, 2
  // records at SeqNo 10; a count of 3 needs the second frame too, 4 records at SeqNo 12.
  for (const auto& c : cases) {
    ScriptedServer server;
    ChildProcess reader(ProgramPath("tickora-client"),
                        {"--port", std::to_string(server.Port()), "subscribe", "--count", std::to_string(c.count),
                         "--timeout", "20"},
                        tmp / ("count" + std::to_string(c.count) + ".log"));
    ASSERT_TRUE(server.Accept());
    server.Send("bcast.ticks.r.20001", 10, TwoTrades(1));
    server.Send("bcast.ticks.r.20002", 12, TwoTrades(3));
    EXPECT_EQ(reader.Wait(20s), std::optional<int>(0)) << reader.Output();
    EXPECT_NE(reader.Output().find(c.summary), std::string::npos) << c.count << ": " << reader.Output();
    // Closed only after the reader exited, so the count alone ended it.
    server.Close();
  }
}

// Plain subscribe follows from now; --from 0 asks for the whole day.
TEST(TerminalClient, PlainSubscribeFollowsFromNowAndFromZeroGetsTheDay) {
  Server server;
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  TempDir tmp;
  const std::string port = std::to_string(server.Port());
  TClientLink feeder;
  ASSERT_TRUE(feeder.Connect("127.0.0.1", server.Port()));
  Push(feeder, 1, 30, 10);
  // Polled so all 30 are in the log before either reader starts.
  ASSERT_TRUE(WaitUntil([&] { return server.Counter("KeyDataCBNew", "Ticks In") >= 30; }, 10s));
  ChildProcess whole(ProgramPath("tickora-client"), {"--port", port, "subscribe", "--from", "0", "--timeout", "2"},
                     tmp / "whole.log");
  ChildProcess live(ProgramPath("tickora-client"), {"--port", port, "subscribe", "--timeout", "4"}, tmp / "live.log");
  EXPECT_EQ(whole.Wait(20s), std::optional<int>(0)) << whole.Output();
  EXPECT_NE(whole.Output().find("30 records, last SeqNo "), std::string::npos) << whole.Output();
  // Gives the live reader time to subscribe before the next push.
  std::this_thread::sleep_for(1s);
  Push(feeder, 101, 5, 5);
  EXPECT_EQ(live.Wait(20s), std::optional<int>(0)) << live.Output();
  EXPECT_NE(live.Output().find("5 records, last SeqNo "), std::string::npos) << live.Output();
  // Scrip 1 of the earlier push must not show, so plain subscribe began at the head.
  EXPECT_EQ(live.Output().find("       1 T "), std::string::npos) << live.Output();
}

// One snapshot of the text and JSON forms: a header naming the columns with
// the date once, prices at the exchange's precision, decoded JSON fields.
TEST(TerminalClient, TextAndJsonOutput) {
  TempDir tmp;
  Tick2 cash = Trade(2885, 0, 123456, 2420.65f);
  // A fixed time replaces Trade's relative one, so the expected text can spell out date and time.
  cash.SetTickTime(DateTimeToTickTime(EncodeDateTime(2026, 12, 11, 9, 15, 7)));
  cash.SetU8(tick2::kTradeFlag, 'B');
  Tick2 currency = cash;
  currency.Exchange = 'U';
  currency.SetScripNo(1001);
  currency.SetF32(tick2::kTradePrice, 83.2525f);
  // Flag 'T' prints no side, while flag 'B' on the first trade adds side=buy.
  currency.SetU8(tick2::kTradeFlag, 'T');
  TickStream frame;
  AppendTick(frame, cash);
  AppendTick(frame, currency);
  std::string out[2];
  // The same frame is served twice, first for the text form, then with --json.
  for (int json = 0; json < 2; ++json) {
    ScriptedServer server;
    std::vector<std::string> args{"--port", std::to_string(server.Port()), "subscribe", "--count", "2"};
    if (json) args.push_back("--json");
    ChildProcess reader(ProgramPath("tickora-client"), args, tmp / ("out" + std::to_string(json) + ".log"));
    ASSERT_TRUE(server.Accept());
    server.Send("bcast.ticks.r.20001", 7, frame);
    EXPECT_EQ(reader.Wait(20s), std::optional<int>(0)) << reader.Output();
    out[json] = reader.Output();
    server.Close();
  }
  EXPECT_EQ(out[0],
            "# times on 2026-12-11; SEQNO is what --from resumes after\n"
            "SEQNO      EXCH    SCRIP KIND  TIME     VALUES\n"
            "7          N        2885 T     09:15:07 price=2420.65 quantity=10 volume=123456 flag=B side=buy\n"
            "7          U        1001 T     09:15:07 price=83.2525 quantity=10 volume=123456 flag=T\n"
            "2 records, last SeqNo 7, gaps 0, duplicates 0\n");
  std::istringstream lines(out[1]);
  std::string first;
  std::getline(lines, first);
  const json j = json::parse(first, nullptr, false);
  ASSERT_TRUE(j.is_object()) << out[1];
  const json want = {{"exchange", "N"},           {"exchange_name", "NSE Cash"}, {"scrip", 2885},
                     {"kind", "T"},               {"kind_name", "trade"},        {"label", "T"},
                     {"price", 2420.65},          {"quantity", 10},              {"volume", 123456},
                     {"side", "buy"},             {"flag", "B"},                 {"iso_time", "2026-12-11T09:15:07"},
                     {"seq", 7},                  {"frame", "bcast.ticks.r.20001"}};
  // Only the listed fields are compared; hex and time are only checked to be present.
  for (const auto& [key, value] : want.items()) EXPECT_EQ(j[key], value) << key << " in " << first;
  EXPECT_TRUE(j.contains("hex") && j.contains("time")) << first;
}

// The day's records were numbered, sent and written when they came:
// rebuilding the trade tables from the tick file on a running server does
// none of that again.
TEST(ClientSessions, UpdatingTradesFromTheTickFileSendsNothingAndWritesNoTicks) {
  TempDir root;
  // TickoraProcess rather than Server, for its Console() and LinesWith helpers.
  TickoraProcess server(root.Path(), {"--port", "0"});
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  auto watcher = std::make_unique<TClientLink>();
  ASSERT_TRUE(watcher->Connect("127.0.0.1", server.Port()));
  Subscribe(*watcher, 0);
  std::this_thread::sleep_for(300ms);
  auto feeder = std::make_unique<TClientLink>();
  ASSERT_TRUE(feeder->Connect("127.0.0.1", server.Port()));
  Push(*feeder, 1, 500);
  ASSERT_EQ(Collect(*watcher, 500).scrips, Range(1, 500));
  // A second trade of each scrip: the file's first ones are no longer the latest.
  TickStream again;
  for (int32_t s = 1; s <= 500; ++s) AppendTick(again, Trade(s, 100, 2000, 101.0f));
  ASSERT_TRUE(feeder->Send("scast.ticks.test.again", 1, again));
  ASSERT_EQ(Collect(*watcher, 500).scrips, Range(1, 500));
  std::filesystem::path tick_file;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root.Path()))
    if (e.path().extension() == ".t2") tick_file = e.path();
  ASSERT_FALSE(tick_file.empty());
  // 1000 records of 24 bytes: both pushes must be in the tick file before its size is taken.
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::file_size(tick_file) >= 1000u * 24; }, 10s));
  const auto size = std::filesystem::file_size(tick_file);
  // SeqNo before the rebuild; it must be the same afterwards.
  const double seq = server.Counter("Main", "SeqNo");

  ASSERT_EQ(HttpRequest(server.Console(), "POST", "/api/components/Tick2Builder/commands/Update%20Trades%20from%20T2%20file",
                        R"({"confirmed":true})")
                .status,
            200);
  // The builder's log line marks the end of the rebuild.
  ASSERT_TRUE(WaitUntil([&] { return server.LinesWith("Tick2Builder", "Log", "Over.") > 0; }, 20s));
  // After the rebuild nothing reaches the watcher, the file does not grow and SeqNo stays put.
  EXPECT_TRUE(Collect(*watcher, 1, 1500ms).scrips.empty());
  EXPECT_EQ(std::filesystem::file_size(tick_file), size);
  EXPECT_EQ(server.Counter("Main", "SeqNo"), seq);
}

// A scrip's day volume past 2^31 shares keeps its trades reply and its OHLC
// row moving (a signed reading froze both for the rest of the day).
TEST(ClientSessions, VolumesPastTwoToThe31KeepTheTradesReplyAndTheOhlcRowMoving) {
  TempDir root;
  TickoraProcess server(root.Path(), {"--port", "0"});
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  auto feeder = std::make_unique<TClientLink>();
  ASSERT_TRUE(feeder->Connect("127.0.0.1", server.Port()));
  // Cumulative volumes of one trade each, stepping past 2^31 and up near 2^32; prices 10, 11, 9
  // and 10.5.
  const uint32_t volumes[] = {2147483000u, 2147483900u, 3000000000u, 4294967000u};
  const float prices[] = {10.0f, 11.0f, 9.0f, 10.5f};
  for (int i = 0; i < 4; ++i) {
    TickStream one;
    AppendTick(one, Trade(700, 400 - 10 * i, volumes[i], prices[i]));
    ASSERT_TRUE(feeder->Send("scast.ticks.test.big", i + 1, one));
  }
  auto client = std::make_unique<TClientLink>();
  ASSERT_TRUE(client->Connect("127.0.0.1", server.Port()));
  std::vector<uint32_t> replied;
  ASSERT_TRUE(WaitUntil(
      [&] {
        // The scrip number as four bytes, lowest first.
        Bytes scrip = {700 & 0xff, 700 >> 8, 0, 0};
        // Retried until the reply holds all four trades, since the pushes may not all be in yet.
        if (!client->Send("ticks.req.scrip.trades.", 1, scrip)) return false;
        TReceivedMsg m;
        replied.clear();
        if (!client->Receive(m, 1s) || m.name != "ticks.reply.scrip.trades.700") return false;
        // Each trade item's Qty holds the cumulative volume pushed with it.
        for (const TTradeItem& t : DecodeTradeItems(m.data)) replied.push_back(t.Qty);
        return replied.size() == 4;
      },
      20s));
  EXPECT_EQ(replied, std::vector<uint32_t>(std::begin(volumes), std::end(volumes)));

  server.Kill();  // what a crash leaves on disk, read as another engine would
  std::filesystem::path day;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root.Path()))
    if (e.path().filename() == "OHLCV5.dbf") day = e.path().parent_path();
  ASSERT_FALSE(day.empty());
  // Points the table at the killed server's root, and is set back afterwards.
  SetDataRoot(root.Path());
  TOHLCTable ohlc;
  ohlc.SetPath("\\zelvane\\tickora\\" + day.filename().string() + "\\");
  ASSERT_EQ(ohlc.OpenOHLC(), 0);
  TOHLCRow row;
  const bool found = ohlc.ReadRow('N', 700, row);
  ohlc.CloseTable();
  SetDataRoot("./var");
  ASSERT_TRUE(found);
  EXPECT_EQ(row.TotalQty, 4294967000u);
  EXPECT_EQ(row.Trades, 4);
  // The row keeps prices scaled by 10000: high 11.0 is 110000, low 9.0 is 90000, last 10.5 is
  // 105000.
  EXPECT_EQ(row.High, 110000);
  EXPECT_EQ(row.Low, 90000);
  EXPECT_EQ(row.Last, 105000);
}

// The depth set and a selection hold at most 65,535 scrips; a longer list
// is refused whole and costs nothing, a full one is answered at once.
TEST(ClientLimits, ASelectListBeyondAFullCollectionIsRefusedAndAFullOneAnswered) {
  Server server;
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  BuildLog(server, 100);
  server.SetSwitch("Messages", "Show%20In", true);
  auto selector = Connect(server);
  // Builds a body of scrips 1..count as 4-byte numbers, lowest byte first.
  auto list = [](int32_t count) {
    Bytes body;
    for (int32_t s = 1; s <= count; ++s)
      for (int b = 0; b < 4; ++b) body.push_back(static_cast<uint8_t>(static_cast<uint32_t>(s) >> (8 * b)));
    return body;
  };
  // 70000 scrips exceed the limit: no reply within 1 s and BOCount stays 0.
  ASSERT_TRUE(selector->Send("tickora.select.list.", 1, list(70000)));
  TReceivedMsg m;
  EXPECT_FALSE(selector->Receive(m, 1s));
  EXPECT_EQ(server.Counter("KeyDataMem", "BOCount"), 0);
  bool refused = false;
  for (const auto& line : server.LogLines("Messages", "Message flow"))
    refused |= line.find("Refused: more than 65535 scrips") != std::string::npos;
  EXPECT_TRUE(refused);

  ASSERT_TRUE(selector->Send("tickora.select.list.", 2, list(65535)));
  ASSERT_TRUE(selector->Receive(m, 10s));
  EXPECT_EQ(m.name, "bcast.ticks.s.");
  EXPECT_EQ(m.seq_no, 2);
  // Only the 100 scrips in the log have records, so the snapshot holds 100 although 65535 are
  // selected.
  EXPECT_EQ(TickCount(m.data.size()), 100u);
  EXPECT_EQ(server.Counter("KeyDataMem", "BOCount"), 65535);
}
