#pragma once
// Reads fixed-size little- and big-endian fields from a byte span. A read
// past the end yields 0 and sets the reader to failed, so a decoder checks
// Ok() once after a group of reads instead of guarding each one.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

class TByteReader {
 public:
  explicit TByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  bool Ok() const { return ok_; }
  size_t Position() const { return pos_; }
  size_t Remaining() const { return bytes_.size() - pos_; }

  uint8_t U8() {
    const uint8_t* p = Take(1);
    return p ? p[0] : 0;
  }
  uint16_t LE16() { return static_cast<uint16_t>(LoadLE(2)); }
  uint32_t LE32() { return static_cast<uint32_t>(LoadLE(4)); }
  int32_t LE32s() { return static_cast<int32_t>(LE32()); }
  uint16_t BE16() { return static_cast<uint16_t>(LoadBE(2)); }
  uint32_t BE32() { return static_cast<uint32_t>(LoadBE(4)); }
  int32_t BE32s() { return static_cast<int32_t>(BE32()); }

  // The next n bytes in place (empty and failed when fewer remain).
  std::span<const uint8_t> Bytes(size_t n) {
    const uint8_t* p = Take(n);
    return p ? std::span<const uint8_t>(p, n) : std::span<const uint8_t>();
  }
  void Skip(size_t n) { Take(n); }

 private:
  const uint8_t* Take(size_t n) {
    if (!ok_ || n > Remaining()) {
      ok_ = false;
      return nullptr;
    }
    const uint8_t* p = bytes_.data() + pos_;
    pos_ += n;
    return p;
  }
  uint64_t LoadLE(size_t n) {
    const uint8_t* p = Take(n);
    uint64_t v = 0;
    for (size_t i = 0; p && i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
  }
  uint64_t LoadBE(size_t n) {
    const uint8_t* p = Take(n);
    if (!p) return 0;
    // The exchanges' feeds are mostly big-endian: the common widths in one load.
    static_assert(std::endian::native == std::endian::little);
    if (n == 4) {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return __builtin_bswap32(v);
    }
    if (n == 2) {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return __builtin_bswap16(v);
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
  }

  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
  bool ok_ = true;
};
