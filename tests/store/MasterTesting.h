#pragma once
// Opening every scrip master and token list below the data root as the
// server does, and catching the operator messages table opens raise.
#include <string>
#include <vector>

#include "xbase/CBDatabase.h"
#include "store/CashScrips.h"
#include "store/ExchTokenList.h"
#include "store/FOMasters.h"
#include "store/MCXMaster2.h"
#include "support/FrameMemo.h"

struct OpenedMasters {
  TFrameMemo log;
  TCashScripsTable cash;
  TFutScripsTable fut;
  TOptScripsTable opt;
  TMCXMaster2Table mcx;
  TScripExchTokens ncdex;
  int32_t ncdex_records = 0;

  // True when the four tables opened; the token count is in ncdex_records.
  bool Open() {
    bool ok = OpenCashMaster(cash, &log);
    OpenFOMasters(fut, opt, &log);
    ok = OpenMCXMaster(mcx, &log) && ok;
    ncdex_records = LoadTokenFile(kNcdexTokenFile, ncdex, &log);
    return ok && fut.IsOpen() && opt.IsOpen();
  }
};

class OperatorMessages {
 public:
  OperatorMessages() {
    OperatorMessageSlot().Set([this](const std::string& m) { lines.push_back(m); });
  }
  ~OperatorMessages() { OperatorMessageSlot().Clear(); }
  std::vector<std::string> lines;
};
