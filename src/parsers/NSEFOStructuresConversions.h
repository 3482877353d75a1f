#pragma once
// From the F&O and currency broadcasts' market-by-price records to the
// converted records their tick builders take.
#include <cstdint>

#include "parsers/NSEFOStructuresMay07.h"
#include "support/DateTime.h"
#include "ticks/IMLStructuresUsable.h"
#include "ticks/NSECFOrderCounts.h"
#include "ticks/NSEMarketPicture.h"

// Currency prices are integers in ten-millionths of a rupee.
constexpr double kNSECurrencyPriceUnit = 10000000.0;

// F&O: prices in paise, exchange letter "F", the full 32-bit token.
void ConvertFOMarketPicture(const TNSEFOMBPRecordWire& in, TDateTime message_time, TNSEMarketPicture& out);

// round(average / 10^7 x 1000 x volume x 10000) in 64 bits, saturating: a
// lot of 1000 units, rupees x 10000.
int64_t NSECurrencyTradedValue(int32_t average, uint32_t volume);

// Currency: the usable market picture and the order counts beside it.
void ConvertCurrencyMarketPicture(const TNSEFOMBPRecordWire& in, TDateTime message_time, TIMLUsableMarketPicture& out,
                                  TNSECFOrderCounts& counts);
