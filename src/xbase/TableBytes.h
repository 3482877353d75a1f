#pragma once
// Byte access for the table files. Every load and store names its byte order
// and checks its bounds: an offset or length taken from a file never reaches
// outside the buffer, it raises TTableFormatError instead.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

// A table operation that failed: an I/O error, a lock, a bad argument.
class TTableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A table or index file whose bytes do not make sense.
class TTableFormatError : public TTableError {
 public:
  using TTableError::TTableError;
};

class TFileBytesReader {
 public:
  TFileBytesReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t Size() const { return size_; }
  uint8_t U8(size_t off) const { return *At(off, 1); }
  uint16_t U16LE(size_t off) const {
    const uint8_t* p = At(off, 2);
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
  }
  uint32_t U32LE(size_t off) const {
    const uint8_t* p = At(off, 4);
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  }
  int32_t I32LE(size_t off) const { return static_cast<int32_t>(U32LE(off)); }
  uint32_t U32BE(size_t off) const {
    const uint8_t* p = At(off, 4);
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
  }
  int64_t I64LE(size_t off) const {
    return static_cast<int64_t>(static_cast<uint64_t>(U32LE(off)) | (static_cast<uint64_t>(U32LE(off + 4)) << 32));
  }
  // n (at most 8) bytes as one little-endian number.
  uint64_t UIntLE(size_t off, size_t n) const {
    if (n > 8) throw TTableFormatError("number wider than 8 bytes");
    const uint8_t* p = At(off, n);
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
  }
  // A checked view of n bytes at off.
  const uint8_t* Span(size_t off, size_t n) const { return At(off, n); }
  std::string Bytes(size_t off, size_t n) const {
    return std::string(reinterpret_cast<const char*>(At(off, n)), n);
  }

 private:
  const uint8_t* At(size_t off, size_t n) const {
    if (off > size_ || n > size_ - off) throw TTableFormatError("read outside the file record");
    return data_ + off;
  }
  const uint8_t* data_;
  size_t size_;
};

class TFileBytesWriter {
 public:
  TFileBytesWriter(uint8_t* data, size_t size) : data_(data), size_(size) {}

  void U8(size_t off, uint8_t v) { *At(off, 1) = v; }
  void U16LE(size_t off, uint16_t v) {
    uint8_t* p = At(off, 2);
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
  }
  void U32LE(size_t off, uint32_t v) {
    uint8_t* p = At(off, 4);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
  void I32LE(size_t off, int32_t v) { U32LE(off, static_cast<uint32_t>(v)); }
  void U32BE(size_t off, uint32_t v) {
    uint8_t* p = At(off, 4);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  }
  void I64LE(size_t off, int64_t v) {
    U32LE(off, static_cast<uint32_t>(static_cast<uint64_t>(v)));
    U32LE(off + 4, static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32));
  }
  void UIntLE(size_t off, size_t n, uint64_t v) {
    uint8_t* p = At(off, n);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
  void Bytes(size_t off, const void* src, size_t n) {
    if (n) std::memcpy(At(off, n), src, n);
  }
  void Fill(size_t off, uint8_t v, size_t n) {
    if (n) std::memset(At(off, n), v, n);
  }

 private:
  uint8_t* At(size_t off, size_t n) {
    if (off > size_ || n > size_ - off) throw TTableFormatError("write outside the file record");
    return data_ + off;
  }
  uint8_t* data_;
  size_t size_;
};
