// When a stored batch sets the fan-out going, and what Ingest stores for
// each source: the rule as a table, then the real log, stream and scheduler.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/FanOutScheduler.h"
#include "core/Ingest.h"
#include "store/KeyDataCBNew.h"
#include "store/KeyDataMem.h"
#include "store/TickTesting.h"
#include "support/Clock.h"
#include "ticks/Tick2Builder.h"
#include "testing/TempDir.h"

namespace {

using Source = IngestSource;
using D = FanOutRule::Decision;

TEST(FanOutRule, WhatAStoredBatchSetsGoing) {
  struct Case {
    const char* what;
    FanOutRule::State state;
    D expect;
  };
  const int64_t mark = FanOutRule::kImmediateFanOut;
  // State fields in order: timed-only, source, batch size, a run already posted, stopping.
  // Decision fields: post, run_now, timer_run_now. In timed-only mode a batch exactly at the mark
  // waits, and one record more runs the timer at once.
  const Case cases[] = {
      {"a feed's batch posts a run", {false, Source::Feed, 10, false, false}, {true, false, false}},
      {"batches stored before the run share it", {false, Source::Feed, 10, true, false}, {false, false, false}},
      {"a client's batch posts a run", {false, Source::Client, mark + 1, false, false}, {true, false, false}},
      {"a relay's batch is broadcast before its handler returns", {false, Source::Relay, 1, false, false},
       {true, true, false}},
      {"a relay's batch with a run waiting is still broadcast at once", {false, Source::Relay, 1, true, false},
       {false, true, false}},
      {"timed only: a feed never runs early", {true, Source::Feed, 100 * mark, false, false}, {false, false, false}},
      {"timed only: a client at the mark waits for the timer", {true, Source::Client, mark, false, false},
       {false, false, false}},
      {"timed only: a client beyond the mark runs the timer now", {true, Source::Client, mark + 1, false, false},
       {false, false, true}},
      {"timed only: a relay beyond the mark runs the timer now", {true, Source::Relay, mark + 1, false, false},
       {false, false, true}},
      {"stopping: nothing starts", {false, Source::Relay, mark + 1, false, true}, {false, false, false}},
      {"stopping, timed only: nothing starts", {true, Source::Client, mark + 1, false, true}, {false, false, false}},
  };
  for (const Case& c : cases) {
    const D d = FanOutRule::Decide(c.state);
    EXPECT_EQ(d.post, c.expect.post) << c.what;
    EXPECT_EQ(d.run_now, c.expect.run_now) << c.what;
    EXPECT_EQ(d.timer_run_now, c.expect.timer_run_now) << c.what;
  }
}

// No clients: the stream's runs only move LastSent.
class NoClients : public StreamOutput {
 public:
  int Slots() const override { return 0; }
  StreamCursor Cursor(int) const override { return {}; }
  void SetSequence(int, int32_t) override {}
  void Broadcast(int, const StreamBatch&, std::span<const uint8_t>) override {}
  void Downstream(std::span<const uint8_t>) override { ++frames; }
  void CatchUp(int, const StreamBatch&) override {}
  void Snapshot(int, const StreamBatch&) override {}
  void Flush(int) override {}
  void FlowNote(char, const std::string&, int32_t, const std::string&, char, size_t) override {}
  void LastSentMoved(int32_t) override {}
  int frames = 0;
};

// Members are built in declaration order, and each depends on those above it (the table on mem,
// the stream on mem and clients, fan_out on the stream, ingest on the table, rebuild and fan_out),
// so their order must stay.
class IngestPath : public ::testing::Test {
 protected:
  TempDataRoot root;
  FrozenClock clock{EncodeDateTime(2024, 5, 17, 10, 0, 0)};
  boost::asio::io_context io;
  TFormKeyDataMem mem;
  TFormKeyDataCBNew table{mem};
  NoClients clients;
  SequencedStream stream{mem, clients};
  TFrameMemo notes;
  FanOutScheduler fan_out{io, stream, mem, notes};
  TFormTick2Builder rebuild{io};
  Ingest ingest{table, rebuild, fan_out};
  std::vector<int32_t> runs;  // LastSent after each run

  int32_t base = 0;  // a day's numbers start from its own base
  // Sequence numbers continue from whatever the loaded store already holds, so every check is
  // relative to base.
  IngestPath() {
    mem.Load();
    base = mem.LastSeqNo();
    stream.SetLastSent(base);
    fan_out.OnBroadcastRun.Set([this](int32_t last_sent) { runs.push_back(last_sent); });
  }
  static TickStream Records(std::initializer_list<Tick2> ticks) {
    TickStream s;
    for (const Tick2& t : ticks) AppendTick(s, t);
    return s;
  }
  const int32_t t0 = TickAtTime(2024, 5, 17, 9, 30, 0);
};

TEST_F(IngestPath, EachSourceIsStoredAndSentAsItsRuleSays) {
  // A feed's batch: stored at once, broadcast by the posted run.
  ingest.Take(Source::Feed, Records({MakeTrade('N', 1, t0, 10.0f, 100), MakeTrade('N', 2, t0, 20.0f, 100)}));
  // Two feed records are stored at once, but LastSent moves only when poll runs the posted run.
  EXPECT_EQ(mem.LastSeqNo(), base + 2);
  EXPECT_EQ(stream.LastSent(), base);
  io.poll();
  EXPECT_EQ(stream.LastSent(), base + 2);
  EXPECT_EQ(runs, std::vector<int32_t>({base + 2}));

  // A relay's frame: broadcast before Take returns; the upstream's own
  // open/high/low trades are left out, its plain trades stored.
  ingest.Take(Source::Relay,
              Records({MakeTrade('N', 3, t0, 30.0f, 100, 'O'), MakeTrade('N', 4, t0, 40.0f, 100, 'H'),
                       MakeTrade('N', 5, t0, 50.0f, 100, 'L'), MakeTrade('N', 6, t0, 60.0f, 100)}));
  // Of four relay records, the O, H and L trades are dropped and one plain trade is stored, so
  // both the store and LastSent move by 1 before poll.
  EXPECT_EQ(mem.LastSeqNo(), base + 3);
  EXPECT_EQ(stream.LastSent(), base + 3);
  io.poll();
  EXPECT_EQ(stream.LastSent(), base + 3);
  // Three records stored in all: two from the feed and one from the relay.
  EXPECT_EQ(table.TicksIn(), 3);
}

TEST_F(IngestPath, TimedOnlyLeavesSmallPushesToTheTimer) {
  fan_out.SetTimedOnly(true);
  ingest.Take(Source::Client, Records({MakeTrade('N', 7, t0, 70.0f, 100)}));
  io.poll();
  EXPECT_EQ(stream.LastSent(), base);
  EXPECT_TRUE(runs.empty());

  TickStream many;
  // The loop runs from 100 to 100 + kImmediateFanOut inclusive, which is kImmediateFanOut + 1
  // records, one past the mark, so the timer runs inside Take.
  for (int32_t s = 100; s <= 100 + FanOutScheduler::kImmediateFanOut; ++s) AppendTick(many, MakeTrade('N', s, t0, 1.0f, 100));
  ingest.Take(Source::Client, many);
  EXPECT_EQ(stream.LastSent(), mem.LastSeqNo());
  EXPECT_EQ(runs.size(), 1u);
  EXPECT_EQ(fan_out.Latency().Count(), 2);
}

}  // namespace
