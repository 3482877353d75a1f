// The benches' one way to read a quantile from their samples.
#pragma once

#include <algorithm>
#include <vector>

// The sample at rank q of n (nearest rank, q in [0, 1]); 0 when there are none.
template <typename T>
double Percentile(std::vector<T> v, double q) {
  if (v.empty()) return 0;
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
  return static_cast<double>(v[i]);
}
