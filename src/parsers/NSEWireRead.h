#pragma once
// Field readers the NSE-family wire decoders share: signed 16-bit loads,
// doubles with all eight bytes reversed, and fixed character and byte fields
// (zero-filled when the reader runs short).
#include <cstdint>
#include <cstring>
#include <span>

#include "support/ByteReader.h"

namespace nsewire {

inline int16_t BE16s(TByteReader& r) { return static_cast<int16_t>(r.BE16()); }

inline double BEDouble(TByteReader& r) {
  const uint64_t high = r.BE32();
  const uint64_t bits = (high << 32) | r.BE32();
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

template <typename T, size_t N>
void Chars(TByteReader& r, T (&field)[N]) {
  static_assert(sizeof(T) == 1);
  const std::span<const uint8_t> b = r.Bytes(N);
  if (b.size() == N) std::memcpy(field, b.data(), N);
  else std::memset(field, 0, N);
}

// Whether the record's full size is there; nothing is read otherwise.
template <typename T>
bool Fits(std::span<const uint8_t> bytes) { return bytes.size() >= sizeof(T); }

// A character field as bytes, for WireText.
template <size_t N>
std::span<const uint8_t> Field(const char (&field)[N]) { return {reinterpret_cast<const uint8_t*>(field), N}; }

}  // namespace nsewire
