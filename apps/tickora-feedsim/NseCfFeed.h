#pragma once
// tickora-feedsim nse-cf: a synthetic NSE currency-futures broadcast.
#include <CLI/CLI.hpp>

void AddNseCfCommand(CLI::App& app, int& exit_code);
