#include "SettingsCommand.h"

#include <charconv>
#include <cstdio>
#include <exception>

#include "support/UtilsRegistry.h"

namespace {

bool IsInteger(const std::string& text, int32_t& value) {
  const char* e = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), e, value);
  return !text.empty() && ec == std::errc() && ptr == e;
}

void Print(char scope, const std::string& name, const std::string& value) {
  std::printf("%s\t%s\t%s\n", scope == 'I' ? "integer" : "string", name.c_str(), value.c_str());
}

}  // namespace

int RunSettingsCommand(const SettingsCommand& c) {
  try {
    if (c.action == "list") {
      for (const auto& e : ListSettings())
        if (c.name.empty() || e.name.find(c.name) != std::string::npos) Print(e.scope, e.name, e.value);
      return 0;
    }
    if (c.name.empty()) {
      std::fprintf(stderr, "tickora settings %s: a setting name is needed\n", c.action.c_str());
      return 2;
    }
    if (c.action == "get") {
      bool found = false;
      if (!c.as_string && HasSettingInteger(c.name)) {
        Print('I', c.name, std::to_string(ReadSettingInteger(c.name, 0)));
        found = true;
      }
      if (!c.as_integer && HasSettingString(c.name)) {
        Print('S', c.name, ReadSettingString(c.name, ""));
        found = true;
      }
      if (!found) std::fprintf(stderr, "tickora settings: \"%s\" is not set\n", c.name.c_str());
      return found ? 0 : 1;
    }
    if (c.action == "set") {
      if (c.value.empty() && !c.as_string) {
        std::fprintf(stderr, "tickora settings set: a value is needed (an empty string takes --string)\n");
        return 2;
      }
      // The scope the name already lives in, unless one is asked for; a new
      // name is an integer when the value reads as one.
      int32_t number = 0;
      const bool numeric = IsInteger(c.value, number);
      bool integer = numeric;
      if (c.as_string) integer = false;
      else if (c.as_integer) integer = true;
      else if (HasSettingString(c.name)) integer = false;
      else if (HasSettingInteger(c.name)) integer = true;
      if (integer && !numeric) {
        std::fprintf(stderr, "tickora settings: \"%s\" is an integer setting, not \"%s\"\n", c.name.c_str(),
                     c.value.c_str());
        return 2;
      }
      if (integer) WriteSettingInteger(c.name, number);
      else WriteSettingString(c.name, c.value);
      Print(integer ? 'I' : 'S', c.name, c.value);
      return 0;
    }
    std::fprintf(stderr, "tickora settings: list, get or set, not \"%s\"\n", c.action.c_str());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tickora settings: %s\n", e.what());
    return 2;
  }
}
