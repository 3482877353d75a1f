#pragma once
#include <CLI/CLI.hpp>

// "mcx": the MCX exchange feed for the demo MCX contracts.
void AddMcxCommand(CLI::App& app, int& exit_code);
