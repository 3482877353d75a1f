#pragma once
// Fixtures are built field by field with the little-endian byte writer.
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "support/ByteAppender.h"

using WireWriter = TByteAppender;

inline std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
