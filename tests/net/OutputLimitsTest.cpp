/*
 * Table-driven checks of OutputLimits::Classify, which takes one sample of a client's output state
 * and whether the client was already slow, and returns whether it is ready, backed up or slow,
 * plus an event when the slow state changes. Each LimitsCase names its row, gives the sample and
 * the previous slow flag, and lists the expected verdict. The parameterised test compares all four
 * fields of the verdict.
 */
#include "net/OutputLimits.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Queued byte count at which a streamed client is judged slow: kMark - 1 stays ready, while kMark
// itself is both backed up and slow.
constexpr int64_t kMark = 524288;

struct LimitsCase {
  const char* name;
  OutputSample sample;
  bool was_slow;
  // expected
  bool ready, backed_up, slow;
  OutputEvent event;
};

// Builds a sample with its first two flags true, as for a client that is connected and being
// streamed to. The two rows that need one of those flags false build OutputSample directly.
OutputSample Streamed(bool socket_ready, int64_t queued, int64_t kernel, double since_take) {
  return {true, true, socket_ready, queued, kernel, since_take};
}

class OutputLimitsTable : public testing::TestWithParam<LimitsCase> {};

TEST_P(OutputLimitsTable, Classifies) {
  const LimitsCase& c = GetParam();
  const OutputVerdict v = OutputLimits::Classify(c.sample, c.was_slow);
  EXPECT_EQ(v.ready, c.ready);
  EXPECT_EQ(v.backed_up, c.backed_up);
  EXPECT_EQ(v.slow, c.slow);
  EXPECT_EQ(v.event, c.event);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputLimitsTable,
    testing::Values(
        LimitsCase{"KeepingUp", Streamed(true, 0, 0, 0), false, true, false, false, OutputEvent::None},
        LimitsCase{"KernelFullButTaking", Streamed(false, 1000, 200000, 1), false, false, false, false,
                   OutputEvent::None},
        LimitsCase{"JustBelowTheMark", Streamed(true, kMark - 1, 0, 0), false, true, false, false, OutputEvent::None},
        LimitsCase{"AtTheMarkIsSlow", Streamed(true, kMark, 0, 0), false, false, true, true, OutputEvent::BecameSlow},
        LimitsCase{"FiveSecondsWithoutTake", Streamed(false, 10, 4096, 5.0), false, false, false, true,
                   OutputEvent::BecameSlow},
        LimitsCase{"JustUnderFiveSeconds", Streamed(false, 10, 4096, 4.99), false, false, false, false,
                   OutputEvent::None},
        LimitsCase{"StillSlowNoNewEvent", Streamed(false, 10, 4096, 9), true, false, false, true, OutputEvent::None},
        LimitsCase{"TakesAgain", Streamed(true, 0, 0, 0), true, true, false, false, OutputEvent::TakesAgain},
        LimitsCase{"FeedingClientNeverSlow", OutputSample{true, false, true, kMark, 0, 60}, false, false, true, false,
                   OutputEvent::None},
        LimitsCase{"GoneClientNoNews", OutputSample{false, true, false, kMark, 0, 60}, true, false, false, false,
                   OutputEvent::None}),
    [](const testing::TestParamInfo<LimitsCase>& info) { return std::string(info.param.name); });

}  // namespace
