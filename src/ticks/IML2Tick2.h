#pragma once
// The BSE tick builder: market pictures, index summaries and the parser's
// ready ticks become Tick2 records of exchange "B" (index records "N"),
// handed to the core in batches named "scast.ticks.bse.%d".
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "store/CashScrips.h"
#include "support/Component.h"
#include "ticks/IMLStructuresUsable.h"
#include "ticks/PictureWriter.h"
#include "ticks/TickBatchOutput.h"

class TFormIML2Tick2 : public Component {
 public:
  TFormIML2Tick2();
  ~TFormIML2Tick2() override;

  // Once; later calls do nothing. With true the builder opens the cash
  // scrip master itself and owns it. A missing master leaves every scrip
  // code missing (one log line), it never stops the start.
  void Start(bool open_own_table);

  void OnMarketPictureTick(const TIMLUsableMarketPicture& p);
  void OnIndexTick(const TIMLUsableIndex& r);
  void OnTickRecord(const Tick2& t);

  // The BSE scrip code's scrip number in the cash table; 0 when absent.
  int32_t ScripFor(int32_t scrip_code);

  TTickBatchOutput& Output() { return out_; }
  // The cash table, shared with the NSE cash builder.
  TCashScripsTable& CashTable() { return *cash_; }

  bool five_levels = false;
  TPictureSwitches switches;

  int64_t MissingTokens() const { return missing_; }

 private:
  TTickBatchOutput out_{"scast.ticks.bse.%d"};
  std::unique_ptr<TCashScripsTable> cash_;
  bool owns_table_ = false;
  bool not_started_ = true;
  int64_t missing_ = 0;
  // The master only changes at the next start: each code is sought once.
  std::unordered_map<int32_t, int32_t> scrips_;
};
