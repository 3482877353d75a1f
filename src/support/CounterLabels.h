#pragma once
// Readable labels for counters whose names are keys that scrapes and tests
// rely on ("Msg 6501"): the console shows "6501 journal/market status" in the
// counter's row while the name stays what it was.
#include <map>
#include <string>
#include <utility>

namespace counter_labels {

using Key = std::pair<std::string, std::string>;  // component name, counter name

inline std::map<Key, std::string>& All() {
  static std::map<Key, std::string> labels;
  return labels;
}

}  // namespace counter_labels

inline void SetCounterLabel(const std::string& component, const std::string& counter, std::string label) {
  counter_labels::All()[{component, counter}] = std::move(label);
}

// The label, or nullptr when the counter has none.
inline const std::string* CounterLabel(const std::string& component, const std::string& counter) {
  const auto& all = counter_labels::All();
  const auto it = all.find({component, counter});
  return it == all.end() ? nullptr : &it->second;
}
