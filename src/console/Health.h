#pragma once
// One answer to "is the server well?": every part that can go wrong adds
// its reasons through a source; the console's header, /health and /metrics
// read the same collection.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

enum class HealthLevel { Healthy = 0, Degraded = 1, Failing = 2 };
const char* HealthLevelName(HealthLevel level);  // "healthy", "degraded", "failing"

struct HealthSample {
  struct Reason {
    HealthLevel level;
    std::string text;
  };
  struct Feed {
    std::string name;
    bool silent = false;
    uint64_t alarms = 0;  // silence alarms started since the process started
  };
  std::vector<Reason> reasons;
  std::vector<Feed> feeds;                 // watched exchange feeds
  std::vector<std::string> slow_clients;   // "slot 3 10.0.0.7"
  uint64_t slow_client_events = 0;         // clients that turned slow since the start
  bool has_clients = false;                // a client port exists to report on

  void Add(HealthLevel level, std::string text) { reasons.push_back({level, std::move(text)}); }
  HealthLevel Overall() const;
};

using HealthSource = std::function<void(HealthSample&)>;

// Registers a source for as long as it lives.
class HealthSourceHandle {
 public:
  HealthSourceHandle() = default;
  explicit HealthSourceHandle(HealthSource source);
  ~HealthSourceHandle();
  HealthSourceHandle(HealthSourceHandle&& other) noexcept;
  HealthSourceHandle& operator=(HealthSourceHandle&& other) noexcept;
  HealthSourceHandle(const HealthSourceHandle&) = delete;
  HealthSourceHandle& operator=(const HealthSourceHandle&) = delete;

 private:
  uint64_t id_ = 0;
};

// Every registered source asked once, in registration order; a source that
// throws is itself a reason.
HealthSample CollectHealth();
// What the header shows besides the state.
void SetHealthVersion(std::string version);
const std::string& HealthVersion();
int64_t UptimeSeconds();
// {"state", "reasons": [{"level", "text"}], "clock", "uptime_s", "uptime", "version"}
nlohmann::json HealthJson(const HealthSample& sample);
// "3 d 04:05:06" style: days only when there are any.
std::string UptimeText(int64_t seconds);
