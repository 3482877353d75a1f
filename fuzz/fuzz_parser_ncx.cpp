// The NCDEX broadcast is outside input: any datagrams, compressed records
// included, go through ProcessBlock and on into the NCDEX tick builder
// without a fault, and a later datagram is always parsed afresh.
// Input: a switch byte, then datagrams as (uint16 little-endian length, bytes).
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "parsers/ParserNCX.h"
#include "store/ExchTokenList.h"
#include "support/Clock.h"
#include "support/UtilsDir.h"
#include "support/UtilsRegistry.h"
#include "ticks/NCX2Tick2.h"

namespace {

std::string g_root;

// Tokens the seeds use, and a low range that mutations reach easily.
void WriteTokenFile() {
  CheckOrMakeFullPath("\\zelvane\\masters\\");
  std::ofstream out(MapPath(kNcdexTokenFile), std::ios::binary);
  for (int32_t t = 1; t <= 512; ++t) out << EncodeTokenRecord(3000000 + t, t, "FUZZ");
  for (int32_t t = 30001; t <= 30030; ++t) out << EncodeTokenRecord(2600000 + t - 30000, t, "DEMO");
  for (int32_t t = 40001; t <= 40030; ++t) out << EncodeTokenRecord(2700000 + t - 40000, t, "DEMO");
}

struct State {
  TFormParserNCX parser;
  TFormNCX2Tick2 builder;
  State() {
    builder.Start();
    parser.OnMarketPicture.Set(&builder, &TFormNCX2Tick2::OnMarketPictureTick);
    parser.OnOpenInterest.Set(&builder, &TFormNCX2Tick2::OnOpenInterestTick);
    parser.OnSignal.Set(&builder, &TFormNCX2Tick2::OnSignal);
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
  WriteTokenFile();
  return new State();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static State* s = Make();
  if (size == 0) return 0;
  const uint8_t switches = data[0];
  s->parser.parse_mbp = (switches & 1) == 0;
  s->parser.parse_round_robin = switches & 2;
  s->parser.parse_ticker = (switches & 4) == 0;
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
