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
    nsefuzz::WireTick6(parser, tick6);
    nsefuzz::SinkBatches(builder.Output());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return nsefuzz::RunDerivatives<State>(data, size);
}
