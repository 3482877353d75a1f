#pragma once
// The one way records enter the data log, whoever brings them: a feed's
// tick builder, a pushing client or an upstream relay. Each batch is stored
// (through the tick rebuild, which adds the tick file, trades and OHLC)
// and the fan-out is told, with the moment it arrived.
#include <cstdint>
#include <span>
#include <string>

#include "core/FanOutScheduler.h"
#include "store/KeyDataCBNew.h"
#include "store/Tick2Record.h"
#include "ticks/Tick2Builder.h"

class Ingest {
 public:
  Ingest(TFormKeyDataCBNew& log, TFormTick2Builder& rebuild, FanOutScheduler& fan_out)
      : log_(log), rebuild_(rebuild), fan_out_(fan_out) {}

  // Records as they came (whole Tick2 records; a torn tail is ignored by the log).
  void Take(IngestSource source, std::span<const uint8_t> records);

 private:
  TFormKeyDataCBNew& log_;
  TFormTick2Builder& rebuild_;
  FanOutScheduler& fan_out_;
  TickStream relayed_;  // scratch: a relayed frame without the upstream's open/high/low
};
