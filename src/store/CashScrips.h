#pragma once
// The cash scrip master "Cash": NSE cash and BSE scrips, looked up by the
// exchange token (NSE) or by exchange and symbol (BSE, whose scrip code is
// the symbol). Only read; its index is rebuilt at every start.
#include <cstdint>
#include <string>
#include <vector>

#include "store/MasterTable.h"

struct TCashScrip {
  int32_t ScripNo = 0;
  std::string Exch;       // up to 3
  std::string Series;     // up to 2
  std::string Symbol;     // up to 10, plain
  std::string ShortName;  // up to 12, plain
  int32_t CompanyNo = 0;
  int32_t Token = 0;      // in its normal byte order
  bool FlagFO = false;
  bool Active = false;
};

class TCashScripsTable : public TMasterTable {
 public:
  TCashScripsTable();
  static const std::vector<TFieldDef>& FieldDefs();
  static const std::vector<TTagDef>& TagDefs();

  // 0 or -1; selects "SCRIPNO".
  int Open(const std::string& name = "Cash");
  void SelectTokenTag();

  // Found: the record; not found: a cleared record carrying the token.
  bool FindByToken(int32_t token, TCashScrip& scrip);
  // The scrip number (0 when absent) and token of the exchange's symbol.
  // The exchange is used as given; the symbol is upper-cased.
  int32_t FindBySymbol(const std::string& exch, const std::string& symbol, int32_t& token);

 private:
  TCashScrip Current();
  TCbField* scrip_no_ = nullptr;
  TCbField* exch_ = nullptr;
  TCbField* series_ = nullptr;
  TCbField* symbol_ = nullptr;
  TCbField* short_name_ = nullptr;
  TCbField* company_no_ = nullptr;
  TCbField* inst_id_ = nullptr;
  TCbField* flag_fo_ = nullptr;
  TCbField* flag_active_ = nullptr;
};

// The owning builder's start: the index deleted and built anew from the
// table, the token tag selected, the "%s %d" line logged. False when the
// table stays closed (every token is then missing).
bool OpenCashMaster(TCashScripsTable& table, TFrameMemo* log);
