#pragma once
// The options master "OPTION": NSE options, looked up by exchange token or
// scrip number. Only read; its index is rebuilt at every start.
#include <cstdint>
#include <string>
#include <vector>

#include "store/FOScripTable.h"

struct TOptScrip {
  int32_t ScripNo = 0;
  std::string Exch;     // up to 3
  std::string Series;   // up to 6
  std::string Symbol;   // up to 10, plain
  std::string OptType;  // up to 2
  float StrikePrice = 0;  // rupees
  TDateTime Expiry = 0;
  int32_t MarketLot = 0;
  int32_t Step = 0;
  int32_t BaseScrip = 0;
  int32_t Token = 0;
  bool Active = false;
};

class TOptScripsTable : public TFOScripTable<TOptScrip> {
 public:
  TOptScripsTable();
  static const std::vector<TFieldDef>& FieldDefs();
  static const std::vector<TTagDef>& TagDefs();

  // 0 or -1; selects no tag.
  int Open();

 private:
  TOptScrip Current() override;
  TCbField* scrip_no_ = nullptr;
  TCbField* exch_ = nullptr;
  TCbField* series_ = nullptr;
  TCbField* symbol_ = nullptr;
  TCbField* opt_type_ = nullptr;
  TCbField* strike_ = nullptr;
  TCbField* expiry_ = nullptr;
  TCbField* lot_ = nullptr;
  TCbField* step_ = nullptr;
  TCbField* base_ = nullptr;
  TCbField* active_ = nullptr;
};
