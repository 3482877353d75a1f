#include "protocol/Sockbuf.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

TBuffer::TBuffer(int32_t initial_capacity) { SetCapacity(initial_capacity); }

void TBuffer::SetCapacity(int32_t n) {
  if (n < 1) n = kDefaultCapacity;
  if (n == capacity_) return;
  Resize(n);
}

bool TBuffer::Resize(int64_t n) {
  if (n > capacity_limit_) {
    ReportError("cannot grow to " + std::to_string(n) + " bytes (limit " + std::to_string(capacity_limit_) + ")");
    return false;
  }
  try {
    const bool shrinking = static_cast<size_t>(n) < bytes_.size();
    bytes_.resize(static_cast<size_t>(n));  // strong guarantee: unchanged on failure
    if (shrinking) bytes_.shrink_to_fit();  // the storage really goes back
  } catch (const std::exception& e) {
    ReportError("cannot resize to " + std::to_string(n) + " bytes: " + e.what());
    return false;
  }
  capacity_ = static_cast<int32_t>(n);
  // A shrink below the positions keeps the invariant read <= write <= capacity.
  write_pos_ = std::min(write_pos_, capacity_);
  read_pos_ = std::min(read_pos_, write_pos_);
  return true;
}

int32_t TBuffer::Append(const void* data, int32_t length) {
  if (length <= 0 || data == nullptr) return 0;
  int64_t free = static_cast<int64_t>(capacity_) - write_pos_;
  if (length >= free) {
    // Round half to even, as the system's rounding does.
    const int64_t by_half = static_cast<int64_t>(std::nearbyint(capacity_ * 1.5));
    const int64_t needed = static_cast<int64_t>(write_pos_) + length + 1;
    const int64_t wanted = std::max(by_half, needed);
    if (!Resize(wanted)) return 0;
    free = static_cast<int64_t>(capacity_) - write_pos_;
  }
  if (free <= 0) return 0;
  if (length >= free) length = static_cast<int32_t>(free - 1);
  std::memcpy(bytes_.data() + write_pos_, data, static_cast<size_t>(length));
  write_pos_ += length;
  return length;
}

int32_t TBuffer::Peek(void* destination, int32_t length) const {
  const int32_t n = std::min(std::max(length, 0), UnreadCount());
  if (n > 0) std::memcpy(destination, bytes_.data() + read_pos_, static_cast<size_t>(n));
  return n;
}

int32_t TBuffer::Read(void* destination, int32_t length) {
  const int32_t n = Peek(destination, length);
  Consume(n);
  return n;
}

std::span<const uint8_t> TBuffer::PeekPointer() const {
  const int32_t n = UnreadCount();
  if (n == 0) return {};
  return {bytes_.data() + read_pos_, static_cast<size_t>(n)};
}

int32_t TBuffer::Skip(int32_t n) {
  n = std::min(std::max(n, 0), UnreadCount());
  Consume(n);
  return n;
}

void TBuffer::Consume(int32_t n) {
  read_pos_ += n;
  if (read_pos_ >= write_pos_) read_pos_ = write_pos_ = 0;
}

void TBuffer::Compact() {
  const int32_t unread = UnreadCount();
  if (write_pos_ <= 0 || unread <= 0 || read_pos_ == 0) return;
  std::memmove(bytes_.data(), bytes_.data() + read_pos_, static_cast<size_t>(unread));
  read_pos_ = 0;
  write_pos_ = unread;
}

void TBuffer::ReportError(const std::string& message) { OnError("SockBuf", message); }
