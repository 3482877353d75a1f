#pragma once
// What --stamps writes: one record per trade once its block went out, so that
// a receiver can take each trade's delay from the time its block was due to
// go out (not from when it went out: a sender that falls behind its pace
// still counts against the path). The block carries the same scrip and
// volume, so a receiver finds the record by them; the time the block went
// out tells the sender's own lag apart from the path's delay.
#include <cstdint>

#pragma pack(push, 1)
struct TSimStamp {
  int32_t scrip;
  uint32_t volume;  // the day's volume after the trade, as sent
  int64_t due_us;   // steady clock (CLOCK_MONOTONIC), microseconds
  int64_t sent_us;  // the same clock, as the send returned
};
#pragma pack(pop)
static_assert(sizeof(TSimStamp) == 24);
