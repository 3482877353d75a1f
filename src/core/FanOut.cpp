// The sequenced fan-out: one broadcast frame per interval for every client
// that is up to date, catch-up batches from the log for those behind.
#include <fmt/printf.h>

#include <boost/asio/post.hpp>
#include <exception>
#include <utility>

#include "core/W5TickoraMain.h"
#include "protocol/UtilsLZO.h"
#include "support/UtilsRegistry.h"

namespace {

// Broadcast and catch-up bodies go compressed from 512 bytes on, when that
// makes them shorter.
std::pair<std::span<const uint8_t>, char> CodedBody(const Bytes& raw, Bytes& packed) {
  if (raw.size() >= TFormW5TickoraMain::kBroadcastCompressFrom && Compress(raw, packed)) return {packed, kFormatLzo};
  return {raw, kFormatRaw};
}

}  // namespace

int32_t TFormW5TickoraMain::FanOutLimit(int32_t plain) const {
  if (udp_sending_) return 100;
  return five_levels_ ? 3000 : plain;
}

int32_t TFormW5TickoraMain::CatchUpStart(int slot) const {
  const int32_t c = msg_server_->ClientSequence(slot);
  return c == 0 ? memory_log_->FirstSeq() : c + 1;
}

void TFormW5TickoraMain::TimerTimer() {
  FlushOldBatches();
  try {
    if (fan_out_timed_only_) {
      if (last_sent_ < memory_log_->LastSeqNo()) SendTL2All();
      NoteBroadcastLatency();
      OnBroadcastRun(last_sent_);
    } else {
      BroadcastUntilCaughtUp();
    }
    CatchUpClients();
  } catch (const std::exception& e) {
    Log().AddStamped(std::string("Fan-out: ") + e.what());
  }
}

void TFormW5TickoraMain::BatchStored(std::chrono::steady_clock::time_point arrival, bool over_mark_now) {
  const int32_t head = memory_log_->LastSeqNo();
  if (head > last_sent_ && waiting_batches_.size() < kLatencyWaitLimit &&
      (waiting_batches_.empty() || waiting_batches_.back().last_seq < head))
    waiting_batches_.push_back({head, arrival});
  if (!fan_out_timed_only_) {
    PostFanOut();
  } else if (over_mark_now && static_cast<int64_t>(head) - last_sent_ > kImmediateFanOut) {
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
    } catch (const std::exception& e) {
      Log().AddStamped(std::string("Fan-out: ") + e.what());
    }
  });
}

void TFormW5TickoraMain::BroadcastUntilCaughtUp() {
  // One frame of at most the usual count per broadcast, each with its own
  // name; clients backed up past the mark drop out as in any broadcast.
  while (last_sent_ < memory_log_->LastSeqNo()) {
    const int32_t before = last_sent_;
    SendTL2All();
    if (last_sent_ == before) break;
  }
  NoteBroadcastLatency();
  OnBroadcastRun(last_sent_);
}

void TFormW5TickoraMain::NoteBroadcastLatency() {
  const auto now = std::chrono::steady_clock::now();
  while (!waiting_batches_.empty() && waiting_batches_.front().last_seq <= last_sent_) {
    broadcast_latency_.Observe(
        std::chrono::duration_cast<std::chrono::microseconds>(now - waiting_batches_.front().arrival).count());
    waiting_batches_.pop_front();
  }
}

void TFormW5TickoraMain::SendTL2All() {
  int32_t p = last_sent_ + 1;
  fan_stream_.clear();
  tick_rebuild_->TakeOpenHighLow(fan_stream_);
  memory_log_->ReadFrom(p, fan_stream_, FanOutLimit(1000), 0);
  if (fan_stream_.empty()) {
    // Entries examined and all filtered out (depth levels nobody selected):
    // pass them, or a long run of them would hold the stream here for good.
    if (p > last_sent_ + 1) {
      last_sent_ = p;
      WriteSettingInteger("CSeqNo.", p);
    }
    return;
  }

  ++broadcast_counter_;
  const std::string name = subscription_key_ + "r." + std::to_string(broadcast_counter_);
  const auto [body, flag] = CodedBody(fan_stream_, fan_packed_);
  packet_.Pack(flag, name, p, fan_frame_, body);
  msg_server_->FlowNote('O', "SendTL2All", broadcast_counter_, name, flag, fan_stream_.size());
  SendFrameToSubscribers(name, fan_frame_, p);
  if (!five_levels_) SendToDownstream(fan_frame_);
  last_sent_ = p;
  WriteSettingInteger("CSeqNo.", p);
}

void TFormW5TickoraMain::SendFrameToSubscribers(const std::string& name, std::span<const uint8_t> frame, int32_t p) {
  int count = 0;
  for (int slot = 1; slot <= tcp_server_->MUsers(); ++slot) {
    if (!tcp_server_->Connected(slot) || msg_server_->ClientSequence(slot) < last_sent_ ||
        tcp_server_->OutputBytes(slot) >= kBackedUp)
      continue;
    msg_server_->SetClientSequence(slot, p);
    if (msg_server_->Subscriptions(slot).empty()) continue;
    tcp_server_->LogSendEvent(slot, name);
    tcp_server_->QueueStream(slot, frame);
    ++count;
  }
  b_users_ = count;
}

void TFormW5TickoraMain::CatchUpClients() {
  int behind = 0;
  for (int slot = 1; slot <= tcp_server_->MUsers(); ++slot) {
    if (!tcp_server_->Connected(slot) || !tcp_server_->ReadyToSend(slot) ||
        msg_server_->ClientSequence(slot) >= last_sent_)
      continue;
    ++behind;
    if (!msg_server_->Subscriptions(slot).empty()) {
      for (int batch = 0; batch < 3; ++batch) {
        if (!tcp_server_->ReadyToSend(slot) || msg_server_->ClientSequence(slot) >= last_sent_) break;
        if (tcp_server_->OutputBytes(slot) >= kBackedUp) {
          tcp_server_->FlushConnection(slot);
          break;
        }
        SendCatchUpBatch(slot);
      }
    } else if (!clients_[slot]->selected_scrips.Empty()) {
      SendSelectionCatchUp(slot);
    }
  }
  c_users_ = behind;
}

// Where a client goes on after a read that wrote nothing: past the entries
// examined, or to LastSent when there were none. Jumping to LastSent after
// a run of filtered entries would skip the records behind them.
static int32_t AfterEmptyRead(int32_t start, int32_t p, int32_t last_sent) { return p > start ? p : last_sent; }

void TFormW5TickoraMain::SendCatchUpBatch(int slot) {
  const int32_t start = CatchUpStart(slot);
  int32_t p = start;
  fan_stream_.clear();
  memory_log_->ReadFrom(p, fan_stream_, FanOutLimit(2000), last_sent_);
  if (fan_stream_.empty()) {
    msg_server_->SetClientSequence(slot, AfterEmptyRead(start, p, last_sent_));
    return;
  }
  const std::string name = subscription_key_ + "c." + std::to_string(static_cast<int64_t>(last_sent_) - p + 1);
  tcp_server_->LogSendEvent(slot, name);
  const auto [body, flag] = CodedBody(fan_stream_, fan_packed_);
  msg_server_->SetClientSequence(slot, p);
  msg_server_->SendBuffer(tcp_server_->Connection(slot).session, flag, p, body, name);
}

void TFormW5TickoraMain::SendSelectionCatchUp(int slot) {
  const int32_t start = CatchUpStart(slot);
  int32_t p = start;
  memory_log_->ReadSelectedFrom(clients_[slot]->selected_scrips.Items(), p, last_sent_, 500, fan_stream_);
  if (fan_stream_.empty()) {
    msg_server_->SetClientSequence(slot, AfterEmptyRead(start, p, last_sent_));
    return;
  }
  const std::string name = subscription_key_ + "c." + std::to_string(static_cast<int64_t>(last_sent_) - p + 1);
  msg_server_->SetClientSequence(slot, p);
  msg_server_->SendStream(tcp_server_->Connection(slot).session, kFormatRaw, p, fan_stream_, name);
}
