/*
 * Builds one trade per scrip and pushes scrips first..last to a server through a TClientLink.
 * PushedTrade dates each trade in the recent past, spread over 1000 steps by scrip; PushTrades
 * sends a frame whenever batch records have gathered, and once more for the rest.
 */
#pragma once
// Trades pushed by a feeding client: scrips first..last, one trade each, in
// batches of a chosen size.
#include <gtest/gtest.h>

#include <string>

#include "net/ClientLink.h"
#include "store/Tick2Record.h"
#include "support/Clock.h"
#include "ticks/TickStructureConversions.h"

inline Tick2 PushedTrade(int32_t scrip, uint32_t volume = 1000) {
  Tick2 t;
  InitTick2(t, 'N');
  t.SetTickTime(DateTimeToTickTime(Now()) - 20000 + scrip % 1000);
  t.SetScripNo(scrip);
  t.Kind = 'T';
  t.SetF32(tick2::kTradePrice, 100.0f);
  t.SetI32(tick2::kTradeQty, 10);
  t.SetU32(tick2::kTradeVolume, volume);
  t.SetU8(tick2::kTradeFlag, 'T');
  return t;
}

inline void PushTrades(TClientLink& feeder, int32_t first, int32_t last, size_t batch = 250) {
  TickStream stream;
  for (int32_t s = first; s <= last; ++s) {
    AppendTick(stream, PushedTrade(s));
    if (stream.size() == batch * 24 || s == last) {
      // Each frame's name and SeqNo both carry the last scrip in that frame.
      ASSERT_TRUE(feeder.Send("scast.ticks.test." + std::to_string(s), s, stream));
      stream.clear();
    }
  }
}
