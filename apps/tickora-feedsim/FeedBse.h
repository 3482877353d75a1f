#pragma once
#include <CLI/CLI.hpp>

// "bse" and "bse-nfcast": the BSE broadcast for the demo BSE scrips.
void AddBseCommands(CLI::App& app, int& exit_code);
