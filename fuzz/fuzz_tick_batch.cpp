// Tick batches from feeding clients and upstream servers are outside input:
// any bytes go through the tick rebuild's StoreBatch, the memory log's readers and the
// text forms without a fault.
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "store/KeyDataCBNew.h"
#include "store/KeyDataMem.h"
#include "support/Clock.h"
#include "support/UtilsDir.h"
#include "support/UtilsRegistry.h"
#include "ticks/Tick2Builder.h"

namespace {

std::string g_root;

struct State {
  ShiftedClock clock;
  boost::asio::io_context io;
  TFormKeyDataMem mem;
  TFormKeyDataCBNew cb{mem};
  TFormTick2Builder rebuild{io};
  State() {
    rebuild.Start();
    mem.Load();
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
  s->cb.force_local_time = size % 5 == 0;
  s->rebuild.StoreBatch(s->cb, std::span<const uint8_t>(data, size));
  int32_t p = s->mem.FirstSeq();
  TickStream out;
  s->mem.ReadFrom(p, out, 50, s->mem.LastSeqNo());
  for (size_t i = 0; i < TickCount(size); ++i) {
    const Tick2 t = TickAt(data, size, i);
    (void)TickToText(t);
    (void)TickKindLabel(t);
  }
  s->mem.AddDepthScrips(data, std::min<size_t>(size, 16));
  s->mem.AppendScripsRecords(data, std::min<size_t>(size, 16), out);
  TickStream ohl;
  s->rebuild.TakeOpenHighLow(ohl);
  return 0;
}
