#pragma once
// What the NSE F&O, NSE currency and NCDEX tick builders have in common:
// one "scast.ticks.nfo.%d" batch stream, the totals switch and the same
// counters, so the console reads the same for all three.
#include <cstdint>
#include <string>

#include "support/Component.h"
#include "ticks/TickBatchOutput.h"

class TDerivativesTickBuilder : public Component {
 public:
  void OnSignal(const std::string& source, const std::string& signal) { output_.OnSignal(source, signal); }

  TTickBatchOutput& Output() { return output_; }
  bool five_levels = false;  // set by the core
  bool send_totals = false;  // "Send TotalBuy/Sell Qty ?"

  uint64_t Pictures() const { return pictures_; }
  uint64_t OpenInterests() const { return open_interests_; }
  uint64_t MissingTokens() const { return missing_; }

 protected:
  TDerivativesTickBuilder(std::string name, std::string title);

  // Called after any counter a builder shows first, so the order stays.
  void DeclareTickSurface();
  // `detail` follows the token in the log line.
  void NoteMissing(int32_t token, const std::string& detail);

  TTickBatchOutput output_{"scast.ticks.nfo.%d"};
  bool not_started_ = true;
  uint64_t pictures_ = 0;
  uint64_t open_interests_ = 0;
  uint64_t missing_ = 0;
};
