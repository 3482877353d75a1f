#pragma once
// A latency histogram with fixed bucket bounds from 50 us to 1 s, as the
// console and /metrics show it (Prometheus histogram: cumulative buckets,
// sum and count in seconds).
#include <array>
#include <cstddef>
#include <cstdint>

class THistogram {
 public:
  // Upper bounds in microseconds; one more bucket takes everything above.
  static constexpr std::array<int64_t, 14> kBoundsUs = {50,    100,    250,    500,    1000,   2500,   5000,
                                                        10000, 25000,  50000,  100000, 250000, 500000, 1000000};

  void Observe(int64_t micros);
  void Reset();

  int64_t Count() const { return count_; }
  double SumSeconds() const { return static_cast<double>(sum_us_) / 1e6; }
  int64_t MaxUs() const { return max_us_; }
  // Observations at or below bound i (cumulative), i < kBoundsUs.size().
  int64_t CumulativeCount(size_t i) const;
  // The bucket bound at or below which the share q of observations lie
  // (the maximum seen when they lie above the last bound); 0 when empty.
  int64_t QuantileBoundUs(double q) const;

 private:
  std::array<int64_t, kBoundsUs.size() + 1> counts_{};
  int64_t count_ = 0;
  int64_t sum_us_ = 0;
  int64_t max_us_ = 0;
};
