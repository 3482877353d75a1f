#pragma once
// NCDEX tick builder: market pictures and open interest from the NCDEX
// parser become "X" ticks, the exchange token mapped to the scrip number
// through the NCDEX token list, batched as "scast.ticks.nfo.%d".
#include <array>
#include <cstdint>
#include <string>

#include "store/ExchTokenList.h"
#include "ticks/DerivativesTickBuilder.h"
#include "support/DateTime.h"
#include "ticks/IMLStructuresUsable.h"

// The number of orders of bid levels 1-5, then offer levels 1-5.
using TNCXOrderCounts = std::array<int32_t, 10>;

class TFormNCX2Tick2 : public TDerivativesTickBuilder {
 public:
  TFormNCX2Tick2();

  // Runs once: loads the token list from the token file (a missing file
  // leaves the list empty, with one log line).
  void Start();
  void Start(const std::string& token_file);

  void OnMarketPictureTick(const TIMLUsableMarketPicture& picture, const TNCXOrderCounts& orders);
  void OnOpenInterestTick(int32_t token, int32_t open_interest, TDateTime time);
  const TScripExchTokens& Tokens() const { return tokens_; }

 private:
  // The scrip number of a token; 0 (with the log line) when it is missing.
  int32_t ScripOf(int32_t token, const std::string& what);

  TScripExchTokens tokens_;
};
