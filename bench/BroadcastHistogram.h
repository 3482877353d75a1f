// The server's own view of its fan-out: the "Broadcast latency" histogram
// (a batch's arrival to its last send) from /metrics.
#pragma once

#include <regex>
#include <string>
#include <utility>
#include <vector>

// The bucket bound (ms) at or below which the share q of the observations
// made between the two /metrics texts lie (before empty: since the start);
// -1 when the histogram is not there or saw nothing.
inline double HistogramBoundMs(const std::string& metrics, double q, const std::string& before = "") {
  const std::regex bucket(R"re(tickora_fanout_broadcast_latency_seconds_bucket\{[^}]*le="([^"]+)"\} (\d+))re");
  const auto read = [&](const std::string& text) {
    std::vector<std::pair<double, double>> buckets;  // (bound s, cumulative count)
    for (auto it = std::sregex_iterator(text.begin(), text.end(), bucket); it != std::sregex_iterator(); ++it)
      buckets.emplace_back(std::stod((*it)[1]), std::stod((*it)[2]));
    return buckets;
  };
  std::vector<std::pair<double, double>> buckets = read(metrics);
  const std::vector<std::pair<double, double>> earlier = read(before);
  for (size_t i = 0; i < buckets.size() && i < earlier.size(); ++i) buckets[i].second -= earlier[i].second;
  if (buckets.empty() || buckets.back().second == 0) return -1;
  for (const auto& [bound, count] : buckets)
    if (count >= q * buckets.back().second) return bound * 1000.0;
  return -1;
}
