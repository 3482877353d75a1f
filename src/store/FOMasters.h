#pragma once
// The futures and options masters as the NSE derivatives builders use them
// together: opened as a pair at start, a token or scrip number looked up in
// the futures first, then in the options.
#include <cstdint>
#include <string>

#include "store/FutScrips.h"
#include "store/OptScrips.h"

// Each table: index deleted and built anew, token tag selected, the
// "%s %d" line logged. A table that cannot be opened stays closed.
void OpenFOMasters(TFutScripsTable& fut, TOptScripsTable& opt, TFrameMemo* log);
// NSE's futures-and-options and currency token spaces are independent: one
// number can be a token of each. Both segments share these masters and are
// told apart by series.
enum class TNseSegment { kFO, kCurrency };
// FUTCUR, OPTCUR and the interest-rate series of the currency segment.
bool IsCurrencySeries(const std::string& series);
// The scrip number of a token among the rows of its segment; 0 when unknown.
int32_t FOScripForToken(TFutScripsTable& fut, TOptScripsTable& opt, int32_t token, TNseSegment segment);
// The market lot of a scrip number; 1 when neither table holds it.
int32_t FOMarketLot(TFutScripsTable& fut, TOptScripsTable& opt, int32_t scrip_no);
