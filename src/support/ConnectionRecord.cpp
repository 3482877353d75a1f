#include "support/ConnectionRecord.h"

#include <fmt/printf.h>

std::string StatsHeader() {
  return "ConnectionID, Address, ConnectIP, Connected, StartTime, MsgsIn, MsgsOut, BytesIn, BytesOut, FlushCount, "
         "BlockCount";
}

std::string StatsLine(const TConnectionRecord& r) {
  return fmt::sprintf("%d, %d, %s, %s, %d, ", r.session, r.slot, r.address, r.remote_ip, r.connected) +
         FormatDateTime("hh:nn:ss, ", r.connect_time) +
         fmt::sprintf("%d, %d, %d, %d, ", r.msgs_in, r.msgs_out, r.bytes_in, r.bytes_out) +
         fmt::sprintf("%d, %d", r.flush_count, r.block_count);
}

void InitConnectionRecord(TConnectionRecord& r, int16_t slot, char kind) {
  r.slot = slot;
  r.kind = kind;
  r.session = 0;
  r.connected = 0;
  r.msgs_in = r.msgs_out = r.bytes_in = r.bytes_out = 0;
  r.flush_count = r.block_count = 0;
  r.address.clear();
}
