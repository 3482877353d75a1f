/*
 * Keeps a process-wide list of health sources, each tagged with the id its HealthSourceHandle
 * holds. Constructing a handle appends its source, destroying it erases that entry by id, and a
 * move hands the id over. CollectHealth runs every source against one fresh sample. HealthJson
 * turns a sample into the console's JSON, adding clock, uptime and version.
 */
#include "console/Health.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>

#include "support/Clock.h"

namespace {

struct Entry {
  uint64_t id;
  HealthSource source;
};

// A function-local static is built on first use, so a handle constructed during another file's
// static initialization still finds the list.
std::vector<Entry>& Sources() {
  static std::vector<Entry> sources;
  return sources;
}

// Ids start at 1 because 0 marks a handle that owns nothing: one that was default-constructed or
// moved from.
uint64_t next_id = 1;
std::string version_text;
const auto process_start = std::chrono::steady_clock::now();

}  // namespace

const char* HealthLevelName(HealthLevel level) {
  switch (level) {
    case HealthLevel::Healthy:
      return "healthy";
    case HealthLevel::Degraded:
      return "degraded";
    case HealthLevel::Failing:
      return "failing";
  }
  return "failing";
}

// Relies on the enumerators' numeric order, so the result is the worst reason's level; a sample
// with no reasons gives Healthy.
HealthLevel HealthSample::Overall() const {
  HealthLevel worst = HealthLevel::Healthy;
  for (const auto& r : reasons) worst = std::max(worst, r.level);
  return worst;
}

HealthSourceHandle::HealthSourceHandle(HealthSource source) : id_(next_id++) {
  Sources().push_back({id_, std::move(source)});
}

HealthSourceHandle::~HealthSourceHandle() {
  if (id_ == 0) return;
  auto& list = Sources();
  list.erase(std::remove_if(list.begin(), list.end(), [this](const Entry& e) { return e.id == id_; }), list.end());
}

HealthSourceHandle::HealthSourceHandle(HealthSourceHandle&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

HealthSourceHandle& HealthSourceHandle::operator=(HealthSourceHandle&& other) noexcept {
  if (this != &other) {
    // The old registration moves into a temporary, which unregisters it at the end of this block.
    HealthSourceHandle old(std::move(*this));
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

HealthSample CollectHealth() {
  HealthSample sample;
  // A copy: a source may not unregister another while it runs, but be safe.
  const std::vector<Entry> sources = Sources();
  for (const auto& e : sources) {
    try {
      e.source(sample);
    } catch (const std::exception& ex) {
      sample.Add(HealthLevel::Degraded, std::string("health check failed: ") + ex.what());
    }
  }
  return sample;
}

void SetHealthVersion(std::string version) { version_text = std::move(version); }
const std::string& HealthVersion() { return version_text; }

int64_t UptimeSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - process_start).count();
}

std::string UptimeText(int64_t seconds) {
  // E.g. 273906 s is 3 days with 14706 s left, which gives hours 4, minutes 5 and seconds 6, so "3
  // d 04:05:06"; a negative input shows as 00:00:00.
  if (seconds < 0) seconds = 0;
  const int64_t days = seconds / 86400;
  char text[48];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600 % 24),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  return days > 0 ? std::to_string(days) + " d " + text : std::string(text);
}

nlohmann::json HealthJson(const HealthSample& sample) {
  nlohmann::json reasons = nlohmann::json::array();
  for (const auto& r : sample.reasons) reasons.push_back({{"level", HealthLevelName(r.level)}, {"text", r.text}});
  const int64_t up = UptimeSeconds();
  return {{"state", HealthLevelName(sample.Overall())},
          {"reasons", std::move(reasons)},
          {"clock", FormatDateTime("yyyy-mm-dd hh:nn:ss", Now())},
          {"uptime_s", up},
          {"uptime", UptimeText(up)},
          {"version", version_text}};
}
