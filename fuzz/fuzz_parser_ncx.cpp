// The NCDEX broadcast is outside input: any datagrams, compressed records
// included, go through ProcessBlock and on into the NCDEX tick builder
// without a fault, and a later datagram is always parsed afresh.
#include <fstream>

#include "NSEHarness.h"
#include "parsers/ParserNCX.h"
#include "store/ExchTokenList.h"
#include "ticks/NCX2Tick2.h"

namespace {

// Tokens the seeds use, and a low range that mutations reach easily.
void WriteTokenFile(TDateTime) {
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
    parser.OnSignal.Set(static_cast<TDerivativesTickBuilder*>(&builder), &TDerivativesTickBuilder::OnSignal);
    nsefuzz::SinkBatches(builder.Output());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static State* s = nsefuzz::Start<State>(WriteTokenFile);
  if (size == 0) return 0;
  const uint8_t switches = data[0];
  s->parser.parse_mbp = (switches & 1) == 0;
  s->parser.parse_round_robin = switches & 2;
  s->parser.parse_ticker = (switches & 4) == 0;
  s->builder.five_levels = switches & 8;
  s->builder.send_totals = switches & 16;
  nsefuzz::ForEachDatagram(data, size,
                           [&](std::span<const uint8_t> block) { s->parser.ProcessBlock("UDP", 1, nsefuzz::kAt, block); });
  return 0;
}
