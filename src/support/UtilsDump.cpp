#include "support/UtilsDump.h"

#include <cstring>

#include "support/FrameDumpFile.h"

TDumpDecoder::TDumpDecoder(size_t capacity) { buf_.reserve(capacity); }

size_t TDumpDecoder::Decode(const void* data, size_t length) {
  ++arrivals_;
  bytes_fed_ += static_cast<uint32_t>(length);
  const auto* p = static_cast<const uint8_t*>(data);
  buf_.insert(buf_.end(), p, p + length);

  while (Unread() >= sizeof(TDumpRecordHeader)) {
    TDumpRecordHeader h;
    std::memcpy(&h, buf_.data() + rd_, sizeof h);
    const bool valid = std::memcmp(h.magic, "BBSW", 4) == 0 && h.open == '(' && h.close == ')' &&
                       h.length >= 1 && h.length <= kMaxBlock && h.time > 0;
    if (!valid) {
      ++rd_;
      ++skipped_;
      continue;
    }
    last_time_ = h.time;
    if (Unread() < sizeof h + h.length) break;
    const uint8_t* block = buf_.data() + rd_ + sizeof h;
    rd_ += sizeof h + h.length;
    OnBlock(source_name, source_number, h.time, block, static_cast<int32_t>(h.length));
  }
  Compact();
  return Unread();
}

void TDumpDecoder::Compact() {
  if (rd_ == 0) return;
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(rd_));
  rd_ = 0;
}
