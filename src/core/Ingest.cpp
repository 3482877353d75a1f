#include "core/Ingest.h"

#include <chrono>

void Ingest::Take(IngestSource source, std::span<const uint8_t> records) {
  const auto arrival = std::chrono::steady_clock::now();
  // A relayed frame carries the upstream's own open, high and low trades,
  // made from its day range: this server makes its own from what it stores.
  if (source == IngestSource::Relay) {
    relayed_.clear();
    const size_t count = TickCount(records.size());
    for (size_t i = 0; i < count; ++i) {
      const Tick2 t = TickAt(records.data(), records.size(), i);
      if (!TFormKeyDataCBNew::OpenHighLowTrade(t)) AppendTick(relayed_, t);
    }
    records = relayed_;
  }
  rebuild_.StoreBatch(log_, records);
  fan_out_.BatchStored(source, arrival);
}
