// The NSE F&O broadcast of the demo futures and options: market type 2,
// 40-byte message headers, prices in paise.
#include "NseFoFeed.h"

#include "NseDerivativesSim.h"

void AddNseFoCommand(CLI::App& app, int& exit_code) {
  static const NseDerivativesFeedKind kind{
      "nse-fo", "send a synthetic NSE F&O broadcast of the demo futures and options", 'F', 2, 40, 100.0, 5};
  AddNseDerivativesCommand(app, kind, exit_code);
}
