// The outbox's time left, worked from samples on an injected clock.
#include <gtest/gtest.h>

#include <cmath>

#include "core/NatsOutboxHorizon.h"

namespace {

struct HorizonCase {
  const char* what;
  int64_t offered_per_s;  // the broadcast's SeqNo advance a second
  int64_t growth_per_s;   // the outbox's growth a second
  size_t start_size;
  double seconds_left;    // after 5 samples, a second apart
  bool alarm;
};

TEST(NatsOutboxHorizon, SecondsLeftIsTheRoomAtTheOfferedRate) {
  const size_t limit = 1000000;
  const HorizonCase cases[] = {
      {"peak, stream keeping up", 100000, 0, 0, 10.0, false},
      {"peak, outbox rising with 10 s of room", 100000, 60000, 0, (1000000.0 - 240000) / 100000, true},
      {"slow rise, a minute of room", 10000, 1000, 400000, (600000.0 - 4000) / 10000, false},
      {"outbox draining", 20000, -5000, 900000, (100000.0 + 20000) / 20000, false},
  };
  for (const HorizonCase& c : cases) {
    SCOPED_TRACE(c.what);
    NatsOutboxHorizon h;
    for (int s = 0; s <= 4; ++s)
      h.Sample(1000.0 + s, 5000 + c.offered_per_s * s, static_cast<size_t>(c.start_size + c.growth_per_s * s), limit);
    EXPECT_DOUBLE_EQ(h.InRate(), static_cast<double>(c.offered_per_s));
    EXPECT_NEAR(h.SecondsLeft(), c.seconds_left, 1e-9);
    EXPECT_EQ(h.Alarm(), c.alarm);
  }
}

TEST(NatsOutboxHorizon, QuietFullAndWindowedCases) {
  const size_t limit = 1000;
  NatsOutboxHorizon h;
  h.Sample(0, 10, 0, limit);
  EXPECT_TRUE(std::isinf(h.SecondsLeft()));  // one sample: no rate yet
  h.Sample(0.5, 500, 0, limit);               // within the second: no rate from half a second
  EXPECT_TRUE(std::isinf(h.SecondsLeft()));
  h.Sample(1, 10, 0, limit);
  EXPECT_TRUE(std::isinf(h.SecondsLeft()));  // nothing offered
  EXPECT_FALSE(h.Alarm());

  // A burst long ago leaves the window: the rate is the recent one.
  NatsOutboxHorizon w;
  w.Sample(0, 0, 0, limit);
  w.Sample(1, 100000, 0, limit);
  for (int s = 2; s <= 30; ++s) w.Sample(s, 100000 + 10 * (s - 1), 0, limit);
  EXPECT_NEAR(w.InRate(), 10, 1e-9);

  // Full: no time left, and the alarm stays once it no longer grows.
  NatsOutboxHorizon f;
  f.Sample(0, 0, 900, limit);
  f.Sample(1, 200, 1000, limit);
  EXPECT_EQ(f.SecondsLeft(), 0);
  EXPECT_TRUE(f.Alarm());
  for (int s = 2; s <= 20; ++s) f.Sample(s, 200 * s, 1000, limit);
  EXPECT_TRUE(f.Alarm());
}

}  // namespace
