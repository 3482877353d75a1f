/*
 * Renders a HealthSample as Prometheus text, each family written as a HELP and TYPE pair followed
 * by its samples. The overall state is always written. The feed families appear only when the
 * sample lists feeds, and the client families only when has_clients is set.
 */
#include "console/HealthMetrics.h"

#include <fmt/format.h>

namespace {

// A label value may hold any text: backslash, quote and newline are escaped.
std::string Label(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    if (ch == '\\') out += "\\\\";
    else if (ch == '"') out += "\\\"";
    else if (ch == '\n') out += "\\n";
    else out += ch;
  }
  return out;
}

void Family(std::string& out, const char* name, const char* type, const char* help) {
  // Writes the HELP line before TYPE, and the help text goes in unescaped.
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

}  // namespace

std::string HealthMetricsText(const HealthSample& sample) {
  std::string out;
  Family(out, "tickora_health_state", "gauge", "Overall health: 0 healthy, 1 degraded, 2 failing.");
  out += fmt::format("tickora_health_state {}\n", static_cast<int>(sample.Overall()));
  if (!sample.feeds.empty()) {
    Family(out, "tickora_feed_silent", "gauge", "1 while a feed is silent inside its market hours.");
    // Doubled braces in these format strings emit literal braces around the label set.
    for (const auto& f : sample.feeds) out += fmt::format("tickora_feed_silent{{feed=\"{}\"}} {}\n", Label(f.name), f.silent ? 1 : 0);
    Family(out, "tickora_feed_silence_alarms_total", "counter", "Silence alarms raised per feed since the start.");
    for (const auto& f : sample.feeds)
      out += fmt::format("tickora_feed_silence_alarms_total{{feed=\"{}\"}} {}\n", Label(f.name), f.alarms);
  }
  if (sample.has_clients) {
    Family(out, "tickora_client_slow", "gauge", "1 for each client whose socket has stopped draining.");
    // With has_clients set and no slow client, this family gets its header but no samples, while
    // the count below still reports 0.
    for (const auto& c : sample.slow_clients) out += fmt::format("tickora_client_slow{{client=\"{}\"}} 1\n", Label(c));
    Family(out, "tickora_slow_clients", "gauge", "Clients whose socket has stopped draining.");
    out += fmt::format("tickora_slow_clients {}\n", sample.slow_clients.size());
    Family(out, "tickora_slow_client_events_total", "counter", "Times a client was flagged slow since the start.");
    out += fmt::format("tickora_slow_client_events_total {}\n", sample.slow_client_events);
  }
  return out;
}
