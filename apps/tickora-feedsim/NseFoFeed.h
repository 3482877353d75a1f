#pragma once
// tickora-feedsim nse-fo: a synthetic NSE futures-and-options broadcast.
#include <CLI/CLI.hpp>

void AddNseFoCommand(CLI::App& app, int& exit_code);
