#pragma once
// The output every tick builder shares: records collect in a batch stream
// that is handed on, named with a running batch number, when it is big or
// old enough at a flagged write or at the end of a parser's block.
#include <cstdint>
#include <string>

#include "protocol/BufferedMS.h"
#include "support/Slot.h"
#include "ticks/RealTimeStructures.h"

class TTickBatchOutput {
 public:
  static constexpr int32_t kFirstBatchNumber = 10000;

  // name_format: "scast.ticks.nse.%d" and the like; limits in bytes and ms.
  explicit TTickBatchOutput(std::string name_format, int32_t size_limit = 2400, int32_t age_limit_ms = 300);

  // A record with a scrip number under 1 is refused and counted.
  void WriteTick(const Tick2& record, bool flush);
  void FlushTicks();
  // A parser's signal: the end of a block ("datapacket.over.", "etoken.over.") flushes.
  void OnSignal(const std::string& source, const std::string& signal);

  // (0, 'R', batch name, records, batch number, flag 0). The records belong
  // to the builder: the receiver reads them before it returns. Unset: the
  // batch is lost.
  Slot<void(int32_t, char, const std::string&, const Bytes&, int32_t, uint8_t)> OnTickBatch;

  int32_t BatchNumber() const { return batch_number_; }
  // The number of the last batch handed over; the next one is n + 1.
  void SetBatchNumber(int32_t n) { batch_number_ = n; }
  size_t Pending() const { return pending_; }
  int64_t TicksWritten() const { return ticks_written_; }
  // Records refused for a scrip number under 1.
  int64_t NoScrip() const { return no_scrip_; }
  const TBufferedMS& Buffer() const { return buffer_; }

 private:
  std::string name_format_;
  TBufferedMS buffer_;
  int32_t batch_number_ = kFirstBatchNumber;
  int64_t ticks_written_ = 0;
  int64_t no_scrip_ = 0;
  size_t pending_ = 0;
};
