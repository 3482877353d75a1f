/*
 * Queues outgoing bytes behind a non-blocking socket reached through a Writer. Send writes
 * straight from the caller's memory while the queue is empty and keeps the remainder. Take drains
 * up to a limit and can add a new message in the same write. Offer queues all or nothing. Reserve
 * grows the TBuffer storage, compacting first, and keeps the total below half of INT32_MAX. Reset
 * gives back oversized storage and zeroes the written and refused counters.
 */
#include "net/OutputQueue.h"

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <climits>

TOutputQueue::TOutputQueue(int64_t cap, int32_t initial_capacity)
    : buffer_(initial_capacity), initial_capacity_(initial_capacity), cap_(cap) {}

bool TOutputQueue::Offer(std::span<const uint8_t> bytes, std::span<const uint8_t> more) {
  const int64_t want = static_cast<int64_t>(bytes.size() + more.size());
  // All or nothing: a peer must never get half a message.
  if ((cap_ > 0 && Queued() + want > cap_) || !Reserve(want)) {
    refused_ += want;
    ++refused_offers_;
    return false;
  }
  buffer_.Append(bytes);
  buffer_.Append(more);
  return true;
}

bool TOutputQueue::Reserve(int64_t want) {
  // This keeps queued plus wanted under INT32_MAX / 2, so the growth below stays within int32. It
  // is written as a subtraction so the check itself cannot overflow.
  if (want > INT32_MAX / 2 - Queued()) return false;
  const auto room = [this] { return static_cast<int64_t>(buffer_.Capacity()) - buffer_.WritePosition(); };
  // Reclaim the sent front before growing: a peer that is never quite
  // drained would otherwise push the write position up without end.
  if (want >= room() && buffer_.ReadPosition() > 0) buffer_.Compact();
  if (want >= room()) {
    // Grows to fit the write plus one byte, and by at least half. For example, capacity 65536,
    // write position 60000 and want 10000 give max(70001, 98304) = 98304.
    const int64_t grown = std::max<int64_t>(buffer_.WritePosition() + want + 1, buffer_.Capacity() * 3LL / 2);
    buffer_.SetCapacity(static_cast<int32_t>(std::min<int64_t>(grown, INT32_MAX)));
  }
  // Room must exceed want strictly; the +1 in the growth gives that whenever SetCapacity succeeds.
  return want < room();
}

TOutputQueue::Taken TOutputQueue::Take(const Writer& write, size_t limit, std::span<const uint8_t> more) {
  Taken t;
  // more joins this write only when every queued byte fits within limit, so it never overtakes
  // queued bytes. With 100 queued and limit 4096, more follows them; with 5000 queued, more is
  // queued behind.
  const bool with_more = static_cast<size_t>(buffer_.UnreadCount()) <= limit;
  if (!with_more) Offer(more);  // refused or not, the queued bytes still go
  if (with_more && cap_ > 0 && Queued() + static_cast<int64_t>(more.size()) > cap_) {
    refused_ += static_cast<int64_t>(more.size());
    ++refused_offers_;
    more = {};
  }
  const std::span<const uint8_t> held = buffer_.PeekPointer();
  const std::span<const uint8_t> head = held.first(std::min(limit, held.size()));
  const std::span<const uint8_t> tail = with_more ? more : std::span<const uint8_t>{};
  t.offered = head.size() + tail.size();
  if (t.offered == 0) return t;
  // The count is clamped to what was offered, in case the writer reports more.
  t.taken = std::min(write(head, tail, t.error), t.offered);
  written_ += static_cast<int64_t>(t.taken);
  // Taken bytes come from the queued head first; only the excess came from more.
  const size_t from_head = std::min(t.taken, head.size());
  buffer_.Skip(static_cast<int32_t>(from_head));
  if (with_more && t.taken < t.offered) {
    // Within the cap, checked above; begun on the wire, so it must follow.
    const std::span<const uint8_t> rest = tail.subspan(t.taken - from_head);
    if (Reserve(static_cast<int64_t>(rest.size()))) buffer_.Append(rest);
  }
  return t;
}

TOutputQueue::Taken TOutputQueue::Send(const Writer& write, std::span<const uint8_t> bytes,
                                       std::span<const uint8_t> more) {
  Taken t;
  // Writing now would put these bytes ahead of the queued ones, so they are only offered. The
  // returned Taken stays zero, and a refusal shows only in the refused counters.
  if (!Empty()) {
    Offer(bytes, more);
    return t;
  }
  t.offered = bytes.size() + more.size();
  if (t.offered == 0) return t;
  t.taken = std::min(write(bytes, more, t.error), t.offered);
  written_ += static_cast<int64_t>(t.taken);
  // The queue was empty, so the remainder is queued without the cap check. For example, with 300 +
  // 200 offered and 350 taken, nothing of bytes and the last 150 of more are queued.
  if (t.taken < t.offered) {
    const size_t from_bytes = std::min(t.taken, bytes.size());
    const std::span<const uint8_t> rest_bytes = bytes.subspan(from_bytes);
    const std::span<const uint8_t> rest_more = more.subspan(t.taken - from_bytes);
    if (Reserve(static_cast<int64_t>(rest_bytes.size() + rest_more.size()))) {
      buffer_.Append(rest_bytes);
      buffer_.Append(rest_more);
    }
  }
  return t;
}

void TOutputQueue::Reset(int32_t keep) {
  buffer_.Clear();
  // A slow peer may have grown the storage huge; do not keep that.
  if (buffer_.Capacity() > keep) buffer_.SetCapacity(initial_capacity_);
  written_ = 0;
  refused_ = 0;
  refused_offers_ = 0;
}

TOutputQueue::Writer WriteSomeTo(boost::asio::ip::tcp::socket& socket) {
  // The lambda holds a reference to the socket, so the socket must outlive the Writer. On a
  // non-blocking socket, write_some returns at once, with would_block when it takes nothing.
  return [&socket](std::span<const uint8_t> bytes, std::span<const uint8_t> more, boost::system::error_code& ec) {
    const std::array<boost::asio::const_buffer, 2> pieces{boost::asio::buffer(bytes.data(), bytes.size()),
                                                          boost::asio::buffer(more.data(), more.size())};
    return socket.write_some(pieces, ec);
  };
}
