#pragma once
// The futures master "FUTURE": NSE futures (and NSE currency futures),
// looked up by exchange token or scrip number. Only read; its index is
// rebuilt at every start.
#include <cstdint>
#include <string>
#include <vector>

#include "store/FOScripTable.h"

struct TFutScrip {
  int32_t ScripNo = 0;
  std::string Exch;    // up to 3
  std::string Series;  // up to 6
  std::string Symbol;  // up to 10, plain
  TDateTime Expiry = 0;
  int32_t MarketLot = 0;
  int32_t BaseScrip = 0;
  int32_t ContId = 0;
  int32_t Token = 0;
  bool Active = false;
};

class TFutScripsTable : public TFOScripTable<TFutScrip> {
 public:
  TFutScripsTable();
  static const std::vector<TFieldDef>& FieldDefs();
  static const std::vector<TTagDef>& TagDefs();

  // 0 or -1; selects no tag.
  int Open();

 private:
  TFutScrip Current() override;
  TCbField* scrip_no_ = nullptr;
  TCbField* exch_ = nullptr;
  TCbField* series_ = nullptr;
  TCbField* symbol_ = nullptr;
  TCbField* expiry_ = nullptr;
  TCbField* lot_ = nullptr;
  TCbField* base_ = nullptr;
  TCbField* cont_id_ = nullptr;
  TCbField* active_ = nullptr;
};
