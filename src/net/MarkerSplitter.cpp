#include "net/MarkerSplitter.h"

#include <algorithm>
#include <cstring>

bool TMarkerSplitter::Feed(std::span<const uint8_t> data, const Emit& emit) {
  pending_.insert(pending_.end(), data.begin(), data.end());
  size_t start = 0;  // first byte of the line not yet handed on
  if (!Scan(start, emit)) return false;
  // Judged bytes go on once a whole line of them is waiting.
  for (; scanned_ - start > kMaxLine; start += kMaxLine)
    if (!emit({pending_.data() + start, kMaxLine}, false)) return false;
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(start));
  scanned_ -= start;
  return true;
}

bool TMarkerSplitter::Scan(size_t& start, const Emit& emit) {
  const uint8_t* base = pending_.data();
  const size_t end = pending_.size();
  const size_t m = marker_.size();
  size_t at = scanned_;
  while (at < end) {
    if (frame_left_ > 0) {  // inside a frame: nothing here is a marker
      const size_t take = static_cast<size_t>(std::min<int64_t>(frame_left_, static_cast<int64_t>(end - at)));
      at += take;
      frame_left_ -= static_cast<int64_t>(take);
      continue;
    }
    const std::span<const uint8_t> rest(base + at, end - at);
    if (rest[0] == static_cast<uint8_t>(marker_[0])) {
      const size_t n = std::min(m, rest.size());
      if (std::memcmp(rest.data(), marker_.data(), n) == 0) {
        if (n < m) break;  // may still become a marker
        for (; at - start > kMaxLine; start += kMaxLine)
          if (!emit({base + start, kMaxLine}, false)) return false;
        if (at > start && !emit({base + start, at - start}, true)) return false;
        at += m;
        start = at;
        continue;
      }
      ++at;  // garbage between frames
      continue;
    }
    const TFrameHeadCheck head = CheckFrameHead(rest, max_data_length_);
    if (head.result == TFrameHeadCheck::Result::NeedMore) break;
    if (head.result == TFrameHeadCheck::Result::Frame) {
      frame_left_ = head.FrameLength();
      continue;
    }
    // Garbage: on to the next byte that may start a frame or a marker.
    size_t next = at + 1;
    while (next < end && base[next] != kFrameStart && base[next] != static_cast<uint8_t>(marker_[0])) ++next;
    at = next;
  }
  scanned_ = at;
  return true;
}
