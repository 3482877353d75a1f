/*
 * Declares the console surface shared by the derivatives tick builders and records missing tokens.
 * DeclareTickSurface adds the totals switch and the counters after whatever a subclass declared
 * first. NoteMissing is how each subclass reports a token it cannot map.
 */
#include "ticks/DerivativesTickBuilder.h"

#include <fmt/printf.h>

#include <utility>

TDerivativesTickBuilder::TDerivativesTickBuilder(std::string name, std::string title)
    : Component(std::move(name), std::move(title)) {}

void TDerivativesTickBuilder::DeclareTickSurface() {
  AddSwitch("Send TotalBuy/Sell Qty ?", send_totals);
  AddCounter("Pictures", pictures_, CounterKind::Total);
  AddCounter("OpenInterest", open_interests_, CounterKind::Total);
  AddCounter("MissingTokens", missing_, CounterKind::Total);
  // These counters read the batch output live each time, so no copy of its totals is kept here.
  AddCounter("Ticks", [this] { return static_cast<double>(output_.TicksWritten()); }, CounterKind::Total);
  AddCounter("BatchNo", [this] { return static_cast<double>(output_.BatchNumber()); }, Metric::Level("batch_number"));
  Log();
}

void TDerivativesTickBuilder::NoteMissing(int32_t token, const std::string& detail) {
  ++missing_;
  // `detail` is appended as given, so callers start it with a space, as " OI %d" does.
  Log().AddStamped(fmt::sprintf("token %d is missing", token) + detail);
}
