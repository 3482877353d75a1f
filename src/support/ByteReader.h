#pragma once
// Bounds-checked access to bytes, for every decoder of outside input (frames,
// exchange packets) and every file record (tables, indexes). Loads and stores
// name their byte order; no cast lands on an unaligned buffer.
//
// - TByteView<Error>: loads at an offset; a range outside the bytes throws
//   Error (the table code throws its own format error).
// - TByteWriter<Error>: stores at an offset, checked the same way.
// - TByteReader: a cursor over a view. A read past the end yields 0 and sets
//   the reader to failed, so a decoder checks Ok() once after a group of
//   reads instead of guarding each one.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>

class TByteRangeError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

namespace byte_order {

inline uint64_t LoadLE(const uint8_t* p, size_t n) {
  // The common widths in one load (the decoders' hot paths read these).
  static_assert(std::endian::native == std::endian::little);
  if (n == 4) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  if (n == 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  if (n == 2) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}
inline uint64_t LoadBE(const uint8_t* p, size_t n) {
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
inline void StoreLE(uint8_t* p, size_t n, uint64_t v) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreBE(uint8_t* p, size_t n, uint64_t v) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}

}  // namespace byte_order

template <typename Error = TByteRangeError>
class TByteView {
 public:
  TByteView() = default;
  TByteView(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  explicit TByteView(std::span<const uint8_t> bytes) : data_(bytes.data()), size_(bytes.size()) {}

  size_t Size() const { return size_; }
  bool Fits(size_t off, size_t n) const { return off <= size_ && n <= size_ - off; }

  uint8_t U8(size_t off) const { return *At(off, 1); }
  uint16_t LE16(size_t off) const { return static_cast<uint16_t>(LE(off, 2)); }
  uint32_t LE32(size_t off) const { return static_cast<uint32_t>(LE(off, 4)); }
  int32_t LE32s(size_t off) const { return static_cast<int32_t>(LE32(off)); }
  uint64_t LE64(size_t off) const { return LE(off, 8); }
  int64_t LE64s(size_t off) const { return static_cast<int64_t>(LE64(off)); }
  uint16_t BE16(size_t off) const { return static_cast<uint16_t>(BE(off, 2)); }
  uint32_t BE32(size_t off) const { return static_cast<uint32_t>(BE(off, 4)); }
  int32_t BE32s(size_t off) const { return static_cast<int32_t>(BE32(off)); }
  uint64_t BE64(size_t off) const { return BE(off, 8); }
  // n (at most 8) bytes as one number.
  uint64_t LE(size_t off, size_t n) const { return byte_order::LoadLE(At(off, Width(n)), n); }
  uint64_t BE(size_t off, size_t n) const { return byte_order::LoadBE(At(off, Width(n)), n); }

  std::span<const uint8_t> Bytes(size_t off, size_t n) const { return {At(off, n), n}; }
  std::string String(size_t off, size_t n) const { return std::string(reinterpret_cast<const char*>(At(off, n)), n); }
  void CopyTo(size_t off, void* out, size_t n) const {
    if (n) std::memcpy(out, At(off, n), n);
  }

 private:
  static size_t Width(size_t n) {
    if (n > 8) throw Error("number wider than 8 bytes");
    return n;
  }
  const uint8_t* At(size_t off, size_t n) const {
    if (!Fits(off, n)) throw Error("read outside the bytes");
    return data_ + off;
  }
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

template <typename Error = TByteRangeError>
class TByteWriter {
 public:
  TByteWriter(uint8_t* data, size_t size) : data_(data), size_(size) {}
  explicit TByteWriter(std::span<uint8_t> bytes) : data_(bytes.data()), size_(bytes.size()) {}

  size_t Size() const { return size_; }
  void U8(size_t off, uint8_t v) { *At(off, 1) = v; }
  void LE16(size_t off, uint16_t v) { LE(off, 2, v); }
  void LE32(size_t off, uint32_t v) { LE(off, 4, v); }
  void LE64(size_t off, uint64_t v) { LE(off, 8, v); }
  void BE16(size_t off, uint16_t v) { BE(off, 2, v); }
  void BE32(size_t off, uint32_t v) { BE(off, 4, v); }
  void BE64(size_t off, uint64_t v) { BE(off, 8, v); }
  // The low n (at most 8) bytes of v.
  void LE(size_t off, size_t n, uint64_t v) { byte_order::StoreLE(At(off, Width(n)), n, v); }
  void BE(size_t off, size_t n, uint64_t v) { byte_order::StoreBE(At(off, Width(n)), n, v); }
  void Bytes(size_t off, const void* src, size_t n) {
    if (n) std::memcpy(At(off, n), src, n);
  }
  void Fill(size_t off, uint8_t v, size_t n) {
    if (n) std::memset(At(off, n), v, n);
  }

 private:
  static size_t Width(size_t n) {
    if (n > 8) throw Error("number wider than 8 bytes");
    return n;
  }
  uint8_t* At(size_t off, size_t n) {
    if (off > size_ || n > size_ - off) throw Error("write outside the bytes");
    return data_ + off;
  }
  uint8_t* data_;
  size_t size_;
};

class TByteReader {
 public:
  explicit TByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  bool Ok() const { return ok_; }
  size_t Position() const { return pos_; }
  size_t Remaining() const { return bytes_.size() - pos_; }

  uint8_t U8() { return static_cast<uint8_t>(LoadLE(1)); }
  uint16_t LE16() { return static_cast<uint16_t>(LoadLE(2)); }
  uint32_t LE32() { return static_cast<uint32_t>(LoadLE(4)); }
  int32_t LE32s() { return static_cast<int32_t>(LE32()); }
  uint64_t LE64() { return LoadLE(8); }
  int64_t LE64s() { return static_cast<int64_t>(LE64()); }
  // IEEE double stored little-endian.
  double LEF64() {
    const uint64_t bits = LE64();
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
  }
  uint16_t BE16() { return static_cast<uint16_t>(LoadBE(2)); }
  uint32_t BE32() { return static_cast<uint32_t>(LoadBE(4)); }
  int32_t BE32s() { return static_cast<int32_t>(BE32()); }
  uint64_t BE64() { return LoadBE(8); }

  // The next n bytes in place (empty and failed when fewer remain).
  std::span<const uint8_t> Bytes(size_t n) {
    size_t at = 0;
    return Take(n, at) ? bytes_.subspan(at, n) : std::span<const uint8_t>();
  }
  void Skip(size_t n) {
    size_t at = 0;
    Take(n, at);
  }

 private:
  // The one bounds check of every read; the loads below rely on it.
  bool Take(size_t n, size_t& at) {
    if (!ok_ || n > bytes_.size() - pos_) {
      ok_ = false;
      return false;
    }
    at = pos_;
    pos_ += n;
    return true;
  }
  uint64_t LoadLE(size_t n) {
    size_t at = 0;
    return Take(n, at) ? byte_order::LoadLE(bytes_.data() + at, n) : 0;
  }
  uint64_t LoadBE(size_t n) {
    size_t at = 0;
    return Take(n, at) ? byte_order::LoadBE(bytes_.data() + at, n) : 0;
  }

  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
  bool ok_ = true;
};
