/*
 * Helpers for the simpler feeds: they pick today's demo instruments for a letter, walk one quote's
 * price in paise with the xorshift generator, and render the quote as JSON.
 */
#include "SimMarket.h"

#include <algorithm>
#include <cmath>

#include "support/Clock.h"

std::vector<demo::TInstrument> DemoInstruments(char exch) {
  std::vector<demo::TInstrument> out;
  for (const demo::TInstrument& in : demo::BuildMasterSet(Now()).instruments)
    if (in.exch == exch) out.push_back(in);
  return out;
}

void TSimQuote::Start(double rupees, int32_t step) {
  tick = step;
  // Rounds to the nearest step: 123.47 rupees at step 5 gives 12347 / 5 = 2469.4, rounded to 2469,
  // × 5 = 12345.
  close = static_cast<int32_t>(std::lround(rupees * 100 / step)) * step;
  open = high = low = last = close;
}

void TSimQuote::Trade(TSimRandom& rnd) {
  // Moves at most three ticks a trade and never falls below one tick.
  last = std::max(tick, last + rnd.Between(-3, 3) * tick);
  last_qty = rnd.Between(1, 50);
  volume += last_qty;
  ++trades;
  value_paise += static_cast<int64_t>(last) * last_qty;
  if (last > high) high = last;
  if (last < low) low = last;
  traded = true;
}

nlohmann::json QuoteJson(const demo::TInstrument& in, const TSimQuote& q) {
  return {{"token", in.token}, {"scrip", in.scrip_no}, {"symbol", in.symbol}, {"ltp", q.last},
          {"ltq", q.last_qty}, {"volume", q.volume}, {"trades", q.trades}, {"close", q.close}};
}
