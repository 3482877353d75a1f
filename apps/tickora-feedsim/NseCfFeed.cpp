// The NSE currency-futures broadcast of the demo currency pairs: market type
// 6, 38-byte message headers, prices in ten-millionths of a rupee (a tick of
// a quarter paisa).
#include "NseCfFeed.h"

#include "NseDerivativesSim.h"

void AddNseCfCommand(CLI::App& app, int& exit_code) {
  static const NseDerivativesFeedKind kind{
      "nse-cf", "send a synthetic NSE currency-futures broadcast of the demo currency pairs", 'U', 6, 38, 1e7, 25000};
  AddNseDerivativesCommand(app, kind, exit_code);
}
