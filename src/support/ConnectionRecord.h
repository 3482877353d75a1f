#pragma once
// What the client server and the feed links keep about one TCP connection,
// and the statistics line written for it.
#include <cstdint>
#include <string>

#include "support/DateTime.h"

struct TConnectionRecord {
  int32_t session = 0;
  int16_t slot = 0;
  char kind = 'S';          // 'S' server side, 'C' client side
  std::string address;      // up to 64 characters
  std::string remote_ip;    // up to 15 characters
  uint8_t connected = 0;
  TDateTime connect_time = 0;
  int32_t msgs_in = 0, msgs_out = 0, bytes_in = 0, bytes_out = 0;
  int32_t flush_count = 0, block_count = 0;
};

std::string StatsHeader();
std::string StatsLine(const TConnectionRecord& r);
// Slot and kind set; number, flags, counters zeroed; address emptied.
void InitConnectionRecord(TConnectionRecord& r, int16_t slot, char kind);
