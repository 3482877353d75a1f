/*
 * Converts F&O and currency market-by-price records into the records their tick builders take. F&O
 * goes straight to the shared converter with letter 'F'. Currency passes its own price converter,
 * a traded value computed exactly in 128 bits, and a callback that fills the order counts.
 */
#include "parsers/NSEFOStructuresConversions.h"

#include <limits>

#include "parsers/NSECMStructuresConversions.h"

namespace {

// The division is done in double and only then narrowed to float, e.g. 12345000 gives 1.2345.
float CurrencyRupees(int32_t v) { return static_cast<float>(v / kNSECurrencyPriceUnit); }

}  // namespace

void ConvertFOMarketPicture(const TNSEFOMBPRecordWire& in, TDateTime message_time, TNSEMarketPicture& out) {
  ConvertMBPRecord(in, 'F', message_time, out);
}

int64_t NSECurrencyTradedValue(int32_t average, uint32_t volume) {
  // average / 10^7 x 1000 x volume x 10000 is average x volume exactly.
  const __int128 v = static_cast<__int128>(average) * volume;
  // Out-of-range products stick at the int64 limit instead of wrapping.
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

void ConvertCurrencyMarketPicture(const TNSEFOMBPRecordWire& in, TDateTime message_time, TIMLUsableMarketPicture& out,
                                  TNSECFOrderCounts& counts) {
  ConvertMBPToUsable(in, 'F', message_time, CurrencyRupees, NSECurrencyTradedValue(in.AveragePrice, in.Volume), out,
                     [&counts](int n, uint16_t bid, uint16_t offer) {
                       counts.Bid[n] = bid;
                       counts.Offer[n] = offer;
                     });
}
