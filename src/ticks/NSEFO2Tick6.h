#pragma once
// The receiver of the NSE F&O and currency parsers' field-level outputs;
// like its cash sibling it accepts every call and keeps nothing.
#include "ticks/NSECM2Tick6.h"

class TFormNSEFO2Tick6 : public Component {
 public:
  TFormNSEFO2Tick6();
  void FieldUpdate(char exchange, int32_t token, std::string_view code, int64_t value, TDateTime time, char source,
                   const void* record);
  void MarketStatus(char exchange, const std::string& status, const void* record, TDateTime time, int64_t value);
};
