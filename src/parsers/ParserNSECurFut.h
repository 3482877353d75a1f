#pragma once
// The NSE currency-futures broadcast: market type 6, the 38-byte message
// header, prices in ten-millionths of a rupee. Market pictures go on as
// usable market pictures with their order counts; every open-interest value
// (7130, ticker, market watch) as one call. One parsing pass per block: a
// packet split across two blocks is lost.
#include <cstdint>

#include "parsers/NSEDerivativesParser.h"
#include "ticks/IMLStructuresUsable.h"
#include "ticks/NSECFOrderCounts.h"

class TFormParserNSECurFut : public TNSEDerivativesParser {
 public:
  static constexpr int kMarketType = 6;

  TFormParserNSECurFut();

  Slot<void(const TIMLUsableMarketPicture&, const TNSECFOrderCounts&)> OnMarketPicture;

 protected:
  void MarketPicture(const TNSEFOMBPRecordWire& record, TDateTime message_time) override;
  void TickerOpenInterest(int32_t token, int32_t oi, int32_t high, int32_t low, TDateTime time) override;
};
