#pragma once
// The broadcast the NSE derivatives feeds share (F&O and currency futures):
// market by price in 214-byte records, open interest, the ticker with the
// day's open-interest range, market watch, status and news, for the demo
// instruments of one tick letter. Each feed states its market type, header
// size and price unit.
#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

struct NseDerivativesFeedKind {
  const char* command;      // "nse-fo"
  const char* description;
  char tick_letter;         // the demo instruments' letter: 'F' or 'U'
  uint8_t market_type;      // 2 or 6
  size_t header_size;       // 40 or 38
  double price_unit;        // wire units per rupee: 100 or 10^7
  int32_t price_step;       // wire units of one tick
};

// Adds the feed's subcommand; its run sets exit_code.
void AddNseDerivativesCommand(CLI::App& app, const NseDerivativesFeedKind& kind, int& exit_code);
