#pragma once
// The simulated market the BSE and MCX feeds move: a seeded generator and
// one instrument's day as trades go by.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "store/DemoMasters.h"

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
  bool traded = false;
  void Start(double rupees, int32_t step);
  // One trade a few steps away from the last price.
  void Trade(TSimRandom& rnd);
  int32_t Average() const { return volume ? static_cast<int32_t>(value_paise / volume) : 0; }
};

// One instrument's last values as sent (prices in paise), for --json.
nlohmann::json QuoteJson(const demo::TInstrument& in, const TSimQuote& q);
