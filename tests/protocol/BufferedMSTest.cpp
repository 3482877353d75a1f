#include <gtest/gtest.h>

#include "protocol/BufferedMS.h"
#include "support/Clock.h"

namespace {

class BufferedMSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.Freeze(EncodeDateTime(2024, 3, 5, 10, 0, 0));
    InstallClock(&clock_);
  }
  void TearDown() override { InstallClock(nullptr); }
  ShiftedClock clock_;
};

TEST_F(BufferedMSTest, EmptyStreamIsNeverDue) {
  TBufferedMS ms;
  ms.SetLimits(2400, 300);
  clock_.Advance(60000);
  EXPECT_FALSE(ms.FlushDue());
  ms.SetLimits(0, 0);
  EXPECT_FALSE(ms.FlushDue());
  EXPECT_EQ(ms.Flushes(), 0);
}

TEST_F(BufferedMSTest, DueBySizeAtOnceOrByAgeAfterTheLastFlush) {
  struct Case {
    size_t bytes;
    int64_t waited_ms;
    bool due;
  };
  const Case cases[] = {
      {100, 299, false}, {100, 300, true}, {2399, 0, false}, {2400, 0, true}, {1, 100000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes after " + std::to_string(c.waited_ms) + " ms");
    TBufferedMS ms;
    ms.SetLimits(2400, 300);
    ms.Stream().assign(c.bytes, 'x');
    clock_.Advance(c.waited_ms);
    EXPECT_EQ(ms.FlushDue(), c.due);
    EXPECT_EQ(ms.Flushes(), c.due ? 1 : 0);
  }
}

TEST_F(BufferedMSTest, AYesRestartsTheAge) {
  TBufferedMS ms;
  ms.SetLimits(2400, 300);
  ms.Write("abc", 3);
  clock_.Advance(300);
  EXPECT_TRUE(ms.FlushDue());
  EXPECT_DOUBLE_EQ(ms.LastFlush(), clock_.Now());
  clock_.Advance(200);
  EXPECT_FALSE(ms.FlushDue()) << "age counts from the last yes";
  clock_.Advance(100);
  EXPECT_TRUE(ms.FlushDue());
  EXPECT_EQ(ms.Flushes(), 2);
}

TEST_F(BufferedMSTest, DefaultLimitsMakeAnyNonEmptyStreamDue) {
  TBufferedMS ms;
  EXPECT_EQ(ms.SizeLimit(), 1024);
  EXPECT_EQ(ms.AgeLimit(), 0);
  ms.Write("t", 1);
  EXPECT_TRUE(ms.FlushDue());
}

}  // namespace
