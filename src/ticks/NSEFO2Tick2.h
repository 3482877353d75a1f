#pragma once
// NSE derivatives tick builders. The F&O builder owns the futures and
// options masters and turns the F&O parser's market pictures and open
// interest into "F" ticks; it also tells the tick rebuild the market lot of
// an "F" scrip. Batches are "scast.ticks.nfo.%d".
#include <cstdint>
#include <memory>
#include <string>

#include "store/FOMasters.h"
#include "store/FutScrips.h"
#include "store/OptScrips.h"
#include "ticks/DerivativesTickBuilder.h"
#include "ticks/NSEMarketPicture.h"
#include "ticks/ScripIdentity.h"
#include "ticks/TickBatchOutput.h"

// The "I" record of an open-interest value, with the day's range or zeros.
Tick2 OpenInterestTick(char exchange, int32_t scrip, TDateTime time, int32_t oi, int32_t high, int32_t low);

class TFormNseFO2Tick2 : public TDerivativesTickBuilder {
 public:
  TFormNseFO2Tick2();
  ~TFormNseFO2Tick2() override;

  // Runs once: opens both masters (no log line).
  void Start();
  TFutScripsTable& FutTable() { return *fut_; }
  TOptScripsTable& OptTable() { return *opt_; }

  int32_t ScripForToken(int32_t token) { return lookup_.ScripForToken(token); }
  int32_t MarketLotForScrip(int32_t scrip_no) { return lookup_.MarketLot(scrip_no); }

  void OnMarketPicture(const TNSEMarketPicture& picture);
  void OnOpenInterest(int32_t token, int32_t oi, TDateTime time);
  void OnOpenInterestRange(int32_t token, int32_t oi, int32_t high, int32_t low, TDateTime time);

 private:
  std::unique_ptr<TFutScripsTable> fut_;
  std::unique_ptr<TOptScripsTable> opt_;
  TFOScripLookup lookup_{TNseSegment::kFO};
};
