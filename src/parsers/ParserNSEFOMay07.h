#pragma once
// The NSE futures-and-options broadcast: market type 2, the 214-byte market
// by price into converted market pictures of exchange "F", open interest
// alone or with the day's range. No end-of-block signal.
#include <cstdint>
#include <string>
#include <vector>

#include "parsers/NSEDerivativesParser.h"
#include "ticks/NSEMarketPicture.h"

class TFormParserNSEFO : public TNSEDerivativesParser {
 public:
  static constexpr int kMarketType = 2;

  TFormParserNSEFO();

  Slot<void(const TNSEMarketPicture&)> OnMarketPicture;
  // (token, open interest, day-high, day-low, date-time).
  Slot<void(int32_t, int32_t, int32_t, int32_t, TDateTime)> OnOpenInterestRange;

 protected:
  void MarketPicture(const TNSEFOMBPRecordWire& record, TDateTime message_time) override;
  void TickerOpenInterest(int32_t token, int32_t oi, int32_t high, int32_t low, TDateTime time) override;
};
