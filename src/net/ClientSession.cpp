/*
 * Turns a client's incoming bytes into messages and tracks how fast the client drains its output.
 * The frame reader hands each message to the Deliver callback that ReadFrames puts in place for
 * the length of the call. Reset clears the per-client state on each connect and disconnect. If
 * SplitAtMarkers or ReadFrames is still delivering, Reset only marks the splitter and reader
 * stale, and the Delivery guard empties them once the outermost delivery returns. SampleTake and
 * SecondsSinceTake work out how long the peer has held back bytes, from the bytes written minus
 * those the kernel still holds.
 */
#include "net/ClientSession.h"

#include <algorithm>

TClientSession::TClientSession() {
  reader.Buffer().SetCapacityLimit(kReaderLimit);
  reader.SetMaxDataLength(kMaxDataLength);
  // deliver_ is set only inside ReadFrames, so a message the reader completes outside that call
  // goes nowhere.
  reader.OnMessage.Set([this](int32_t, const TReceivedMsg& message) {
    // A message left over from a client that has just gone is not its successor's.
    if (!input_stale_ && deliver_) (*deliver_)(message);
  });
}

void TClientSession::Reset(Clock::time_point now) {
  out.Reset(kKeepOutCapacity);
  taken_ = 0;
  last_take_ = now;
  selection.Clear();
  broadcast_mode = 1;
  subscriptions.clear();
  client_sequence = 0;
  reader.SetSlotNumber(record.slot);
  reader.connection_id = Connected() ? record.session : -1;
  // A nonzero count means a Feed or Receive loop is still walking the buffers, so emptying them
  // waits for the Delivery destructor.
  if (delivering_ > 0) input_stale_ = true;
  else EmptyInput();
}

void TClientSession::EmptyInput() {
  input_stale_ = false;
  splitter = TMarkerSplitter(kLineMarker);
  reader.Reset();
}

// Marks a delivery for its whole length, thrown out of or not.
class TClientSession::Delivery {
 public:
  explicit Delivery(TClientSession& s) : s_(s) { ++s_.delivering_; }
  ~Delivery() {
    // Only the guard that brings the count back to 0 empties the input. A nested delivery, such as
    // ReadFrames called from a splitter Emit, leaves it alone.
    if (--s_.delivering_ == 0 && s_.input_stale_) s_.EmptyInput();
  }
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

 private:
  TClientSession& s_;
};

bool TClientSession::SplitAtMarkers(std::span<const uint8_t> data, const TMarkerSplitter::Emit& emit) {
  const Delivery d(*this);
  return splitter.Feed(data, emit);
}

void TClientSession::ReadFrames(std::span<const uint8_t> data, const Deliver& deliver, int64_t& rejected) {
  const Delivery d(*this);
  deliver_ = &deliver;
  // Counted before the end of the delivery may empty the reader.
  const int64_t before = reader.RejectedBytes();
  try {
    reader.Receive(data);
  } catch (...) {
    rejected += reader.RejectedBytes() - before;
    deliver_ = nullptr;
    throw;
  }
  rejected += reader.RejectedBytes() - before;
  deliver_ = nullptr;
}

void TClientSession::SampleTake(int32_t in_kernel, Clock::time_point now) {
  const int64_t taken = out.Written() - in_kernel;
  // For example, 1000 bytes written with 200 in the kernel gives 800 taken. If taken_ was 700, the
  // clock moves to now. An idle client with nothing queued also refreshes the clock, so idle time
  // never counts as a stall.
  if (taken > taken_ || (in_kernel == 0 && out.Empty())) last_take_ = now;
  // Between Resets, taken_ only grows, so a smaller sample cannot move it back.
  taken_ = std::max(taken_, taken);
}

double TClientSession::SecondsSinceTake(int32_t in_kernel, Clock::time_point now) const {
  // A free slot or a fully drained queue reads as 0 seconds rather than the age of the last take.
  if (!Connected() || (out.Empty() && in_kernel == 0)) return 0;
  return std::chrono::duration<double>(now - last_take_).count();
}
