#pragma once
// "tickora settings list|get|set": the settings store from a terminal.
#include <string>

struct SettingsCommand {
  std::string action;  // list, get, set
  std::string name;
  std::string value;
  bool as_string = false;
  bool as_integer = false;
};

// Runs against the settings store of the data root already set; the exit status.
int RunSettingsCommand(const SettingsCommand& command);
