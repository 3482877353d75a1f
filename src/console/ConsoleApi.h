#pragma once
// What the console says about the components, free of sockets: the JSON of
// every component, the operator actions behind the HTTP API and the change
// feed the WebSocket pushes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/Component.h"

struct ApiReply {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
};

// JSON text that survives any bytes in component texts (bad UTF-8 is replaced).
std::string JsonText(const nlohmann::json& j);

nlohmann::json ComponentJson(const Component& c);
// {"main": name, "menus": [...], "components": [...]} over every live
// component; menus: the owner's menu-bar order, ahead of any other menu.
nlohmann::json ComponentsJson(const std::vector<std::string>& menus = {});
// The panel shown first: the first visible component outside any menu
// (the main window), else the first visible one.
const Component* MainComponent();

// GET /api/components[/<name>] and POST /api/components/<name>/{switches,fields,commands,logs}/<item>.
// The path is the request path without its query; segments are percent-encoded.
ApiReply HandleApiRequest(std::string_view method, std::string_view path, std::string_view body,
                          const std::vector<std::string>& menus = {});

// Percent-decoding of one path segment or query value; false on a broken escape.
bool PercentDecode(std::string_view in, std::string& out, bool plus_is_space = false);
// The decoded value of key in a query string ("a=1&token=x"); nullopt when absent.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key);

// The changes since the last poll, as WebSocket messages. A snapshot is the
// whole component list; an update carries, per changed component (by index in
// the snapshot), counters, switches, fields, command states, new log lines,
// the changed rows of its tables and its histograms that took observations.
// A change of the components' shape (a component or item added or removed, a
// title, menu or visibility changed) makes the next poll a snapshot instead.
class ConsoleFeed {
 public:
  explicit ConsoleFeed(std::vector<std::string> menus = {});
  std::string Snapshot() const;
  // Takes the current state as the new baseline; nullopt when nothing changed.
  std::optional<std::string> Poll();

 private:
  struct LogMark {
    uint64_t added = 0, clears = 0;
  };
  struct State {
    std::vector<double> counters;
    std::vector<std::pair<bool, bool>> switches;  // value, enabled
    std::vector<std::string> fields;
    std::vector<bool> commands;  // enabled
    std::vector<LogMark> logs;
    std::vector<std::vector<std::vector<std::string>>> tables;
    std::vector<int64_t> histograms;  // observation counts
  };
  static std::string Shape();
  static State Capture(const Component& c);

  std::vector<std::string> menus_;
  std::string shape_;
  std::vector<State> states_;
};
