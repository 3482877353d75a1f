#pragma once
// The field-level outputs the NSE-family parsers make from a market-by-price
// record (cash, F&O and currency layouts share the field names). Values are
// fixed point x 10000; how a wire price becomes one is the feed's scale.
#include <cstdint>
#include <string_view>

#include "parsers/NSECMStructuresConversions.h"
#include "ticks/RealTimeStructures.h"

// "B1", "M3" and the like.
struct TNSELevelCode {
  char text[2];
  TNSELevelCode(char letter, int level) : text{letter, static_cast<char>('0' + level)} {}
  std::string_view View() const { return {text, 2}; }
};

struct TNSEFieldScale {
  int64_t price = 100;        // a wire price times this is the value
  int64_t level_price = 100;  // ... for the depth levels' prices
  int32_t open_close_ceiling = 5000000;  // "PC"/"OP" only below it; 0: no bound
};

inline int64_t NSECountValue(int64_t n) { return n * 10000; }

// emit(token, code, value, source letter, record) for each field update.
template <typename Record, typename Emit>
void MarketByPriceFields(const Record& r, int levels, const TNSEFieldScale& scale, Emit&& emit) {
  const int32_t token = static_cast<int32_t>(r.Token);
  const auto price = [&](int64_t v) { return v * scale.price; };
  const auto below_ceiling = [&](int32_t v) { return scale.open_close_ceiling == 0 || v < scale.open_close_ceiling; };
  if (r.ClosePrice > 0 && below_ceiling(r.ClosePrice)) emit(token, "PC", price(r.ClosePrice), 'M', &r);
  if (r.OpenPrice > 0 && below_ceiling(r.OpenPrice)) emit(token, "OP", price(r.OpenPrice), 'M', &r);
  if (r.Volume > 0) {
    if (r.HighPrice > 0) emit(token, "HI", price(r.HighPrice), 'M', &r);
    if (r.LowPrice > 0) emit(token, "LO", price(r.LowPrice), 'M', &r);
    if (r.LastTradedPrice > 0) emit(token, "LR", price(r.LastTradedPrice), 'M', &r);
    if (r.AveragePrice > 0) emit(token, "AR", price(r.AveragePrice), 'M', &r);
    if (r.LastTradeTime > 0)
      emit(token, "TT", NSECountValue(DateTimeToTickTime(NSETimeToDateTime(r.LastTradeTime))), 'M', &r);
    emit(token, "TQ", NSECountValue(r.Volume), 'M', &r);
  }
  emit(token, "TB", NSECountValue(RoundToInt32(r.TotalBuyQty)), 'M', &r);
  emit(token, "TS", NSECountValue(RoundToInt32(r.TotalSellQty)), 'M', &r);
  for (int level = 1; level <= levels; ++level) {
    const TNSEDepthEntryWire& bid = r.Depth[level - 1];
    const TNSEDepthEntryWire& offer = r.Depth[4 + level];
    emit(token, TNSELevelCode('B', level).View(), int64_t{bid.Price} * scale.level_price, 'M', &r);
    emit(token, TNSELevelCode('M', level).View(), NSECountValue(bid.Quantity), 'M', &r);
    emit(token, TNSELevelCode('R', level).View(), NSECountValue(bid.Orders), 'M', &r);
    emit(token, TNSELevelCode('O', level).View(), int64_t{offer.Price} * scale.level_price, 'M', &r);
    emit(token, TNSELevelCode('N', level).View(), NSECountValue(offer.Quantity), 'M', &r);
    emit(token, TNSELevelCode('S', level).View(), NSECountValue(offer.Orders), 'M', &r);
  }
}
