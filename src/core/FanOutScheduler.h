#pragma once
// When the sequenced stream runs. After every stored batch one run is
// posted (at most one waiting) and broadcasts until caught up; the timer
// serves the clients behind and is the floor for the broadcast. In the
// timed-only mode only the timer broadcasts, except that a batch from a
// client or a relay leaving more than kImmediateFanOut records waiting runs
// the timer's run at once. A relay's batch is broadcast before its handler
// returns: the next frame of the same run could overwrite its changes.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>

#include "core/SequencedStream.h"
#include "support/FrameMemo.h"
#include "support/Histogram.h"
#include "support/Slot.h"
#include "support/Timer.h"

enum class IngestSource { Feed, Client, Relay };

// What a stored batch sets in motion.
struct FanOutRule {
  struct State {
    bool timed_only = false;
    IngestSource source = IngestSource::Feed;
    int64_t waiting = 0;  // records in the log beyond LastSent
    bool posted = false;  // a run is already waiting on the loop
    bool stopping = false;
  };
  struct Decision {
    bool post = false;           // a run goes onto the loop
    bool run_now = false;        // broadcast before returning
    bool timer_run_now = false;  // the timer's run now (it counts as the interval's)
    bool operator==(const Decision&) const = default;
  };
  static constexpr int64_t kImmediateFanOut = 300;
  static Decision Decide(const State& s);
};

class FanOutScheduler {
 public:
  static constexpr int kIntervalMs = 200;
  static constexpr int kUdpIntervalMs = 100;  // the UDP copies want smaller, more frequent frames
  static constexpr int64_t kImmediateFanOut = FanOutRule::kImmediateFanOut;
  // Stored batches whose broadcast is awaited, for the latency histogram.
  static constexpr size_t kLatencyWaitLimit = 100000;

  FanOutScheduler(boost::asio::io_context& io, SequencedStream& stream, const TFormKeyDataMem& log, TFrameMemo& notes);

  // Before each timed run: builders hand on batches that waited long enough.
  Slot<void()> BeforeTimedRun;
  // After every run, with LastSent.
  Slot<void(int32_t)> OnBroadcastRun;

  void BatchStored(IngestSource source, std::chrono::steady_clock::time_point arrival);
  // The timer's run.
  void TimedRun();

  void SetTimedOnly(bool on) { timed_only_ = on; }
  bool TimedOnly() const { return timed_only_; }
  void SetUdpSending(bool on) { timer_.SetInterval(on ? kUdpIntervalMs : kIntervalMs); }
  void SetTimerOn(bool on) { timer_.SetEnabled(on); }
  bool TimerOn() const { return timer_.Enabled(); }
  int IntervalMs() const { return timer_.Interval(); }
  std::chrono::steady_clock::time_point Due() const { return timer_.Expiry(); }
  // No run starts any more (shut-down).
  void Stop();
  // A batch's arrival to the last send of the broadcast that carried it.
  const THistogram& Latency() const { return latency_; }

 private:
  void Post();
  void BroadcastUntilCaughtUp();
  void NoteLatency();
  void PostedRun();

  boost::asio::io_context& io_;
  SequencedStream& stream_;
  const TFormKeyDataMem& log_;
  TFrameMemo& notes_;
  TTimer timer_;
  bool timed_only_ = false;
  bool posted_ = false;
  bool stopping_ = false;
  struct WaitingBatch {
    int32_t last_seq;
    std::chrono::steady_clock::time_point arrival;
  };
  std::deque<WaitingBatch> waiting_;
  THistogram latency_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
