// The NSE cash broadcast is outside input: any datagrams, compressed
// sub-packets included, go through ProcessBlock and on into the tick builder
// without a fault, and a later datagram is always parsed afresh.
#include "NSEHarness.h"
#include "parsers/ParserNSECM.h"
#include "store/DemoMasters.h"
#include "ticks/NSECM2Tick2.h"
#include "ticks/NSECM2Tick6.h"

namespace {

struct State {
  TFormParserNSECM parser;
  TFormNseCM2Tick2 builder;
  TFormNSECM2Tick6 tick6;
  State() {
    builder.Start(true);
    parser.OnMarketPicture.Set(&builder, &TFormNseCM2Tick2::OnMarketPicture);
    parser.OnIndex.Set(&builder, &TFormNseCM2Tick2::OnIndex);
    parser.OnSignal.Set(&builder, &TFormNseCM2Tick2::OnSignal);
    parser.OnFieldUpdate.Set(&tick6, &TFormNSECM2Tick6::FieldUpdate);
    parser.OnMarketStatus.Set(&tick6, &TFormNSECM2Tick6::MarketStatus);
    nsefuzz::SinkBatches(builder.Output());
  }
};

// The demo instruments' tokens, so that pictures become ticks.
void WriteMasters(TDateTime now) {
  std::string error;
  if (!demo::WriteMasterSet(demo::BuildMasterSet(now), TMasterTable::kMastersDir, &error)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static State* s = nsefuzz::Start<State>(WriteMasters);
  if (size == 0) return 0;
  const uint8_t switches = data[0];
  nsefuzz::SetSwitches(switches, s->parser, s->builder);
  const TDateTime at = EncodeDateTime(2024, 5, 17, (switches & 32) ? 8 : 10, 0, 0);
  nsefuzz::ForEachDatagram(data, size, [&](std::span<const uint8_t> block) { s->parser.ProcessBlock("UDP", 1, at, block); });
  return 0;
}
