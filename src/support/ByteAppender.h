#pragma once
// Appends fixed-width fields to a growing byte vector: the counterpart of
// TByteReader for whatever makes wire records (the feed simulator, fixtures).
// TByteAppender writes little-endian fields, TBigEndianAppender the network
// order the NSE-family broadcasts use.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

template <bool kBigEndian>
class TByteAppenderOf {
 public:
  TByteAppenderOf& U8(uint8_t v) { b_.push_back(v); return *this; }
  TByteAppenderOf& Ch(char c) { return U8(static_cast<uint8_t>(c)); }
  TByteAppenderOf& U16(uint16_t v) { return Put(v, 2); }
  TByteAppenderOf& I32(int32_t v) { return Put(static_cast<uint32_t>(v), 4); }
  TByteAppenderOf& F64(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return Put(bits, 8);
  }
  TByteAppenderOf& Zeros(size_t n) { b_.insert(b_.end(), n, 0); return *this; }
  // Exactly n bytes: the text, then NULs.
  TByteAppenderOf& Text(const std::string& s, size_t n) {
    for (size_t i = 0; i < n; ++i) U8(i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
    return *this;
  }
  TByteAppenderOf& Raw(const std::vector<uint8_t>& v) { b_.insert(b_.end(), v.begin(), v.end()); return *this; }
  TByteAppenderOf& Raw(const std::string& v) { b_.insert(b_.end(), v.begin(), v.end()); return *this; }
  const std::vector<uint8_t>& Bytes() const { return b_; }
  size_t Size() const { return b_.size(); }

 private:
  TByteAppenderOf& Put(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b_.push_back(static_cast<uint8_t>(v >> (8 * (kBigEndian ? n - 1 - i : i))));
    return *this;
  }
  std::vector<uint8_t> b_;
};

using TByteAppender = TByteAppenderOf<false>;
using TBigEndianAppender = TByteAppenderOf<true>;
