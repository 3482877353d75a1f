#pragma once
// What the NSE-family parser harnesses share: a temporary data root with a
// frozen clock for the parser and its tick builder, a sink for their
// batches, and the input's datagrams.
// Input: a switch byte, then datagrams as (uint16 little-endian length, bytes).
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

#include "protocol/Bytes.h"
#include "support/Clock.h"
#include "support/UtilsDir.h"
#include "support/UtilsRegistry.h"

namespace nsefuzz {

inline const TDateTime kAt = EncodeDateTime(2024, 5, 17, 10, 0, 0);

// Sets up the data root and clock, runs prepare(now) to write the files the
// builder opens, then makes the harness's state, once per process.
template <typename State, typename Prepare>
State* Start(Prepare prepare) {
  static std::string root;
  char dir[] = "/tmp/tickora-fuzz-XXXXXX";
  if (!mkdtemp(dir)) abort();
  root = dir;
  SetDataRoot(root);
  SetSettingsFile("");
  static ShiftedClock clock;
  clock.Freeze(kAt);
  InstallClock(&clock);
  prepare(clock.Now());
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  });
  return new State();
}

// The builder's batches go nowhere, but their bytes are touched.
template <typename Output>
void SinkBatches(Output& out) {
  out.OnTickBatch.Set([](int32_t, char, const std::string&, const Bytes& s, int32_t, uint8_t) {
    volatile size_t n = s.size();
    (void)n;
  });
}

// The switches the cash and derivatives harnesses take from the switch byte.
template <typename Parser, typename Builder>
void SetSwitches(uint8_t switches, Parser& parser, Builder& builder) {
  parser.clear_remaining = (switches & 1) == 0;
  parser.five_levels = switches & 2;
  parser.parse_round_robin = switches & 4;
  builder.five_levels = switches & 8;
  builder.send_totals = switches & 16;
}

// Hands each datagram after the switch byte to feed, copied so that a read
// past its end is caught.
template <typename Feed>
void ForEachDatagram(const uint8_t* data, size_t size, Feed feed) {
  size_t pos = 1;
  while (pos + 2 <= size) {
    size_t length = data[pos] | static_cast<size_t>(data[pos + 1]) << 8;
    pos += 2;
    if (length > size - pos) length = size - pos;
    const std::string block(reinterpret_cast<const char*>(data + pos), length);
    feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(block.data()), length));
    pos += length;
  }
}

// The derivatives parsers hand fields and statuses to the same kind of
// secondary builder.
template <typename Parser, typename Tick6>
void WireTick6(Parser& parser, Tick6& tick6) {
  parser.OnFieldUpdate.Set(&tick6, &Tick6::FieldUpdate);
  parser.OnMarketStatus.Set(&tick6, &Tick6::MarketStatus);
}

// The derivatives harnesses need no files before their State is made, and
// take one more switch: the parser's display of what it decodes.
template <typename State>
int RunDerivatives(const uint8_t* data, size_t size) {
  static State* s = Start<State>([](TDateTime) {});
  if (size == 0) return 0;
  const uint8_t switches = data[0];
  SetSwitches(switches, s->parser, s->builder);
  s->parser.show = switches & 32;
  ForEachDatagram(data, size, [&](std::span<const uint8_t> block) { s->parser.ProcessBlock("UDP", 1, kAt, block); });
  return 0;
}

}  // namespace nsefuzz
