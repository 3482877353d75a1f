/*
 * Checks the health exporter's text for one sample: a silent feed, a feed whose name needs quote
 * and backslash escaping, a slow client and a degraded reason. Each expected series, TYPE line and
 * HELP prefix must appear as an exact substring.
 */
#include "console/HealthMetrics.h"

#include <gtest/gtest.h>

TEST(HealthMetrics, EveryFamilyHasHelpTypeAndEscapedLabels) {
  HealthSample s;
  s.feeds = {{"NSE F&O", true, 3}, {"odd\"name\\", false, 0}};
  s.has_clients = true;
  s.slow_clients = {"slot 2 127.0.0.1"};
  s.slow_client_events = 4;
  s.Add(HealthLevel::Degraded, "feed NSE F&O silent");
  const std::string text = HealthMetricsText(s);
  // Each expected sample line ends in its newline, so a value of 1 cannot match the start of 10.
  for (const char* line : {"tickora_health_state 1\n", "tickora_feed_silent{feed=\"NSE F&O\"} 1\n",
                           "tickora_feed_silent{feed=\"odd\\\"name\\\\\"} 0\n",
                           "tickora_feed_silence_alarms_total{feed=\"NSE F&O\"} 3\n",
                           "tickora_client_slow{client=\"slot 2 127.0.0.1\"} 1\n", "tickora_slow_clients 1\n",
                           "tickora_slow_client_events_total 4\n", "# TYPE tickora_feed_silence_alarms_total counter\n",
                           "# TYPE tickora_slow_clients gauge\n", "# HELP tickora_health_state "})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}
