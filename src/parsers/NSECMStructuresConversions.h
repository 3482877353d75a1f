#pragma once
// From the cash broadcast's wire records to the converted records the tick
// builder takes, and the fixed scrip numbers of the NSE indices.
#include <cstdint>
#include <string>

#include "parsers/NSECMStructures.h"
#include "support/DateTime.h"
#include "ticks/NSEMarketPicture.h"

struct TNSEIndexScrip {
  const char* name;
  int32_t scrip_no;
  int32_t field_token;  // the token of the index's field updates; 0 for none
};
// The index name table, in the order names are compared.
const TNSEIndexScrip* NSEIndexScrips(size_t& count);
// The entry of a name (compared upper-cased and trimmed); null when unknown.
const TNSEIndexScrip* FindNSEIndex(const std::string& name);

// The exchange's seconds since 1980-01-01 as a date-time.
TDateTime NSETimeToDateTime(int32_t seconds);
// A double from the wire rounded to an int32, saturating (NaN gives 0).
int32_t RoundToInt32(double v);
// round(average price x volume / 100 x 10000) in 64 bits, saturating.
int64_t NSETradedValue(int32_t average_paise, uint32_t volume);

void ConvertMarketPicture(const TNSEMBPRecordWire& in, char exchange, TDateTime message_time, TNSEMarketPicture& out);
void ConvertIndex(const TNSEIndexWire& in, int32_t scrip_no, TDateTime receive_time, TNSEIndexRecord& out);
