#pragma once
// How long the NATS outbox can still take the records coming in: the room
// left divided by the rate at which the broadcast hands records over. The
// record count alone says nothing at an exchange peak, where a million
// records is a matter of seconds.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>

class NatsOutboxHorizon {
 public:
  static constexpr double kWindowSeconds = 10;
  static constexpr double kAlarmSeconds = 30;

  // now: seconds on a steady clock; offered: how far the broadcast has come
  // (its SeqNo, which goes on while the outbox is full); size: records the
  // outbox holds now. At most one sample a second is kept.
  void Sample(double now, int64_t offered, size_t size, size_t limit);

  // Records per second offered, and the outbox's own growth, over the
  // last window (0 before two samples a second apart).
  double InRate() const { return in_rate_; }
  double GrowthRate() const { return growth_rate_; }
  // Seconds of the current rate the room left holds; +inf when nothing
  // comes in, 0 when full.
  double SecondsLeft() const;
  // The outbox is full, or growing with less than the alarm time left.
  bool Alarm() const { return room_ == 0 || (growth_rate_ > 0 && SecondsLeft() < kAlarmSeconds); }

 private:
  struct Point {
    double at;
    int64_t offered;
    size_t size;
  };
  std::deque<Point> points_;
  size_t room_ = 0;
  double in_rate_ = 0, growth_rate_ = 0;
};
