// The NSE F&O broadcast is outside input: any datagrams, compressed
// sub-packets included, go through ProcessBlock and on into the tick builder
// without a fault, and a later datagram is always parsed afresh.
// Input: a switch byte, then datagrams as (uint16 little-endian length, bytes).
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "parsers/ParserNSEFOMay07.h"
#include "support/Clock.h"
#include "support/UtilsDir.h"
#include "support/UtilsRegistry.h"
#include "ticks/NSEFO2Tick6.h"
#include "ticks/NSEFO2Tick2.h"

namespace {

std::string g_root;

struct State {
  TFormParserNSEFO parser;
  TFormNseFO2Tick2 builder;
  TFormNSEFO2Tick6 tick6;
  State() {
    parser.OnMarketPicture.Set(&builder, &TFormNseFO2Tick2::OnMarketPicture);
    parser.OnOpenInterest.Set(&builder, &TFormNseFO2Tick2::OnOpenInterest);
    parser.OnOpenInterestRange.Set(&builder, &TFormNseFO2Tick2::OnOpenInterestRange);
    builder.Start();
    parser.OnFieldUpdate.Set(&tick6, &TFormNSEFO2Tick6::FieldUpdate);
    parser.OnMarketStatus.Set(&tick6, &TFormNSEFO2Tick6::MarketStatus);
    builder.Output().OnTickBatch.Set([](int32_t, char, const std::string&, const Bytes& s, int32_t, uint8_t) {
      volatile size_t n = s.size();
      (void)n;
    });
  }
};

State* Make() {
  char dir[] = "/tmp/tickora-fuzz-XXXXXX";
  if (!mkdtemp(dir)) abort();
  g_root = dir;
  SetDataRoot(g_root);
  SetSettingsFile("");
  static ShiftedClock clock;
  clock.Freeze(EncodeDateTime(2024, 5, 17, 10, 0, 0));
  InstallClock(&clock);
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
  });
  return new State();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static State* s = Make();
  if (size == 0) return 0;
  const uint8_t switches = data[0];
  s->parser.clear_remaining = (switches & 1) == 0;
  s->parser.five_levels = switches & 2;
  s->parser.parse_round_robin = switches & 4;
  s->parser.show = switches & 32;
  s->builder.five_levels = switches & 8;
  s->builder.send_totals = switches & 16;
  const TDateTime at = EncodeDateTime(2024, 5, 17, 10, 0, 0);
  size_t pos = 1;
  while (pos + 2 <= size) {
    size_t length = data[pos] | static_cast<size_t>(data[pos + 1]) << 8;
    pos += 2;
    if (length > size - pos) length = size - pos;
    // The block is copied so that a read past its end is caught.
    std::string block(reinterpret_cast<const char*>(data + pos), length);
    s->parser.ProcessBlock("UDP", 1, at, {reinterpret_cast<const uint8_t*>(block.data()), length});
    pos += length;
  }
  return 0;
}
