#include "support/Histogram.h"

#include <algorithm>
#include <cmath>

void THistogram::Observe(int64_t micros) {
  micros = std::max<int64_t>(micros, 0);
  const auto at = std::lower_bound(kBoundsUs.begin(), kBoundsUs.end(), micros);
  ++counts_[static_cast<size_t>(at - kBoundsUs.begin())];
  ++count_;
  sum_us_ += micros;
  max_us_ = std::max(max_us_, micros);
}

void THistogram::Reset() { *this = THistogram(); }

int64_t THistogram::CumulativeCount(size_t i) const {
  int64_t n = 0;
  for (size_t k = 0; k <= i && k < counts_.size(); ++k) n += counts_[k];
  return n;
}

int64_t THistogram::QuantileBoundUs(double q) const {
  if (count_ == 0) return 0;
  const auto want = static_cast<int64_t>(std::ceil(q * static_cast<double>(count_)));
  int64_t n = 0;
  for (size_t k = 0; k < kBoundsUs.size(); ++k) {
    n += counts_[k];
    if (n >= want) return std::min(kBoundsUs[k], max_us_);
  }
  return max_us_;
}
