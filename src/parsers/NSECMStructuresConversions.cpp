/*
 * Converts NSE wire units into the builder's units. Exchange seconds become date-times, paise
 * become rupees, doubles become saturated int32 values, and average price times volume becomes a
 * 64-bit traded value. The index conversion builds on these helpers.
 */
#include "parsers/NSECMStructuresConversions.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "parsers/NSEPacketFraming.h"

// The base date plus fractional days. Example: 86400 seconds adds exactly one day, and 43200 adds
// half a day.
TDateTime NSETimeToDateTime(int32_t seconds) { return TNSEPacketParser::kBaseDate + seconds / 86400.0; }

int32_t RoundToInt32(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(r);
}

int64_t NSETradedValue(int32_t average_paise, int64_t volume) {
  // paise x volume / 100 x 10000 is paise x volume x 100: exact in 128 bits.
  const __int128 v = static_cast<__int128>(average_paise) * volume * 100;
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

void ConvertMarketPicture(const TNSEMBPRecordWire& in, char exchange, TDateTime message_time, TNSEMarketPicture& out) {
  ConvertMBPRecord(in, exchange, message_time, out);
}

void ConvertIndex(const TNSEIndexWire& in, int32_t scrip_no, TDateTime receive_time, TNSEIndexRecord& out) {
  // The record is zeroed first, so every field not set here is zero. Only close, open, high, low
  // and value are carried over, each converted to rupees.
  std::memset(&out, 0, sizeof out);
  out.Letter = 'N';
  out.ScripNo = scrip_no;
  out.DateTime = receive_time;
  out.Close = PaiseToRupees(in.Close);
  out.Open = PaiseToRupees(in.Open);
  out.High = PaiseToRupees(in.High);
  out.Low = PaiseToRupees(in.Low);
  out.Value = PaiseToRupees(in.Value);
}
