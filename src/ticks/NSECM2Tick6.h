#pragma once
// The receivers of the NSE parsers' field-level outputs (one value per field
// change, and market status changes). They accept every call and keep
// nothing: these outputs change no tick, log or file.
#include <cstdint>
#include <string>
#include <string_view>

#include "support/Component.h"
#include "support/DateTime.h"
#include "support/Slot.h"

// (exchange letter, token, field code, value x 10000, date-time, source letter, record)
using TFieldUpdateSlot = Slot<void(char, int32_t, std::string_view, int64_t, TDateTime, char, const void*)>;
// (exchange letter, status name, record, date-time, value x 10000)
using TMarketStatusSlot = Slot<void(char, const std::string&, const void*, TDateTime, int64_t)>;

class TFormNSECM2Tick6 : public Component {
 public:
  TFormNSECM2Tick6();
  void FieldUpdate(char exchange, int32_t token, std::string_view code, int64_t value, TDateTime time, char source,
                   const void* record);
  void MarketStatus(char exchange, const std::string& status, const void* record, TDateTime time, int64_t value);
};
