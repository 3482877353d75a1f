#pragma once
// Tick files (.t2): the plain sequence of 24-byte records, no header, no
// trailer; a trailing partial record is not a record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ticks/RealTimeStructures.h"

// The whole file into bytes; false (with the reason) when it cannot be read.
// A missing file is an empty one when missing_is_empty is set.
bool ReadTickFile(const std::string& path, std::string& bytes, std::string* error = nullptr,
                  bool missing_is_empty = true);
// The records of a tick file's bytes, in file order.
std::vector<Tick2> TickRecords(const std::string& bytes);
// Appends the records at the end of the file, creating it.
bool AppendTickFile(const std::string& path, const std::vector<Tick2>& ticks, std::string* error = nullptr);

// The trade record of T13 files: scrip number, time, price, quantity, trade
// letter; 17 bytes, little-endian, no padding.
struct TTick13Record {
  static constexpr size_t kSize = 17;
  uint8_t bytes[kSize];

  int32_t ScripNo() const { return Get32(0); }
  int32_t Time() const { return Get32(4); }
  float Price() const;
  int32_t Quantity() const { return Get32(12); }
  char Letter() const { return static_cast<char>(bytes[16]); }

 private:
  int32_t Get32(size_t at) const {
    return static_cast<int32_t>(uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
                                uint32_t(bytes[at + 3]) << 24);
  }
};
static_assert(sizeof(TTick13Record) == TTick13Record::kSize);

// A 'T' tick as a T13 record: the scrip number, the time, the price, the
// day's volume at 19 and the trade letter.
TTick13Record TickToT13(const Tick2& t);
