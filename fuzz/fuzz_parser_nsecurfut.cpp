// The NSE currency-futures broadcast is outside input: any datagrams, compressed
// sub-packets included, go through ProcessBlock and on into the tick builder
// without a fault, and a later datagram is always parsed afresh.
#include "NSEHarness.h"
#include "parsers/ParserNSECurFut.h"
#include "ticks/NSECF2Tick2.h"
#include "ticks/NSEFO2Tick2.h"
#include "ticks/NSEFO2Tick6.h"

namespace {

struct State {
  TFormNseFO2Tick2 fo;
  TFormParserNSECurFut parser;
  TFormNseCF2Tick2 builder;
  TFormNSEFO2Tick6 tick6;
  State() {
    parser.OnMarketPicture.Set(&builder, &TFormNseCF2Tick2::OnMarketPicture);
    parser.OnOpenInterest.Set(&builder, &TFormNseCF2Tick2::OnOpenInterest);
    fo.Start();
    builder.UseTables(&fo.FutTable(), &fo.OptTable());
    builder.Start();
    parser.OnFieldUpdate.Set(&tick6, &TFormNSEFO2Tick6::FieldUpdate);
    parser.OnMarketStatus.Set(&tick6, &TFormNSEFO2Tick6::MarketStatus);
    nsefuzz::SinkBatches(builder.Output());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static State* s = nsefuzz::Start<State>([](TDateTime) {});
  if (size == 0) return 0;
  const uint8_t switches = data[0];
  nsefuzz::SetSwitches(switches, s->parser, s->builder);
  s->parser.show = switches & 32;
  nsefuzz::ForEachDatagram(data, size,
                           [&](std::span<const uint8_t> block) { s->parser.ProcessBlock("UDP", 1, nsefuzz::kAt, block); });
  return 0;
}
