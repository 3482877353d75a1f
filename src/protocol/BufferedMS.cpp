#include "protocol/BufferedMS.h"

#include "support/Clock.h"

TBufferedMS::TBufferedMS() : last_flush_ms_(SystemClock().UnixMs()) {}

void TBufferedMS::SetLimits(int32_t size_limit, int32_t age_limit_ms) {
  size_limit_ = size_limit;
  age_limit_ms_ = age_limit_ms;
}

bool TBufferedMS::FlushDue() {
  const int64_t size = static_cast<int64_t>(stream_.size());
  const int64_t now = SystemClock().UnixMs();
  const int64_t age = now - last_flush_ms_;
  if (size <= 0 || (size < size_limit_ && age < age_limit_ms_)) return false;
  ++flushes_;
  last_flush_ms_ = now;
  return true;
}

void TBufferedMS::Write(const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  stream_.insert(stream_.end(), p, p + length);
}

TDateTime TBufferedMS::LastFlush() const { return LocalFromUnixMs(last_flush_ms_); }
