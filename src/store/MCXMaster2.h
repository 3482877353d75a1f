#pragma once
// The MCX master "MCXMASTERV4": MCX contracts by exchange token, with the
// server's scrip number and the contract's quantity factor. Only read.
#include <cstdint>
#include <string>
#include <vector>

#include "store/MasterTable.h"

struct TMCXMasterRecord {
  int32_t Token = 0;
  std::string Symbol;   // the first 10 characters of Symbol
  TDateTime Expiry = 1;
  int32_t ScripNo = 0;
  std::string Asset;    // up to 10
  int32_t SymbolToken = 0;
  int32_t QtyFactor = 0;
};

class TMCXMaster2Table : public TMasterTable {
 public:
  TMCXMaster2Table();
  static const std::vector<TFieldDef>& FieldDefs();
  static const std::vector<TTagDef>& TagDefs();

  // 0 or -1; selects "TAGTokenNo".
  int OpenMaster();
  // Seeks the token on the selected tag; absent: the empty record.
  TMCXMasterRecord FindToken(int32_t token);

 private:
  TCbField* token_ = nullptr;
  TCbField* symbol_ = nullptr;
  TCbField* expiry_ = nullptr;
  TCbField* scrip_no_ = nullptr;
  TCbField* asset_ = nullptr;
  TCbField* symbol_token_ = nullptr;
  TCbField* qty_factor_ = nullptr;
};

// The MCX builder's start: opened shared in the masters directory, the
// token tag selected and the first record made current; the "%s %d" line
// logged. False when the table stays closed (every token is then missing).
bool OpenMCXMaster(TMCXMaster2Table& table, TFrameMemo* log);
