#include "ticks/NSEFO2Tick6.h"

TFormNSEFO2Tick6::TFormNSEFO2Tick6() : Component("NSEFO2Tick6", "NSEFO 2 Tick6") {}

void TFormNSEFO2Tick6::FieldUpdate(char, int32_t, std::string_view, int64_t, TDateTime, char, const void*) {}

void TFormNSEFO2Tick6::MarketStatus(char, const std::string&, const void*, TDateTime, int64_t) {}
