#pragma once
// One client of the client server: its connection record, what it sends on
// the way to becoming messages (the marker splitter and the frame reader),
// the bytes waiting for its socket and how fast it takes them, and what it
// asked to receive (subscriptions, how far it has been served, the scrips it
// selected, its broadcast mode). Kept for the whole run in its slot and reset
// on every connect and disconnect.
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "net/MarkerSplitter.h"
#include "net/OutputQueue.h"
#include "net/ScripList.h"
#include "protocol/ClassProcessorMsg.h"
#include "protocol/Marker.h"
#include "support/ConnectionRecord.h"
#include "support/DateTime.h"

class TClientSession {
 public:
  static constexpr int32_t kOutCapacity = 65536;
  // Storage a slow client grew beyond this is given back when it goes.
  static constexpr int32_t kKeepOutCapacity = 16 * kOutCapacity;
  // What the reader may buffer: the largest frame it accepts with the piece
  // that completed it (headers announcing more are rejected at once).
  static constexpr int32_t kReaderLimit = kMaxDataLength + 2 * 65536;

  using Clock = std::chrono::steady_clock;
  // Takes one complete message of the client; it belongs to the reader.
  using Deliver = std::function<void(const TReceivedMsg&)>;

  TClientSession();
  // The reader hands its messages to this session: it cannot move.
  TClientSession(const TClientSession&) = delete;
  TClientSession& operator=(const TClientSession&) = delete;

  int Slot() const { return record.slot; }
  bool Connected() const { return record.connected != 0; }
  // What a new client on the slot starts with; the reader's connection id
  // follows the session number (-1 while the slot is free). The splitter and
  // the reader are emptied once a delivery under way has returned.
  void Reset(Clock::time_point now);

  // Cuts what arrived at the marker and hands on each piece; false when an
  // Emit asked to stop.
  bool SplitAtMarkers(std::span<const uint8_t> data, const TMarkerSplitter::Emit& emit);
  // Feeds the frame reader and delivers every message the bytes complete,
  // adding what the reader skipped as garbage to `rejected`. After a Reset
  // inside a delivery the rest of the bytes belong to nobody: dropped.
  void ReadFrames(std::span<const uint8_t> data, const Deliver& deliver, int64_t& rejected);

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

  TMarkerSplitter splitter{kLineMarker};
  TProcessorPacket reader;
  std::vector<std::string> subscriptions;  // only whether there are any counts
  int32_t client_sequence = 0;             // the last sequence number it was sent
  int32_t broadcast_mode = 1;              // kept as the client sent it; nothing reads it
  TScripCollection selection;

 private:
  // Emptying the splitter or the reader under its own delivery would pull
  // the bytes away from the loop that is reading them: that waits for the
  // end of the outermost delivery.
  class Delivery;
  void EmptyInput();

  int delivering_ = 0;        // the splitter, the reader or both are delivering
  bool input_stale_ = false;  // reset while delivering: what they still hold is the last client's
  const Deliver* deliver_ = nullptr;
  int64_t taken_ = 0;  // of the bytes written since the connect, the most the peer was seen to have acknowledged
  Clock::time_point last_take_{};
};
