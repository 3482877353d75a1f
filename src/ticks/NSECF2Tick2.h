#pragma once
// NSE currency-futures tick builder: the currency parser's usable market
// pictures (with their order counts) and open interest become "U" ticks,
// every one stamped with the message time. It looks tokens up among the
// currency rows of the F&O builder's futures and options masters and never
// opens one itself.
// Batches are "scast.ticks.nfo.%d".
#include <cstdint>
#include <string>

#include "ticks/DerivativesTickBuilder.h"
#include "ticks/IMLStructuresUsable.h"
#include "ticks/NSECFOrderCounts.h"
#include "ticks/NSEFO2Tick2.h"

class TFormNseCF2Tick2 : public TDerivativesTickBuilder {
 public:
  TFormNseCF2Tick2();

  // The F&O builder's masters; never closed here.
  void UseTables(TFutScripsTable* fut, TOptScripsTable* opt) { lookup_.Use(fut, opt); }
  // Runs once and does nothing else.
  void Start() { not_started_ = false; }

  int32_t ScripForToken(int32_t token) { return lookup_.ScripForToken(token); }

  void OnMarketPicture(const TIMLUsableMarketPicture& picture, const TNSECFOrderCounts& counts);
  void OnOpenInterest(int32_t token, int32_t oi, TDateTime time);

 private:
  TFOScripLookup lookup_{TNseSegment::kCurrency};
};
