#pragma once
// The MCX feed's packet decompression: one zlib stream per packet, inflated
// into an area of bounded size. Result codes and their texts are zlib's.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "protocol/Bytes.h"

struct z_stream_s;

class TMCXDecompressor {
 public:
  // No packet of the feed inflates beyond this; a stream that would is
  // refused with zlib's buffer error.
  static constexpr size_t kMaxUncompressed = 1 << 20;

  TMCXDecompressor();
  ~TMCXDecompressor();
  TMCXDecompressor(const TMCXDecompressor&) = delete;
  TMCXDecompressor& operator=(const TMCXDecompressor&) = delete;

  // Inflates one whole stream (end-of-data set); 0 (Z_OK) with out viewing
  // the bytes (valid until the next call), else zlib's code and out empty: a
  // stream that is damaged, cut short, longer than the area or followed by
  // further bytes is refused.
  int Uncompress(std::span<const uint8_t> in, std::span<const uint8_t>& out);
  static std::string ErrorDescription(int code);

 private:
  // One inflate state, reset for every packet.
  std::unique_ptr<z_stream_s> z_;
  // The output area, kept between packets so that none allocates or clears it.
  Bytes area_;
  bool ready_ = false;
};
