#pragma once
// NSE cash tick builder: market pictures and index records from the cash
// parser become "N" ticks, batched as "scast.ticks.nse.%d".
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "store/CashScrips.h"
#include "support/Component.h"
#include "ticks/NSEMarketPicture.h"
#include "ticks/TickBatchOutput.h"

class TFormNseCM2Tick2 : public Component {
 public:
  // 08:58:00 in seconds of the day: index records up to it carry only a close.
  static constexpr int32_t kIndexCut = 32280;

  TFormNseCM2Tick2();
  ~TFormNseCM2Tick2() override;

  // Runs once. With true the builder opens the cash master itself and owns
  // it; with false it uses the table it was given.
  void Start(bool open_own_table);
  // The table shared with another builder; the builder does not close it.
  void UseCashTable(TCashScripsTable* table);
  TCashScripsTable& CashTable() { return *table_; }

  void OnMarketPicture(const TNSEMarketPicture& picture);
  void OnIndex(const TNSEIndexRecord& record);
  void OnSignal(const std::string& source, const std::string& signal) { output_.OnSignal(source, signal); }

  TTickBatchOutput& Output() { return output_; }
  bool five_levels = false;     // set by the core
  bool send_totals = false;     // "Send TotalBuy/Sell Qty ?"

  uint64_t Pictures() const { return pictures_; }
  uint64_t Indices() const { return indices_; }
  uint64_t MissingTokens() const { return missing_; }

 private:
  // The scrip number of a token, 0 when the master lacks it.
  int32_t ScripOf(int32_t token);

  TTickBatchOutput output_{"scast.ticks.nse.%d"};
  std::unique_ptr<TCashScripsTable> own_table_;
  TCashScripsTable* table_ = nullptr;
  bool owns_table_ = false;
  bool not_started_ = true;
  // Masters do not change during a run: tokens found once are kept.
  std::unordered_map<int32_t, int32_t> scrips_;
  uint64_t pictures_ = 0;
  uint64_t indices_ = 0;
  uint64_t missing_ = 0;
};
