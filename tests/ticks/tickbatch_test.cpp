#include <gtest/gtest.h>

#include "store/TickTesting.h"
#include "ticks/TickBatchOutput.h"

namespace {

struct Batch {
  int32_t zero;
  char source;
  std::string name;
  size_t records;
  int32_t number;
  uint8_t flag;
};

struct Fixture {
  FrozenClock clock{EncodeDateTime(2024, 5, 17, 9, 15, 0)};
  TTickBatchOutput out{"scast.ticks.nse.%d"};
  std::vector<Batch> batches;
  Fixture() {
    out.OnTickBatch.Set([this](int32_t z, char src, const std::string& name, const Bytes& s, int32_t n, uint8_t f) {
      batches.push_back({z, src, name, TickCount(s.size()), n, f});
    });
  }
  void Write(int n, bool flush_last) {
    for (int i = 0; i < n; ++i) out.WriteTick(MakeTrade('N', i + 1, 1, 1, 1), flush_last && i == n - 1);
  }
};

}  // namespace

// The log keys records by scrip number: a number under 1 would put every
// such instrument under one key.
TEST(TickBatchOutput, ARecordWithoutAScripNumberNeverLeaves) {
  Fixture f;
  f.clock.Advance(1000);
  for (int32_t scrip : {0, -5, 7}) f.out.WriteTick(MakeTrade('N', scrip, 1, 1, 1), false);
  f.out.WriteTick(MakeTrade('N', 0, 1, 1, 1), true);  // refused, but its flag still hands on what waits
  ASSERT_EQ(f.batches.size(), 1u);
  EXPECT_EQ(f.batches[0].records, 1u);
  EXPECT_EQ(f.out.TicksWritten(), 1);
  EXPECT_EQ(f.out.NoScrip(), 3);
}

TEST(TickBatchOutput, FlushByAgeAndSize) {
  Fixture f;
  f.Write(2, false);  // no flag: no test at all
  f.clock.Advance(1000);
  EXPECT_TRUE(f.batches.empty());
  f.Write(1, true);  // flagged and 300 ms old: all three go in one batch
  ASSERT_EQ(f.batches.size(), 1u);
  EXPECT_EQ(f.batches[0].records, 3u);
  EXPECT_EQ(f.batches[0].name, "scast.ticks.nse.10001");
  EXPECT_EQ(f.batches[0].number, 10001);
  EXPECT_EQ(f.batches[0].zero, 0);
  EXPECT_EQ(f.batches[0].source, 'R');
  EXPECT_EQ(f.batches[0].flag, 0);
  EXPECT_EQ(f.out.Pending(), 0u);

  f.clock.Advance(299);
  f.Write(99, true);  // young and 2376 bytes: stays
  EXPECT_EQ(f.batches.size(), 1u);
  f.Write(1, true);   // 2400 bytes: due at once
  ASSERT_EQ(f.batches.size(), 2u);
  EXPECT_EQ(f.batches[1].records, 100u);
  EXPECT_EQ(f.batches[1].name, "scast.ticks.nse.10002");

  f.clock.Advance(1);
  f.out.FlushTicks();  // nothing pending: no batch, no number taken
  EXPECT_EQ(f.out.BatchNumber(), 10002);
}

TEST(TickBatchOutput, SignalsThatEndABlock) {
  struct Case {
    std::string signal;
    bool flushes;
  };
  const Case cases[] = {{"datapacket.over.", true}, {"DataPacket.Over.x", true}, {"etoken.over.", true},
                        {"datapacket.over", false}, {"token.over.", false}, {"", false}};
  for (const auto& c : cases) {
    Fixture f;
    f.Write(1, false);
    f.clock.Advance(300);
    f.out.OnSignal("src", c.signal);
    EXPECT_EQ(f.batches.size(), c.flushes ? 1u : 0u) << c.signal;
  }
}

TEST(TickBatchOutput, UnassignedCallbackLosesTheBatch) {
  FrozenClock clock(EncodeDateTime(2024, 5, 17, 9, 15, 0));
  TTickBatchOutput out("scast.ticks.mcx.%d", 4800, 500);
  out.WriteTick(MakeTrade('M', 1, 1, 1, 1), false);
  clock.Advance(500);
  out.FlushTicks();
  EXPECT_EQ(out.Pending(), 0u);
  EXPECT_EQ(out.BatchNumber(), 10001);
}
