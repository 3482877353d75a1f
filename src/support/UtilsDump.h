#pragma once
// Splits a dump file written with record headers back into its blocks.
#include <cstdint>
#include <string>
#include <vector>

#include "support/DateTime.h"
#include "support/Slot.h"

class TDumpDecoder {
 public:
  static constexpr uint16_t kMaxBlock = 8192;

  explicit TDumpDecoder(size_t capacity);

  // Returns the bytes left unread (a block still waiting for its tail).
  size_t Decode(const void* data, size_t length);

  std::string source_name = "Src";
  int32_t source_number = 1;
  // (source name, source number, block time, block, block length)
  Slot<void(const std::string&, int32_t, TDateTime, const uint8_t*, int32_t)> OnBlock;

  uint32_t BytesFed() const { return bytes_fed_; }
  uint32_t Arrivals() const { return arrivals_; }
  uint32_t SkippedBytes() const { return skipped_; }
  TDateTime LastTime() const { return last_time_; }

 private:
  size_t Unread() const { return buf_.size() - rd_; }
  void Compact();

  std::vector<uint8_t> buf_;
  size_t rd_ = 0;
  uint32_t bytes_fed_ = 0;
  uint32_t arrivals_ = 0;
  TDateTime last_time_ = 0;
  uint32_t skipped_ = 0;
};
