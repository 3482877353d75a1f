#pragma once
// The settings store: named integer and string values in one SQLite file
// below the data root. Integers and strings live in separate scopes, so a
// name may hold one of each. Names compare without case. Every call opens
// the file, does one read or write and closes it again: nothing is cached.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Default: <data root>/settings.sqlite.
void SetSettingsFile(const std::string& path);
std::string SettingsFile();

// Throws SettingsError when the file cannot be opened or written, and when a
// stored integer is not a decimal number.
void WriteSettingInteger(const std::string& name, int32_t value);
int32_t ReadSettingInteger(const std::string& name, int32_t default_value);
void WriteSettingString(const std::string& name, const std::string& value);
std::string ReadSettingString(const std::string& name, const std::string& default_value);

// Opens (and creates) the store once; throws with the path when it is unusable.
void CheckSettingsStore();

// Every stored value, integers first, each scope in name order.
struct SettingEntry {
  char scope;  // 'I' integer, 'S' string
  std::string name, value;
};
std::vector<SettingEntry> ListSettings();
bool HasSettingInteger(const std::string& name);
bool HasSettingString(const std::string& name);
