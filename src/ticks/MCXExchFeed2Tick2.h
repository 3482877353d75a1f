#pragma once
// The MCX tick builder: usable market pictures and open interest of the
// MCX parser become Tick2 records of exchange "M", quantities multiplied by
// the contract's quantity factor, in batches named "scast.ticks.mcx.%d"
// (the first is 1). A timer hands on what waits every second.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <unordered_map>

#include "store/MCXMaster2.h"
#include "support/Component.h"
#include "support/Timer.h"
#include "ticks/IMLStructuresUsable.h"
#include "ticks/PictureWriter.h"
#include "ticks/TickBatchOutput.h"

class TFormMCXExchFeed2Tick2 : public Component {
 public:
  static constexpr int kFlushIntervalMs = 1000;

  explicit TFormMCXExchFeed2Tick2(boost::asio::io_context& io);
  ~TFormMCXExchFeed2Tick2() override;

  // Opens "MCXMASTERV4", sets the batch limits and starts the flush timer.
  // A missing master leaves every token missing (one log line); the start
  // goes on.
  void Start();

  void OnMarketPictureTick(const TIMLUsableMarketPicture& p);
  void OnOpenInterestTick(int32_t token, int32_t open_interest, TDateTime time);

  // The master's record of a token (the empty record when absent).
  const TMCXMasterRecord& Contract(int32_t token);

  TTickBatchOutput& Output() { return out_; }
  TMCXMaster2Table& Master() { return master_; }
  bool FlushTimerOn() const { return timer_.Enabled(); }

  TPictureSwitches switches;  // "Send PClose Record ?" has no effect: MCX makes no "C"

  int64_t MissingTokens() const { return missing_; }
  // Quantities that did not fit their field once multiplied by the factor.
  int64_t SaturatedQuantities() const { return saturated_; }

 private:
  TTickBatchOutput out_{"scast.ticks.mcx.%d", 4800, 500};
  TMCXMaster2Table master_;
  TTimer timer_;
  bool started_ = false;
  int64_t missing_ = 0;
  int64_t saturated_ = 0;
  std::unordered_map<int32_t, TMCXMasterRecord> contracts_;
};
