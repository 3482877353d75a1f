/*
 * This class decides when the sequenced stream broadcasts. In push mode each stored batch posts at
 * most one run onto the io_context, and relay batches also run at once. In timed-only mode the
 * interval timer does the work, and a non-feed batch leaving more than kImmediateFanOut unsent
 * fires the timer early. waiting_ records arrival times so each broadcast can observe
 * arrival-to-send latency. Stop turns off both queued posts and the timer.
 */
#include "core/FanOutScheduler.h"

#include <boost/asio/post.hpp>
#include <exception>
#include <string>

// A stopping state returns an all-false decision. In push mode a relay batch can both post and run
// now. Here waiting is head minus last sent: 50 stored ahead of 10 sent gives 40.
FanOutRule::Decision FanOutRule::Decide(const State& s) {
  Decision d;
  if (s.stopping) return d;
  if (!s.timed_only) {
    d.post = !s.posted;
    d.run_now = s.source == IngestSource::Relay;
  } else {
    d.timer_run_now = s.source != IngestSource::Feed && s.waiting > kImmediateFanOut;
  }
  return d;
}

FanOutScheduler::FanOutScheduler(boost::asio::io_context& io, SequencedStream& stream, const TFormKeyDataMem& log,
                                 TFrameMemo& notes)
    : io_(io), stream_(stream), log_(log), notes_(notes), timer_(io, kIntervalMs) {
  timer_.OnTimer.Set(this, &FanOutScheduler::TimedRun);
}

void FanOutScheduler::Stop() {
  // A post already queued on the io_context finds the flag false and does nothing.
  stopping_ = true;
  *alive_ = false;
  timer_.SetEnabled(false);
}

void FanOutScheduler::BatchStored(IngestSource source, std::chrono::steady_clock::time_point arrival) {
  const int32_t head = log_.LastSeqNo();
  const int32_t last_sent = stream_.LastSent();
  // An entry is added only when the head is unsent, the queue is under its limit and the head has
  // grown. This keeps last_seq strictly rising through the queue.
  if (head > last_sent && waiting_.size() < kLatencyWaitLimit && (waiting_.empty() || waiting_.back().last_seq < head))
    waiting_.push_back({head, arrival});
  const FanOutRule::Decision d = FanOutRule::Decide(
      {timed_only_, source, static_cast<int64_t>(head) - last_sent, posted_, stopping_});
  if (d.post) Post();
  if (d.run_now) {
    try {
      BroadcastUntilCaughtUp();
    } catch (const std::exception& e) {
      notes_.AddStamped(std::string("Fan-out: ") + e.what());
    }
  }
  if (d.timer_run_now) timer_.RunNow();
}

void FanOutScheduler::TimedRun() {
  BeforeTimedRun();
  try {
    if (timed_only_) {
      // In timed-only mode each tick makes at most one Broadcast call, and only while the log is
      // ahead of the stream.
      if (stream_.LastSent() < log_.LastSeqNo()) stream_.Broadcast();
      NoteLatency();
      OnBroadcastRun(stream_.LastSent());
    } else {
      BroadcastUntilCaughtUp();
    }
    stream_.CatchUp();
  } catch (const std::exception& e) {
    notes_.AddStamped(std::string("Fan-out: ") + e.what());
  }
}

void FanOutScheduler::Post() {
  // While posted_ is set, Decide asks for no further post, so a burst of batches shares one run.
  posted_ = true;
  // Batches stored before the run starts share it.
  boost::asio::post(io_, [this, alive = std::weak_ptr<bool>(alive_)] {
    if (const auto a = alive.lock(); a && *a) PostedRun();
  });
}

void FanOutScheduler::PostedRun() {
  // Cleared before the run, so a batch stored during it posts a new one.
  posted_ = false;
  try {
    BroadcastUntilCaughtUp();
    // Clients behind are served at the pace of the pushes as well: fed by
    // the timer alone (three batches an interval) one that dropped out of a
    // fast stream would fall further behind for as long as it ran.
    stream_.CatchUp();
  } catch (const std::exception& e) {
    notes_.AddStamped(std::string("Fan-out: ") + e.what());
  }
}

void FanOutScheduler::BroadcastUntilCaughtUp() {
  stream_.BroadcastUntilCaughtUp();
  NoteLatency();
  OnBroadcastRun(stream_.LastSent());
}

void FanOutScheduler::NoteLatency() {
  const auto now = std::chrono::steady_clock::now();
  // Each waiting batch whose last sequence number has now been sent is observed in microseconds
  // and removed. With entries at 120 and 140 and LastSent at 130, only 120 is observed.
  while (!waiting_.empty() && waiting_.front().last_seq <= stream_.LastSent()) {
    latency_.Observe(std::chrono::duration_cast<std::chrono::microseconds>(now - waiting_.front().arrival).count());
    waiting_.pop_front();
  }
}
