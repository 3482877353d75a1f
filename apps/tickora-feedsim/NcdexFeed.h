#pragma once
// tickora-feedsim ncdex: a synthetic NCDEX broadcast.
#include <CLI/CLI.hpp>

// Adds the subcommand; its run sets exit_code.
void AddNcdexCommand(CLI::App& app, int& exit_code);
