#pragma once
// A growable byte buffer with separate read and write positions, kept by every
// connection, parser and receiver for bytes that arrived but are not consumed
// yet. Unread bytes lie in [read position, write position). A read or skip
// that empties the buffer resets both positions to 0, so a consumer that keeps
// up never moves bytes. An append always leaves one byte of capacity free.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "support/Slot.h"

class TBuffer {
 public:
  static constexpr int32_t kDefaultCapacity = 1514;  // what SetCapacity makes of n < 1

  explicit TBuffer(int32_t initial_capacity);

  // Resizes the storage to n bytes (n < 1 means 1514), keeping the contents
  // up to the smaller length. When the storage cannot be resized the old
  // capacity stays and the error slot hears of it.
  void SetCapacity(int32_t n);
  // Largest capacity the buffer may grow to (default: the 32-bit limit). Growth
  // beyond it fails like storage exhaustion; owners may use it to cap a peer.
  void SetCapacityLimit(int32_t limit) { capacity_limit_ = limit; }

  // Stores the bytes, growing by half (or to what is needed); returns the
  // count stored, 0 when the storage cannot grow.
  int32_t Append(const void* data, int32_t length);
  int32_t Append(std::span<const uint8_t> data) { return Append(data.data(), ClampLength(data.size())); }
  // Copies and consumes min(length, unread) bytes.
  int32_t Read(void* destination, int32_t length);
  // Copies min(length, unread) bytes without consuming them.
  int32_t Peek(void* destination, int32_t length) const;
  // The unread bytes in place (empty when none); valid until the next change.
  std::span<const uint8_t> PeekPointer() const;
  // Consumes min(n, unread) bytes without copying.
  int32_t Skip(int32_t n);
  int32_t UnreadCount() const { return write_pos_ > read_pos_ ? write_pos_ - read_pos_ : 0; }
  // Moves the unread bytes to the start of the storage; capacity stays.
  void Compact();
  void Clear() { read_pos_ = write_pos_ = 0; }

  int32_t Capacity() const { return capacity_; }
  int32_t WritePosition() const { return write_pos_; }
  int32_t ReadPosition() const { return read_pos_; }

  // Told of storage failures: (source "SockBuf", message).
  Slot<void(const std::string&, const std::string&)> OnError;

 private:
  static int32_t ClampLength(size_t n) { return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n); }
  bool Resize(int64_t n);
  void Consume(int32_t n);
  void ReportError(const std::string& message);

  std::vector<uint8_t> bytes_;
  int32_t capacity_ = 0;
  int32_t write_pos_ = 0;
  int32_t read_pos_ = 0;
  int32_t capacity_limit_ = INT32_MAX;
};
