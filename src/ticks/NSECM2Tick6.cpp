#include "ticks/NSECM2Tick6.h"

TFormNSECM2Tick6::TFormNSECM2Tick6() : Component("NSECM2Tick6", "NSECM 2 Tick6") {}

void TFormNSECM2Tick6::FieldUpdate(char, int32_t, std::string_view, int64_t, TDateTime, char, const void*) {}

void TFormNSECM2Tick6::MarketStatus(char, const std::string&, const void*, TDateTime, int64_t) {}
