#pragma once
// The MCX feed's packet decompression: one zlib stream per packet, inflated
// into an area of bounded size. Result codes and their texts are zlib's.
#include <cstdint>
#include <span>
#include <string>

#include "protocol/Bytes.h"

class TMCXDecompressor {
 public:
  // No packet of the feed inflates beyond this; a stream that would is
  // refused with zlib's buffer error.
  static constexpr size_t kMaxUncompressed = 1 << 20;

  // Inflates one whole stream (end-of-data set); 0 (Z_OK) with out holding
  // the bytes, else zlib's code: a stream that is damaged, cut short, longer
  // than the area or followed by further bytes is refused.
  int Uncompress(std::span<const uint8_t> in, Bytes& out);
  static std::string ErrorDescription(int code);
};
