#pragma once
// The producer's side of the masters: whole master files written in their
// stored forms (inverted texts, reversed tokens, expiry day numbers). The
// server itself never writes a master; the demo set and tests do.
#include <functional>
#include <string>
#include <vector>

#include "store/CashScrips.h"
#include "store/FutScrips.h"
#include "store/MCXMaster2.h"
#include "store/OptScrips.h"

// Replaces directory + name + ".dbf" and ".cdx" (directory in the system's
// notation) with a table of the fields whose records fill() appends, and
// its index of the tags. False with the reason.
bool WriteMasterTable(const std::string& directory, const std::string& name, const std::vector<TFieldDef>& fields,
                      const std::vector<TTagDef>& tags, const std::function<void(TCbTable&)>& fill,
                      std::string* error);

// One record appended in stored form. A cash record's token 0 is stored as
// 0 (the form of BSE records, whose code is the symbol).
void AppendCashScrip(TCbTable& t, const TCashScrip& s);
void AppendFutScrip(TCbTable& t, const TFutScrip& s);
void AppendOptScrip(TCbTable& t, const TOptScrip& s);
void AppendMCXContract(TCbTable& t, const TMCXMasterRecord& r);
