// The real tickora publishing to a real nats-server with JetStream on
// loopback, read back with tickora-client nats: every pushed record in the
// stream once and in order, on its subject; through a kill of either
// process; TCP clients served the same while NATS is away.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include <nats/nats.h>

#include "core/NatsNames.h"
#include "net/ClientLink.h"
#include "store/Tick2Record.h"
#include "store/TickTesting.h"
#include "support/Clock.h"
#include "testing/Process.h"
#include "testing/ServerProcess.h"
#include "testing/TempDir.h"
#include "testing/Udp.h"
#include "NatsTesting.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// "YYYY-MM-DD hh:mm:ss" in local time, as --from-time takes it.
std::string LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

class NatsStreamTest : public ::testing::Test {
 protected:
  // A message per record, on the record's own subject, instead of batches.
  virtual bool PerRecord() const { return false; }
  void SetUp() override {
    if (::access(kNatsServer, X_OK) != 0)
      GTEST_SKIP() << "nats-server is not installed (scripts/install-deps.sh installs it)";
    nats_ = std::make_unique<NatsServer>(dir_);
    std::filesystem::create_directories(dir_ / "var");
    if (PerRecord()) SetSetting(dir_ / "var", "NatsPerRecordSubjects", "1");
    server_ = std::make_unique<TickoraProcess>(dir_ / "var", std::vector<std::string>{"--port", "0", "--nats", nats_->Url()});
  }
  bool AckedAtLeast(double n, std::chrono::seconds within = 30s) {
    return WaitUntil([&] { return server_->Counter("NatsPublisher", "Acknowledged") >= n; }, within);
  }
  bool StreamHolds(size_t n) {
    return WaitUntil([&] { return ReadStream(dir_, nats_->Url(), "tickora.>").seqs.size() >= n; }, 60s);
  }

  TempDir dir_;
  std::unique_ptr<NatsServer> nats_;
  std::unique_ptr<TickoraProcess> server_;
};

// Both message forms: batches (the default) and a message per record.
class NatsFormTest : public NatsStreamTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool PerRecord() const override { return GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Forms, NatsFormTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PerRecord" : "Batch"; });

TEST_P(NatsFormTest, RecordsAppearOnceInOrderOnTheirSubjects) {
  // Runs of three records of an exchange: a batch holds a run, never two exchanges.
  Push(server_->Port(), 1000, 600, "NNNBBB");
  ASSERT_TRUE(AckedAtLeast(600)) << server_->Counter("NatsPublisher", "Acknowledged");
  const StreamRead all = ReadStream(dir_, nats_->Url(), "tickora.>");
  ExpectEachOnceInOrder(all, 1000, 600);
  for (size_t i = 0; i < all.subjects.size(); ++i) {
    const char letter = (all.scrips[i] - 1000) % 6 < 3 ? 'N' : 'B';
    EXPECT_EQ(all.subjects[i], PerRecord() ? fmt::format("tickora.{}.{}.T", letter, all.scrips[i])
                                           : fmt::format("tickora.{}.batch", letter));
  }
  const double messages = server_->Counter("NatsPublisher", "Messages");
  if (PerRecord()) EXPECT_EQ(messages, 600);
  else EXPECT_LT(messages, 600);
  // A filtered consumer sees only its subjects: an exchange in either form,
  // a scrip only where each record has its own subject.
  const std::pair<const char*, size_t> filters[] = {{"tickora.B.>", 300u},
                                                    {"tickora.B.1003.>", PerRecord() ? 1u : 0u}};
  for (const auto& [filter, count] : filters) {
    const StreamRead some = ReadStream(dir_, nats_->Url(), filter);
    EXPECT_EQ(some.scrips.size(), count) << filter;
    for (const auto& s : some.subjects) EXPECT_EQ(s.rfind("tickora.B.", 0), 0u) << s;
  }
  EXPECT_EQ(server_->Counter("NatsPublisher", "Pending"), 0);
  // Start points: the records after a SeqNo, or those stored from a time on.
  ASSERT_EQ(all.seqs.size(), 600u);
  struct StartCase {
    const char* name;
    std::vector<std::string> args;
    size_t count;
    int64_t first;  // SeqNo of the first record read, when any
  };
  const std::time_t now = std::time(nullptr);
  const StartCase starts[] = {
      {"after a SeqNo", {"--from-seq", std::to_string(all.seqs[399])}, 200, all.seqs[400]},
      {"from before the push", {"--from-time", LocalTime(now - 3600)}, 600, all.seqs[0]},
      {"from a time to come", {"--from-time", LocalTime(now + 3600)}, 0, 0},
  };
  for (const StartCase& c : starts) {
    SCOPED_TRACE(c.name);
    const StreamRead rest = ReadStream(dir_, nats_->Url(), "tickora.>", c.args);
    ASSERT_EQ(rest.seqs.size(), c.count);
    if (c.count > 0) {
      EXPECT_EQ(rest.seqs.front(), c.first);
    }
  }
}

TEST_F(NatsStreamTest, OpenHighLowRecordsAreInTheStreamMarkedSoItHoldsWhatTcpClientsGet) {
  TClientLink subscriber;
  ASSERT_TRUE(subscriber.Connect("127.0.0.1", server_->Port()));
  ASSERT_TRUE(subscriber.Send("protocol.subscribe.add.", -1, std::string_view("bcast.ticks.")));
  // Trades flagged as the day's open: each adds a synthetic record to the broadcast.
  TickStream opens = Trades(3000, 50, "N");
  for (size_t i = 0; i < TickCount(opens.size()); ++i) opens[i * tick2::kSize + tick2::kTradeFlag] = 'O';
  TClientLink feeder;
  std::string error;
  ASSERT_TRUE(feeder.Connect("127.0.0.1", server_->Port(), &error)) << error;
  ASSERT_TRUE(feeder.Send("scast.ticks.nats.", 0, opens));

  std::multiset<std::string> tcp;
  TReceivedMsg m;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (tcp.size() < 100 && std::chrono::steady_clock::now() < until && subscriber.Receive(m, 2s))
    for (size_t i = 0; i < TickCount(m.data.size()); ++i) {
      const Tick2 t = TickAt(m.data.data(), m.data.size(), i);
      if (t.ScripNo() < 3000) continue;
      std::string hex;
      for (size_t b = 0; b < tick2::kSize; ++b) hex += fmt::format("{:02x}", t.Bytes()[b]);
      tcp.insert(hex);
    }
  ASSERT_EQ(tcp.size(), 100u) << "the broadcast carries each trade and its open record";
  ASSERT_TRUE(AckedAtLeast(100));

  const StreamRead all = ReadStream(dir_, nats_->Url(), "tickora.>");
  EXPECT_EQ(std::multiset<std::string>(all.hexes.begin(), all.hexes.end()), tcp);
  StreamRead logged;
  size_t marked = 0;
  for (size_t i = 0; i < all.seqs.size(); ++i) {
    if (all.synthetic[i]) {
      ++marked;
      continue;
    }
    logged.seqs.push_back(all.seqs[i]);
    logged.scrips.push_back(all.scrips[i]);
  }
  EXPECT_EQ(marked, 50u);
  ExpectEachOnceInOrder(logged, 3000, 50);
  // The chain check passes over the marked records: no gap, no duplicate.
  ChildProcess check(ProgramPath("tickora-client"), {"nats", "--url", nats_->Url(), "--timeout", "3"},
                     dir_ / "check.log");
  check.Wait(60s);
  EXPECT_NE(check.Output().find("100 records"), std::string::npos) << check.Output();
  EXPECT_NE(check.Output().find("gaps 0, duplicates 0, open/high/low 50"), std::string::npos) << check.Output();

  // Taken while NATS is away: kept in the outbox with their mark, published once when it is back.
  nats_->Kill();
  TickStream more = Trades(3050, 50, "N");
  for (size_t i = 0; i < TickCount(more.size()); ++i) more[i * tick2::kSize + tick2::kTradeFlag] = 'O';
  ASSERT_TRUE(feeder.Send("scast.ticks.nats.", 0, more));
  ASSERT_TRUE(WaitUntil([&] { return server_->Counter("NatsPublisher", "SyntheticTaken") >= 100; }, 30s));
  nats_->Start();
  ASSERT_TRUE(StreamHolds(200));
  const StreamRead after = ReadStream(dir_, nats_->Url(), "tickora.>");
  EXPECT_EQ(std::count(after.synthetic.begin(), after.synthetic.end(), true), 100);
  EXPECT_EQ(after.seqs.size(), 200u);
  EXPECT_EQ(server_->Counter("NatsPublisher", "SyntheticMissed"), 0);

  // A restarted server's open/high/low records are new ones, not taken for
  // the last run's within the stream's duplicate window, and none is missed
  // for arriving before the publisher found its place in the stream.
  server_->Kill();
  server_->Start();
  TickStream reopened = Trades(3100, 50, "N");
  for (size_t i = 0; i < TickCount(reopened.size()); ++i) reopened[i * tick2::kSize + tick2::kTradeFlag] = 'O';
  TClientLink feeder2;
  ASSERT_TRUE(feeder2.Connect("127.0.0.1", server_->Port(), &error)) << error;
  ASSERT_TRUE(feeder2.Send("scast.ticks.nats.", 0, reopened));
  ASSERT_TRUE(StreamHolds(300));
  const StreamRead restarted = ReadStream(dir_, nats_->Url(), "tickora.>");
  EXPECT_EQ(std::count(restarted.synthetic.begin(), restarted.synthetic.end(), true), 150);
  // Pushed at once after the start, most likely before the stream's place was known.
  EXPECT_EQ(server_->Counter("NatsPublisher", "SyntheticMissed"), 0);
}

// A long stream is read to its end: the client's summary counts every
// record, finds the chain of SeqNos unbroken and exits 0.
TEST_P(NatsFormTest, ALongStreamIsReadWhole) {
  constexpr int32_t kRecords = 10'000;
  Push(server_->Port(), 1, kRecords, "NB");
  ASSERT_TRUE(AckedAtLeast(kRecords, 60s))
      << server_->Component("NatsPublisher").dump() << " stored " << server_->Counter("KeyDataMem", "RTRecords");
  ChildProcess client(ProgramPath("tickora-client"),
                      {"nats", "--url", nats_->Url(), "--subject", "tickora.>", "--timeout", "5"},
                      dir_ / "whole.log");
  ASSERT_EQ(client.Wait(300s), std::optional<int>(0)) << client.Output().substr(0, 2000);
  const std::string out = client.Output();
  const std::string want = fmt::format("{} records, last SeqNo {}, gaps 0, duplicates 0\n", kRecords,
                                       static_cast<int64_t>(server_->Counter("Main", "SeqNo")));
  ASSERT_GE(out.size(), want.size());
  EXPECT_EQ(out.substr(out.size() - want.size()), want);
  EXPECT_EQ(out.find("gap:"), std::string::npos);
}

TEST_F(NatsStreamTest, NatsKilledMidStreamEndsWithEveryRecordOnceAndTcpClientsServedMeanwhile) {
  Push(server_->Port(), 2000, 300);
  ASSERT_TRUE(AckedAtLeast(300));
  TClientLink subscriber;
  ASSERT_TRUE(subscriber.Connect("127.0.0.1", server_->Port()));
  ASSERT_TRUE(subscriber.Send("protocol.subscribe.add.", -1, std::string_view("bcast.ticks.")));
  nats_->Kill();
  Push(server_->Port(), 2300, 300);
  // The broadcast carries all of them to the TCP client while NATS is away.
  std::set<int32_t> seen;
  TReceivedMsg m;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (seen.size() < 300 && std::chrono::steady_clock::now() < until && subscriber.Receive(m, 2s))
    for (size_t i = 0; i < TickCount(m.data.size()); ++i) {
      const int32_t s = TickAt(m.data.data(), m.data.size(), i).ScripNo();
      if (s >= 2300) seen.insert(s);
    }
  EXPECT_EQ(seen.size(), 300u);
  nats_->Start();
  ASSERT_TRUE(StreamHolds(600));
  ExpectEachOnceInOrder(ReadStream(dir_, nats_->Url(), "tickora.>"), 2000, 600);
  EXPECT_GE(server_->Counter("NatsPublisher", "Reconnects"), 1);
}

// NATS is an optional downstream: its server stopping before anything was
// published, or after, never takes tickora down; TCP clients are served
// throughout and the stream catches up once NATS is back.
TEST_F(NatsStreamTest, NatsStoppedBeforeAndAfterTheFirstPublishLeavesTickoraUp) {
  ASSERT_TRUE(WaitUntil([&] { return server_->Field("NatsPublisher", "State") == "publishing"; }, 30s));
  nats_->Kill();
  ASSERT_TRUE(WaitUntil([&] { return server_->Field("NatsPublisher", "State") != "publishing"; }, 30s));
  Push(server_->Port(), 5000, 100);
  EXPECT_GE(server_->Counter("KeyDataMem", "RTRecords"), 100);
  nats_->Start();
  ASSERT_TRUE(AckedAtLeast(100));
  nats_->Kill();
  Push(server_->Port(), 5100, 100);
  EXPECT_GE(server_->Counter("KeyDataMem", "RTRecords"), 200);
  nats_->Start();
  ASSERT_TRUE(StreamHolds(200));
  ExpectEachOnceInOrder(ReadStream(dir_, nats_->Url(), "tickora.>"), 5000, 200);
}

TEST_F(NatsStreamTest, ServerKilledMidStreamResumesAfterTheStreamsLastRecord) {
  Push(server_->Port(), 3000, 300);
  ASSERT_TRUE(AckedAtLeast(300));
  Push(server_->Port(), 3300, 600);
  server_->Kill();
  server_->Start();
  Push(server_->Port(), 3900, 100);
  ASSERT_TRUE(StreamHolds(1000));
  ExpectEachOnceInOrder(ReadStream(dir_, nats_->Url(), "tickora.>"), 3000, 1000);
  EXPECT_GE(server_->Counter("NatsPublisher", "ResumedFrom"), 1);
}

}  // namespace

namespace {

// A stream made before the server starts, as an operator or another program might.
void MakeStream(const std::string& url, const char* subject, int64_t max_msgs, bool discard_new,
                int64_t max_bytes = -1) {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, url.c_str()), NATS_OK);
  ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  const char* subjects[] = {subject};
  cfg.Name = "TICKORA";
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.MaxMsgs = max_msgs;
  cfg.MaxBytes = max_bytes;
  cfg.Discard = discard_new ? js_DiscardNew : js_DiscardOld;
  cfg.Duplicates = 120 * 1000000000LL;
  jsStreamInfo* si = nullptr;
  EXPECT_EQ(js_AddStream(&si, js, &cfg, nullptr, nullptr), NATS_OK);
  jsStreamInfo_Destroy(si);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
}

struct BadNats {
  const char* name;
  bool nats_running;
  const char* url;  // nullptr: the test's server
  std::function<void(const std::string& url)> prepare;
  std::vector<std::pair<std::string, std::string>> settings;
  const char* log_text;
  bool counts_error;
};

}  // namespace

// Whatever is wrong on the NATS side, the server says so in its log and
// counters and goes on serving its TCP clients.
TEST(NatsBadInput, LoggedAndCountedWhileTcpClientsAreServed) {
  if (::access(kNatsServer, X_OK) != 0) GTEST_SKIP() << "nats-server is not installed (scripts/install-deps.sh installs it)";
  const std::vector<BadNats> cases = {
      {"nothing listens", false, nullptr, {}, {}, "waiting for nats://***@127.0.0.1:", false},
      {"not a URL", false, "nats://127.0.0.1:notaport", {}, {}, "cannot connect", true},
      {"stream with other subjects", true, nullptr, [](const std::string& url) { MakeStream(url, "other.>", -1, false); },
       {}, "takes subjects [other.>]", true},
      {"full stream", true, nullptr, [](const std::string& url) { MakeStream(url, "tickora.>", 100, true); },
       {{"NatsMaxMsgs", "100"}, {"NatsPerRecordSubjects", "1"}}, "not stored", true},
      {"stream too small for a batch", true, nullptr,
       [](const std::string& url) { MakeStream(url, "tickora.>", -1, true, 1000); }, {}, "not stored", true},
  };
  for (const BadNats& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::unique_ptr<NatsServer> nats;
    // A password in the URL never reaches the log.
    std::string url = c.url ? c.url : "nats://tick:secret@127.0.0.1:" + std::to_string(FreeTcpPort());
    if (c.nats_running) {
      nats = std::make_unique<NatsServer>(dir);
      url = nats->Url();
    }
    if (c.prepare) c.prepare(url);
    std::filesystem::create_directories(dir / "var");
    for (const auto& [name, value] : c.settings) SetSetting(dir / "var", name, value);
    TickoraProcess server(dir / "var", {"--port", "0", "--nats", url});
    TClientLink subscriber;
    ASSERT_TRUE(subscriber.Connect("127.0.0.1", server.Port()));
    ASSERT_TRUE(subscriber.Send("protocol.subscribe.add.", -1, std::string_view("bcast.ticks.")));
    std::this_thread::sleep_for(300ms);
    Push(server.Port(), 5000, 300);
    std::set<int32_t> seen;
    TReceivedMsg m;
    while (seen.size() < 300 && subscriber.Receive(m, 5s))
      for (size_t i = 0; i < TickCount(m.data.size()); ++i) seen.insert(TickAt(m.data.data(), m.data.size(), i).ScripNo());
    EXPECT_EQ(seen.size(), 300u);
    const bool logged = WaitUntil(
        [&] {
          for (const auto& line : server.Lines("NatsPublisher", "Log"))
            if (line.find(c.log_text) != std::string::npos) return true;
          return false;
        },
        20s);
    EXPECT_TRUE(logged) << testing::PrintToString(server.Lines("NatsPublisher", "Log"));
    if (c.counts_error) {
      EXPECT_GE(server.Counter("NatsPublisher", "Errors"), 1);
    }
    for (const auto& line : server.Lines("NatsPublisher", "Log")) EXPECT_EQ(line.find("secret"), std::string::npos);
  }
}

namespace {

// A message as a publisher might have left it: one SeqNo is a record's own
// message, more make a batch.
struct Crafted {
  std::vector<int32_t> seqs;
  int64_t prev;
  bool batch = true;
  size_t cut = 0;  // bytes left off the body's end
};

void Publish(jsCtx* js, const Crafted& c) {
  std::vector<uint8_t> body;
  for (int32_t seq : c.seqs) AppendNatsBatchEntry(body, seq, MakeTrade('N', 100 + seq, 1000, 10.0f, 1));
  std::string subject = "tickora.N.batch";
  if (!c.batch) {
    subject = fmt::format("tickora.N.{}.T", 100 + c.seqs.front());
    body.erase(body.begin(), body.begin() + 4);  // the record alone
  }
  body.resize(body.size() - c.cut);
  natsMsg* m = nullptr;
  ASSERT_EQ(natsMsg_Create(&m, subject.c_str(), nullptr, reinterpret_cast<const char*>(body.data()),
                           static_cast<int>(body.size())),
            NATS_OK);
  natsMsgHeader_Set(m, nats_names::kSeqNo, std::to_string(c.seqs.back()).c_str());
  natsMsgHeader_Set(m, nats_names::kDay, "20261214");
  natsMsgHeader_Set(m, nats_names::kPrev, std::to_string(c.prev).c_str());
  jsPubAck* pa = nullptr;
  EXPECT_EQ(js_PublishMsg(&pa, js, m, nullptr, nullptr), NATS_OK);
  jsPubAck_Destroy(pa);
  natsMsg_Destroy(m);
}

}  // namespace

// The reader follows the chain of SeqNos through both message forms and its
// exit status says whether the stream is whole.
TEST(NatsReader, ChainCheckedThroughBothFormsAndABrokenOneEndsNonZero) {
  if (::access(kNatsServer, X_OK) != 0) GTEST_SKIP() << "nats-server is not installed (scripts/install-deps.sh installs it)";
  struct Case {
    const char* name;
    std::vector<Crafted> messages;
    int exit;
    const char* summary;
  };
  const std::vector<Case> cases = {
      {"whole, forms mixed",
       {{{1, 2, 3}, 0}, {{4}, 3, false}, {{5, 7}, 4}},
       0,
       "6 records, last SeqNo 7, gaps 0, duplicates 0\n"},
      {"a batch lost", {{{1, 2}, 0}, {{5, 6}, 4}}, 3, "4 records, last SeqNo 6, gaps 1, duplicates 0\n"},
      {"a record stored twice",
       {{{1}, 0, false}, {{2}, 1, false}, {{2, 3}, 1}},
       3,
       "4 records, last SeqNo 3, gaps 0, duplicates 1\n"},
      {"a batch cut short", {{{1, 2}, 0, true, 5}}, 3, "0 records, last SeqNo none, gaps 0, duplicates 0, not records 1\n"},
  };
  TempDir dir;
  NatsServer nats(dir);
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, nats.Url().c_str()), NATS_OK);
  ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    js_DeleteStream(js, "TICKORA", nullptr, nullptr);
    MakeStream(nats.Url(), "tickora.>", -1, false);
    for (const Crafted& m : c.messages) Publish(js, m);
    ChildProcess reader(ProgramPath("tickora-client"), {"nats", "--url", nats.Url(), "--timeout", "2"},
                        dir / "reader.log");
    EXPECT_EQ(reader.Wait(60s), std::optional<int>(c.exit)) << reader.Output();
    const std::string out = reader.Output();
    const std::string want = c.summary;
    EXPECT_TRUE(out.size() >= want.size() && out.substr(out.size() - want.size()) == want) << out;
  }
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
}
