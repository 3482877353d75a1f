// The BSE parser over arbitrary datagrams, in both layouts. Input: one byte
// choosing the layout, then blocks of (uint16 length, bytes). No block may
// crash the parser, read outside it, or keep the next block from parsing:
// a valid session message sent after each block is always handled.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "parsers/ParserIML.h"

namespace {

std::vector<uint8_t> SessionMessage() {
  // reserved 0, length 6, code 1905, session 1
  return {0, 0, 0, 0, 6, 0, 0, 0, 0x71, 0x07, 0, 0, 1, 0};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TFormParserBSE* parser = [] {
    auto* p = new TFormParserBSE();
    p->ErrorDump().save = false;
    p->NewsDump().save = false;
    p->VarFile().save = false;
    p->flow_show = true;
    p->set_system_clock = true;
    p->set_clock = [](TDateTime, std::string*) { return true; };
    p->OnTick.Set([](const Tick2& t) {
      if (t.Source != 'R') std::abort();
    });
    p->OnMarketPicture.Set([](const TIMLUsableMarketPicture& m) {
      if (m.Kind != 'M' || m.Exchange != 'B' || m.High < 0 || m.Low < 0) std::abort();
    });
    return p;
  }();
  if (size == 0) return 0;
  parser->use_nfcast = data[0] & 1;
  const std::vector<uint8_t> probe = SessionMessage();
  size_t at = 1;
  while (at < size) {
    size_t n = size - at;
    if (n >= 2) {
      n = std::min<size_t>(data[at] | data[at + 1] << 8, n - 2);
      at += 2;
    }
    // The block in its own allocation, so a read past it is caught.
    std::vector<uint8_t> block(data + at, data + at + n);
    parser->ProcessBlock("UDP", 1, 45429.4, block.data(), static_cast<int32_t>(block.size()));
    at += n;
    const int64_t before = parser->MessagesOf(1905);
    parser->ProcessBlock("UDP", 1, 45429.4, probe.data(), static_cast<int32_t>(probe.size()));
    if (parser->MessagesOf(1905) != before + 1) std::abort();
  }
  return 0;
}
