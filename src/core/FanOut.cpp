// When the sequenced stream runs (after every stored batch, and on the
// fan-out timer), and the client server's slots as the stream sees them.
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

int TFormW5TickoraMain::ClientCursors::Slots() const { return main_.tcp_server_->MUsers(); }

StreamCursor TFormW5TickoraMain::ClientCursors::Cursor(int slot) const {
  StreamCursor c;
  TFormTCPServer& tcp = *main_.tcp_server_;
  c.connected = tcp.Connected(slot);
  if (!c.connected) return c;
  c.seq = main_.msg_server_->ClientSequence(slot);
  c.subscribed = !main_.msg_server_->Subscriptions(slot).empty();
  c.ready = tcp.ReadyToSend(slot);
  c.backed_up = tcp.OutputBytes(slot) >= kBackedUp;
  c.selection = main_.clients_[static_cast<size_t>(slot)]->selected_scrips.Items();
  return c;
}

void TFormW5TickoraMain::ClientCursors::SetSequence(int slot, int32_t seq) {
  main_.msg_server_->SetClientSequence(slot, seq);
}

void TFormW5TickoraMain::ClientCursors::Broadcast(int slot, const StreamBatch& batch, std::span<const uint8_t> frame) {
  main_.tcp_server_->LogSendEvent(slot, batch.name);
  main_.tcp_server_->QueueStream(slot, frame);
}

void TFormW5TickoraMain::ClientCursors::Downstream(std::span<const uint8_t> frame) { main_.SendToDownstream(frame); }

void TFormW5TickoraMain::ClientCursors::CatchUp(int slot, const StreamBatch& batch) {
  main_.tcp_server_->LogSendEvent(slot, batch.name);
  main_.msg_server_->SendBuffer(main_.tcp_server_->Connection(slot).session, batch.flag, batch.seq, batch.body,
                                batch.name);
}

void TFormW5TickoraMain::ClientCursors::Snapshot(int slot, const StreamBatch& batch) {
  main_.msg_server_->SendBuffer(main_.tcp_server_->Connection(slot).session, batch.flag, batch.seq, batch.body,
                                batch.name);
}

void TFormW5TickoraMain::ClientCursors::Flush(int slot) { main_.tcp_server_->FlushConnection(slot); }

void TFormW5TickoraMain::ClientCursors::FlowNote(char direction, const std::string& who, int32_t seq,
                                                 const std::string& name, char flag, size_t length) {
  main_.msg_server_->FlowNote(direction, who, seq, name, flag, length);
}

void TFormW5TickoraMain::ClientCursors::LastSentMoved(int32_t last_sent) { WriteSettingInteger("CSeqNo.", last_sent); }
