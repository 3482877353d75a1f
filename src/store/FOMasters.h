#pragma once
// The futures and options masters as the NSE derivatives builders use them
// together: opened as a pair at start, a token or scrip number looked up in
// the futures first, then in the options.
#include <cstdint>

#include "store/FutScrips.h"
#include "store/OptScrips.h"

// Each table: index deleted and built anew, token tag selected, the
// "%s %d" line logged. A table that cannot be opened stays closed.
void OpenFOMasters(TFutScripsTable& fut, TOptScripsTable& opt, TFrameMemo* log);
// The scrip number of an NSE F&O or currency token; 0 when unknown.
int32_t FOScripForToken(TFutScripsTable& fut, TOptScripsTable& opt, int32_t token);
// The market lot of a scrip number; 1 when neither table holds it.
int32_t FOMarketLot(TFutScripsTable& fut, TOptScripsTable& opt, int32_t scrip_no);
