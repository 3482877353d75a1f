#pragma once
// The one source of wall-clock time. Tests and the --clock-start option move
// it; everything that asks "what time is it" goes through Now().
#include <chrono>
#include <cstdint>

#include "support/DateTime.h"

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t UnixMs() const;  // real time by default

  TDateTime Now() const { return LocalFromUnixMs(UnixMs()); }
  int Today() const { return DateOf(Now()); }
};

// Real time shifted by a fixed offset (a start moment chosen by the operator
// for rehearsals), or frozen at a set moment that tests advance by hand.
class ShiftedClock : public Clock {
 public:
  int64_t UnixMs() const override;
  void StartAt(TDateTime local_start);  // runs on from that moment at real speed
  void Freeze(TDateTime local_moment);  // stays at that moment
  void Advance(int64_t ms);             // moves a frozen or running clock on

 private:
  int64_t offset_ms_ = 0;
  bool frozen_ = false;
  int64_t frozen_ms_ = 0;
};

// The process-wide clock; Install replaces it (nullptr restores real time).
Clock& SystemClock();
void InstallClock(Clock* clock);
inline TDateTime Now() { return SystemClock().Now(); }
