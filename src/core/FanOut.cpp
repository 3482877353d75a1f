// When the sequenced stream runs (after every stored batch, and on the
// fan-out timer).
#include <boost/asio/post.hpp>
#include <exception>

#include "core/W5TickoraMain.h"
#include "support/UtilsRegistry.h"

void TFormW5TickoraMain::TimerTimer() {
  FlushOldBatches();
  try {
    if (fan_out_timed_only_) {
      if (stream_->LastSent() < memory_log_->LastSeqNo()) stream_->Broadcast();
      NoteBroadcastLatency();
      OnBroadcastRun(stream_->LastSent());
    } else {
      BroadcastUntilCaughtUp();
    }
    stream_->CatchUp();
  } catch (const std::exception& e) {
    Log().AddStamped(std::string("Fan-out: ") + e.what());
  }
}

void TFormW5TickoraMain::BatchStored(std::chrono::steady_clock::time_point arrival, bool over_mark_now) {
  const int32_t head = memory_log_->LastSeqNo();
  const int32_t last_sent = stream_->LastSent();
  if (head > last_sent && waiting_batches_.size() < kLatencyWaitLimit &&
      (waiting_batches_.empty() || waiting_batches_.back().last_seq < head))
    waiting_batches_.push_back({head, arrival});
  if (!fan_out_timed_only_) {
    PostFanOut();
  } else if (over_mark_now && static_cast<int64_t>(head) - last_sent > kImmediateFanOut) {
    fan_out_timer_.RunNow();  // counts as the interval's run
  }
}

void TFormW5TickoraMain::PostFanOut() {
  if (fan_out_posted_ || terminating_) return;
  fan_out_posted_ = true;
  // Batches stored before the run starts share it.
  boost::asio::post(io_, [this, alive = std::weak_ptr<bool>(alive_)] {
    const auto a = alive.lock();
    if (!a || !*a) return;
    fan_out_posted_ = false;
    try {
      BroadcastUntilCaughtUp();
      // Clients behind are served at the pace of the pushes as well: fed by
      // the timer alone (three batches an interval) one that dropped out of
      // a fast stream would fall further behind for as long as it ran.
      stream_->CatchUp();
    } catch (const std::exception& e) {
      Log().AddStamped(std::string("Fan-out: ") + e.what());
    }
  });
}

void TFormW5TickoraMain::BroadcastUntilCaughtUp() {
  stream_->BroadcastUntilCaughtUp();
  NoteBroadcastLatency();
  OnBroadcastRun(stream_->LastSent());
}

void TFormW5TickoraMain::NoteBroadcastLatency() {
  const auto now = std::chrono::steady_clock::now();
  while (!waiting_batches_.empty() && waiting_batches_.front().last_seq <= stream_->LastSent()) {
    broadcast_latency_.Observe(
        std::chrono::duration_cast<std::chrono::microseconds>(now - waiting_batches_.front().arrival).count());
    waiting_batches_.pop_front();
  }
}
