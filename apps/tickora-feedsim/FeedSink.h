#pragma once
// What every simulated feed shares: where its blocks go (UDP datagrams to
// host:port, or a raw dump file whose blocks carry the dump record header
// the feed-file replay reads), how fast, for how long, and the JSON view of
// what was sent.
#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "store/DemoMasters.h"

struct TFeedOptions {
  std::string to;      // host:port for UDP
  std::string file;    // raw dump file
  double rate = 20;    // blocks per second; 0: as fast as possible
  int64_t count = 0;   // blocks to send; 0: until stopped
  bool json = false;   // print every block sent as one JSON line
  uint32_t seed = 1;
};

// Adds --to, --file, --rate, --count, --json and --seed to a subcommand.
void AddFeedOptions(CLI::App* command, TFeedOptions& options);

// Makes block n (from 0) and describes it in `shown` when shown is not null.
using TBlockMaker = std::function<std::vector<uint8_t>(int64_t n, nlohmann::json* shown)>;

// Sends the blocks; the exit code (2 for bad options, 1 when sending fails).
int RunFeed(const char* feed, const TFeedOptions& options, const TBlockMaker& make);

// The demo instruments of one tick letter, for the trading day of today.
std::vector<demo::TInstrument> DemoInstruments(char exch);

// A small deterministic generator, so a seed replays the same feed.
class TSimRandom {
 public:
  explicit TSimRandom(uint32_t seed) : state_(seed ? seed : 1) {}
  uint32_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }
  // An integer in [lo, hi].
  int32_t Between(int32_t lo, int32_t hi) { return lo + static_cast<int32_t>(Next() % static_cast<uint32_t>(hi - lo + 1)); }

 private:
  uint32_t state_;
};

// The market of one instrument as the simulator moves it, in paise.
struct TSimQuote {
  int32_t close = 0, open = 0, high = 0, low = 0, last = 0;
  int32_t volume = 0, trades = 0, last_qty = 0;
  int64_t value_paise = 0;  // sum of price x quantity
  int32_t tick = 5;         // price step
  void Start(double rupees, int32_t step);
  // One trade a few steps away from the last price.
  void Trade(TSimRandom& rnd);
  int32_t Average() const { return volume ? static_cast<int32_t>(value_paise / volume) : 0; }
};
