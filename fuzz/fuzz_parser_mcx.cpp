// The MCX parser over arbitrary blocks. Input: one byte choosing how the rest
// is sent: 0 as raw blocks; 1 as the uncompressed messages of one packet
// (deflated here, so garbage messages arrive through a sound stream); 2 as
// the compressed bytes of one packet behind a valid length field. No block
// may crash the parser, make zlib write past its area, or keep the next
// block from parsing: a valid packet sent after each one is always handled.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "parsers/MCXExchFeedParserV2.h"

namespace {

std::vector<uint8_t> WithLength(const std::vector<uint8_t>& z) {
  char head[8];
  std::snprintf(head, sizeof head, "%05zu", z.size() % 100000);
  std::vector<uint8_t> out(head, head + 5);
  out.insert(out.end(), z.begin(), z.end());
  return out;
}

std::vector<uint8_t> Deflate(const uint8_t* data, size_t size) {
  uLongf n = compressBound(static_cast<uLong>(size));
  std::vector<uint8_t> z(n);
  compress2(z.data(), &n, data, static_cast<uLong>(size), 1);
  z.resize(n);
  return z;
}

std::vector<uint8_t> ProbePacket() {
  std::vector<uint8_t> plain = {'0', '0', '2', '4', '3', 0, 0, 0, 0, 0x3E, 0x79};
  plain.resize(5 + 243, 0);
  return WithLength(Deflate(plain.data(), plain.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TFormParserMCXExchFeed* parser = [] {
    auto* p = new TFormParserMCXExchFeed();
    p->OnMarketPicture.Set([](const TIMLUsableMarketPicture& m) {
      if (m.Kind != 'M' || m.Exchange != 'M' || m.High < 0 || m.Low < 0) std::abort();
    });
    return p;
  }();
  static const std::vector<uint8_t> probe = ProbePacket();
  if (size == 0) return 0;
  std::vector<uint8_t> block;
  switch (data[0] % 3) {
    case 0: block.assign(data + 1, data + size); break;
    case 1: block = WithLength(Deflate(data + 1, size - 1)); break;
    default: block = WithLength(std::vector<uint8_t>(data + 1, data + size)); break;
  }
  parser->ProcessBlock("UDP", 1, 45429.4, block.data(), static_cast<int32_t>(block.size()));
  const int64_t before = parser->MsgCount();
  parser->ProcessBlock("UDP", 1, 45429.4, probe.data(), static_cast<int32_t>(probe.size()));
  if (parser->MsgCount() != before + 1) std::abort();
  return 0;
}
