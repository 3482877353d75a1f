#pragma once
// The tick rebuild: behind every tick the data log accepts. Records reach
// the data log through it (StoreBatch), so its own steps run between the
// log's: the day range's open before the record is stored, the trade side
// from its OHLC rows, the tick file and tables after. It appends the
// record to the day's tick file, keeps the day's trade and OHLC tables up to
// date, and turns day-range records into synthetic open, high and low trades
// when the day's open, high or low moves. An operator command replays the
// day's tick file through the data log.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "store/KeyDataCBNew.h"
#include "store/OHLTableCBv5.h"
#include "store/TradeTableCBv2.h"
#include "support/Component.h"
#include "support/FrameDumpFile.h"
#include "support/Slot.h"
#include "ticks/RealTimeStructures.h"

class TFormTick2Builder : public Component {
 public:
  static constexpr size_t kReplayChunk = 10000;

  // Creation: the day directory and the day's trade and OHLC tables in it.
  // A table that cannot be opened leaves its updates without effect; the
  // tick file is written all the same.
  explicit TFormTick2Builder(boost::asio::io_context& io);
  ~TFormTick2Builder() override;

  // Sets up the tick file writer; runs once (later calls do nothing).
  void Start();

  // The records into the data log, each through the log's steps with the
  // rebuild's between them; the number stored (new or changed keys).
  int32_t StoreBatch(TFormKeyDataCBNew& log, std::span<const uint8_t> records);
  bool StoreRecord(TFormKeyDataCBNew& log, Tick2& record);

  // The record joins the tick file's pending records (written at the
  // batch's end) and updates the tables.
  void AcceptTick(const Tick2& record);
  void DayRange(Tick2& record);
  // The end of a stored batch: the pending records go to the tick file in
  // one write (no sync), the trade index's changed pages in one write each.
  // A write that fails leaves the file cut back to whole records and the
  // records it lost counted ("T2 Gap") and logged when writing resumes.
  void BatchStored();
  // Only the tick file's part of AcceptTick.
  void AppendToTickFile(const Tick2& record);
  void FlushTickFile();

  // "Update Trades from T2 file": every record of the day's tick file goes
  // into the trade and OHLC tables (not the data log, nor the tick file),
  // yielding to the loop every 10000 records; done runs at the end.
  void UpdateFromTickFile(std::function<void()> done = {});
  bool Replaying() const { return replay_ != nullptr; }

  // The synthetic records waiting for the next broadcast: moved out and emptied.
  void TakeOpenHighLow(TickStream& out);
  const TickStream& OpenHighLow() const { return open_high_low_; }
  // Trades flagged O, H or L by the data log join the same stream.
  void AppendOpenHighLow(const Tick2& record);

  // The trade side's view of the OHLC row, for the data log.
  bool ReadSideRates(int32_t scrip, TSideRates& rates);

  // The NSE F&O builder's market lot of a scrip (unset or <= 0: 1).
  Slot<int32_t(int32_t)> MarketLotForScrip;

  TFrameDumpFile& TickFile() { return tick_file_; }
  TTradeTable& Trades() { return trades_; }
  TOHLCTable& Ohlc() { return ohlc_; }
  std::string DayDirectory() const { return day_directory_; }

  bool make_records = true;  // "Make Records for New High / New Low ?"

 private:
  struct Replay;
  int32_t LotFor(const Tick2& record);
  void Synthetic(Tick2& s, char flag, float price, int32_t time, uint32_t qty);
  void EmitSynthetic(const Tick2& s);
  void ReplayChunk();
  void TruncatePartialTail();
  void NoteTickFileGap(int64_t records);

  bool tables_only_ = false;  // AcceptTick leaves the tick file alone

  boost::asio::io_context& io_;
  TTradeTable trades_;
  TOHLCTable ohlc_;
  TFrameDumpFile tick_file_;
  TickStream tick_file_pending_;
  TickStream open_high_low_;
  std::string day_directory_;
  bool not_started_ = true;
  std::unique_ptr<Replay> replay_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  int64_t accepted_ = 0;
  int64_t synthetic_ = 0;
  bool torn_ = false;        // a failed write may have left part of a record
  int64_t gap_open_ = 0;     // records lost since the last good write
  int64_t gap_records_ = 0;  // records lost all day
};
