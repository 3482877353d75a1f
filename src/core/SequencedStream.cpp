#include "core/SequencedStream.h"

#include <fmt/printf.h>

#include <algorithm>

#include "protocol/UtilsLZO.h"

int32_t SequencedStream::Limit(int32_t plain) const {
  if (udp_sending) return 100;
  return five_levels ? 3000 : plain;
}

std::pair<std::span<const uint8_t>, char> SequencedStream::Coded() {
  if (records_.size() >= kCompressFrom && Compress(records_, packed_)) return {packed_, kFormatLzo};
  return {records_, kFormatRaw};
}

void SequencedStream::Broadcast() {
  int32_t p = last_sent_ + 1;
  records_.clear();
  if (take_leading) take_leading(records_);
  log_.ReadFrom(p, records_, Limit(kBroadcastCount), 0);
  if (records_.empty()) {
    // Entries examined and all filtered out (depth levels nobody selected):
    // pass them, or a long run of them would hold the stream here for good.
    if (p > last_sent_ + 1) {
      last_sent_ = p;
      out_.LastSentMoved(p);
    }
    return;
  }

  ++broadcast_counter_;
  const std::string name = key_ + "r." + std::to_string(broadcast_counter_);
  const auto [body, flag] = Coded();
  packet_.Pack(flag, name, p, frame_, body);
  out_.FlowNote('O', "SendTL2All", broadcast_counter_, name, flag, records_.size());
  const StreamBatch batch{name, p, records_, body, flag};
  // Saved before any client holds p: a process killed between the two must
  // not restart below what a client resumes from, or it would send it again.
  out_.LastSentMoved(p);
  int count = 0;
  for (int slot = 1; slot <= out_.Slots(); ++slot) {
    const StreamCursor c = out_.Cursor(slot);
    if (!c.connected || c.seq < last_sent_ || c.backed_up) continue;
    out_.SetSequence(slot, p);
    if (!c.subscribed) continue;
    out_.Broadcast(slot, batch, frame_);
    ++count;
  }
  broadcast_users_ = count;
  if (!five_levels) out_.Downstream(frame_);
  last_sent_ = p;
}

void SequencedStream::BroadcastUntilCaughtUp() {
  while (last_sent_ < log_.LastSeqNo()) {
    const int32_t before = last_sent_;
    Broadcast();
    if (last_sent_ == before) break;
  }
}

void SequencedStream::CatchUp() {
  int behind = 0;
  for (int slot = 1; slot <= out_.Slots(); ++slot) {
    StreamCursor c = out_.Cursor(slot);
    if (!c.connected || !c.ready || c.seq >= last_sent_) continue;
    ++behind;
    if (c.subscribed) {
      for (int batch = 0; batch < kCatchUpBatchesPerRun; ++batch) {
        if (batch > 0) c = out_.Cursor(slot);
        if (!c.ready || c.seq >= last_sent_) break;
        if (c.backed_up) {
          out_.Flush(slot);
          break;
        }
        CatchUpBatch(slot, c);
      }
    } else if (!c.selection.empty()) {
      CatchUpBatch(slot, c);
    }
  }
  behind_users_ = behind;
}

void SequencedStream::CatchUpBatch(int slot, const StreamCursor& c) {
  const int32_t start = c.seq == 0 ? log_.FirstSeq() : c.seq + 1;
  int32_t p = start;
  records_.clear();
  if (c.subscribed) log_.ReadFrom(p, records_, Limit(kCatchUpCount), last_sent_);
  else log_.ReadSelectedFrom(c.selection, p, last_sent_, kSelectionCount, records_);
  if (records_.empty()) {
    // Past the entries examined, or to LastSent when there were none:
    // jumping to LastSent after filtered entries would skip what follows them.
    out_.SetSequence(slot, p > start ? p : last_sent_);
    return;
  }
  const std::string name = key_ + "c." + std::to_string(static_cast<int64_t>(last_sent_) - p + 1);
  const auto [body, flag] = Coded();
  out_.SetSequence(slot, p);
  out_.CatchUp(slot, StreamBatch{name, p, records_, body, flag});
}

int32_t SequencedStream::Subscribe(int slot, int64_t r, bool table_empty) {
  // Worked in 64 bits: a requested -2147483648 has no 32-bit magnitude.
  const int64_t first_less_one = static_cast<int64_t>(log_.FirstSeq()) - 1;
  int64_t c;
  if (table_empty) {
    c = last_sent_;
  } else if (r > log_.LastSeqNo()) {
    // Never given today: a number of an earlier day (each day numbers from
    // its start time, so yesterday's may lie above today's) or of another
    // server. Clamping it to LastSent would skip the day so far.
    c = first_less_one;
    out_.FlowNote('I', key_, static_cast<int32_t>(std::clamp<int64_t>(r, INT32_MIN, INT32_MAX)), kAnotherDay, kFormatRaw,
                  0);
  } else if (r >= 0) {
    c = std::min<int64_t>(last_sent_, std::max(first_less_one, r));
  } else {
    c = std::max(first_less_one, static_cast<int64_t>(last_sent_) - 1 + r);
  }
  if (c != r)
    out_.FlowNote('I', key_, static_cast<int32_t>(std::clamp<int64_t>(r, INT32_MIN, INT32_MAX)),
                  fmt::sprintf("Changed to %d", c), kFormatRaw, 0);
  out_.SetSequence(slot, static_cast<int32_t>(c));
  return static_cast<int32_t>(c);
}

void SequencedStream::SendSnapshot(int slot, std::span<const int32_t> scrips, int32_t request_seq) {
  if (scrips.empty()) return;
  records_.clear();
  log_.AppendScripsRecords(scrips, records_);
  if (records_.empty()) return;
  const std::string name = key_ + "s.";
  const auto [body, flag] = Coded();
  out_.Snapshot(slot, StreamBatch{name, request_seq, records_, body, flag});
}
