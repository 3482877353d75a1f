#pragma once
// The sequenced stream: which records of the memory log go to which client.
// A broadcast frame per run for every client that is up to date, catch-up
// batches from the log for those behind, the starting point of a
// subscription and the snapshot of newly selected scrips. It works on the
// memory log and on the client cursors and sends through StreamOutput, so
// it knows nothing of sockets.
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "protocol/MsgPacket.h"
#include "store/KeyDataMem.h"
#include "store/Tick2Record.h"

// One client slot as the stream sees it.
struct StreamCursor {
  int32_t seq = 0;  // how far the client has been served
  bool connected = false;
  bool subscribed = false;
  bool ready = true;       // its socket takes more now
  bool backed_up = false;  // its queued output is at or above the mark
  std::span<const int32_t> selection;  // scrips selected without a subscription
};

// One message for one client: its records as read from the log and the
// body as sent (compressed when that pays).
struct StreamBatch {
  const std::string& name;
  int32_t seq;
  const TickStream& records;
  std::span<const uint8_t> body;
  char flag;
};

class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  // Slots are numbered 1..Slots().
  virtual int Slots() const = 0;
  virtual StreamCursor Cursor(int slot) const = 0;
  virtual void SetSequence(int slot, int32_t seq) = 0;
  // The broadcast frame, the same bytes for every up-to-date subscriber.
  virtual void Broadcast(int slot, const StreamBatch& batch, std::span<const uint8_t> frame) = 0;
  // The frame for relays and other copies downstream.
  virtual void Downstream(std::span<const uint8_t> frame) = 0;
  virtual void CatchUp(int slot, const StreamBatch& batch) = 0;
  // A snapshot of selected scrips, answered under the request's number.
  virtual void Snapshot(int slot, const StreamBatch& batch) = 0;
  virtual void Flush(int slot) = 0;
  virtual void FlowNote(char direction, const std::string& who, int32_t seq, const std::string& name, char flag,
                        size_t length) = 0;
  // After every broadcast that moved LastSent (to keep it across restarts).
  virtual void LastSentMoved(int32_t last_sent) = 0;
};

class SequencedStream {
 public:
  static constexpr size_t kCompressFrom = 512;
  static constexpr int32_t kBroadcastCount = 1000;
  static constexpr int32_t kCatchUpCount = 2000;
  static constexpr int32_t kSelectionCount = 500;
  static constexpr int kCatchUpBatchesPerRun = 3;
  static constexpr const char* kAnotherDay = "from another day: from the start";

  SequencedStream(TFormKeyDataMem& log, StreamOutput& out) : log_(log), out_(out) {}

  void SetKey(const std::string& key) { key_ = key; }
  const std::string& Key() const { return key_; }
  // Smaller frames for UDP copies, wider ones with five depth levels.
  bool udp_sending = false;
  bool five_levels = false;

  int32_t LastSent() const { return last_sent_; }
  void SetLastSent(int32_t seq) { last_sent_ = seq; }
  // Frames broadcast since the start (the frames' names count on from kFirstFrameName).
  int64_t Broadcasts() const { return broadcast_counter_ - kFirstFrameName; }
  int BroadcastUsers() const { return broadcast_users_; }
  int BehindUsers() const { return behind_users_; }

  // Records that lead the next broadcast frame and exist nowhere else (the
  // day's new open, high and low as trades); moved out into the stream.
  std::function<void(TickStream&)> take_leading;

  // One broadcast frame of everything after LastSent, at most the usual count.
  void Broadcast();
  // Broadcasts until LastSent reaches the log's head (or nothing moves).
  void BroadcastUntilCaughtUp();
  // Every client below LastSent gets its next catch-up batches.
  void CatchUp();

  // Where a new subscription starts: the slot's cursor is set to the last
  // number it is taken to hold. table_empty: the day's table holds nothing.
  int32_t Subscribe(int slot, int64_t requested, bool table_empty);
  // The current records of the scrips, in their order, sent to the slot.
  void SendSnapshot(int slot, std::span<const int32_t> scrips, int32_t request_seq);

 private:
  int32_t Limit(int32_t plain) const;
  void CatchUpBatch(int slot, const StreamCursor& cursor);
  std::pair<std::span<const uint8_t>, char> Coded();

  TFormKeyDataMem& log_;
  StreamOutput& out_;
  std::string key_ = "bcast.ticks.";
  int32_t last_sent_ = 0;
  static constexpr int32_t kFirstFrameName = 20000;
  int32_t broadcast_counter_ = kFirstFrameName;
  int broadcast_users_ = 0;
  int behind_users_ = 0;
  // Scratch kept to spare an allocation per run.
  TMsgPacket packet_;
  TickStream records_;
  Bytes packed_;
  Bytes frame_;
};
