#pragma once
// tickora-feedsim nse-cash: a synthetic NSE cash-market broadcast.
#include <CLI/CLI.hpp>

// Adds the subcommand; its run sets exit_code.
void AddNseCashCommand(CLI::App& app, int& exit_code);
