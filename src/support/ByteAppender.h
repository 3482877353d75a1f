#pragma once
// Appends little-endian fields to a growing byte vector: the counterpart of
// TByteReader for whatever makes wire records (the feed simulator, fixtures).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

class TByteAppender {
 public:
  TByteAppender& U8(uint8_t v) { b_.push_back(v); return *this; }
  TByteAppender& Ch(char c) { return U8(static_cast<uint8_t>(c)); }
  TByteAppender& U16(uint16_t v) { return Le(v, 2); }
  TByteAppender& I32(int32_t v) { return Le(static_cast<uint32_t>(v), 4); }
  TByteAppender& F64(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return Le(bits, 8);
  }
  TByteAppender& Zeros(size_t n) { b_.insert(b_.end(), n, 0); return *this; }
  // Exactly n bytes: the text, then NULs.
  TByteAppender& Text(const std::string& s, size_t n) {
    for (size_t i = 0; i < n; ++i) U8(i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
    return *this;
  }
  TByteAppender& Raw(const std::vector<uint8_t>& v) { b_.insert(b_.end(), v.begin(), v.end()); return *this; }
  TByteAppender& Raw(const std::string& v) { b_.insert(b_.end(), v.begin(), v.end()); return *this; }
  const std::vector<uint8_t>& Bytes() const { return b_; }
  size_t Size() const { return b_.size(); }

 private:
  TByteAppender& Le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  std::vector<uint8_t> b_;
};
