#pragma once
// One client of the client server: its connection record, the bytes waiting
// for its socket and how fast it takes them, and what it asked to receive
// (the scrips it selected, its broadcast mode). Kept for the whole run in
// its slot and reset on every connect and disconnect.
#include <chrono>
#include <cstdint>
#include <memory>

#include "net/OutputQueue.h"
#include "net/ScripList.h"
#include "support/ConnectionRecord.h"
#include "support/DateTime.h"

class TClientSession {
 public:
  static constexpr int32_t kOutCapacity = 65536;
  // Storage a slow client grew beyond this is given back when it goes.
  static constexpr int32_t kKeepOutCapacity = 16 * kOutCapacity;

  using Clock = std::chrono::steady_clock;

  int Slot() const { return record.slot; }
  bool Connected() const { return record.connected != 0; }
  // What a new client on the slot starts with.
  void Reset(Clock::time_point now);

  // Notes what the peer took: everything written but what the kernel still
  // holds (`in_kernel`, SIOCOUTQ).
  void SampleTake(int32_t in_kernel, Clock::time_point now);
  // Seconds since the peer last took bytes while any were waiting for it; 0
  // when everything has gone out. As fine as the calls of SampleTake.
  double SecondsSinceTake(int32_t in_kernel, Clock::time_point now) const;

  TConnectionRecord record;
  int32_t remote_port = 0;
  TDateTime duration = 0;
  bool ready = false;  // the socket took all it was last offered
  TOutputQueue out{0, kOutCapacity};
  bool framed = false;  // a piece has arrived since the connect
  Clock::time_point since{};

  int32_t broadcast_mode = 1;  // kept as the client sent it; nothing reads it
  TScripCollection selection;

 private:
  int64_t taken_ = 0;  // of the bytes written since the connect, the most the peer was seen to have acknowledged
  Clock::time_point last_take_{};
};
