#pragma once
// Bytes waiting for a non-blocking socket. Whatever the socket does not take
// at once waits here in order; an optional cap bounds a peer that stops
// reading (bytes beyond it are refused whole and counted). The socket is
// reached through a write function, so client sessions and feed links share
// the one queue whatever socket they hold.
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <span>

#include "protocol/Sockbuf.h"

class TOutputQueue {
 public:
  // One non-blocking write of `bytes` followed by `more`; returns the count
  // the socket took, sets the error when it took none or failed.
  using Writer = std::function<size_t(std::span<const uint8_t> bytes, std::span<const uint8_t> more,
                                      boost::system::error_code&)>;

  // What one Take did.
  struct Taken {
    size_t offered = 0;  // bytes offered to the socket
    size_t taken = 0;    // of those, what it accepted
    boost::system::error_code error;
    bool All() const { return taken == offered; }
  };

  // cap 0: no cap.
  explicit TOutputQueue(int64_t cap = 0, int32_t initial_capacity = 65536);

  void SetCap(int64_t cap) { cap_ = cap; }
  int64_t Cap() const { return cap_; }

  // Queues the bytes (then `more`) whole, or refuses them all when they would
  // pass the cap or cannot be stored; refused bytes are counted.
  bool Offer(std::span<const uint8_t> bytes, std::span<const uint8_t> more = {});

  // One write of up to `limit` queued bytes and, when every queued byte fits
  // in it, `more` right after them (otherwise `more` is offered to the
  // queue). Taken bytes leave the queue; what the socket left of `more` is
  // queued behind the rest. `more` past the cap is refused, never written.
  Taken Take(const Writer& write, size_t limit, std::span<const uint8_t> more = {});

  // The path of a peer that keeps up: with nothing queued, one write of
  // `bytes` then `more` straight from the caller's memory, what the socket
  // leaves queued (the cap does not split a message begun on the wire);
  // with bytes queued, both are offered behind them and nothing is written.
  Taken Send(const Writer& write, std::span<const uint8_t> bytes, std::span<const uint8_t> more = {});

  int64_t Queued() const { return buffer_.UnreadCount(); }
  bool Empty() const { return buffer_.UnreadCount() == 0; }
  std::span<const uint8_t> Peek() const { return buffer_.PeekPointer(); }
  int64_t Written() const { return written_; }   // bytes the socket took since the last Reset
  int64_t Refused() const { return refused_; }    // bytes refused since the last Reset
  int64_t RefusedOffers() const { return refused_offers_; }

  // Empties the queue for a new connection; storage grown past `keep` bytes is given back.
  void Reset(int32_t keep);
  // Told of storage failures: (source, message).
  Slot<void(const std::string&, const std::string&)>& OnError() { return buffer_.OnError; }

 private:
  // Room for `want` more bytes, growing the storage; false when it cannot grow.
  bool Reserve(int64_t want);

  TBuffer buffer_;
  int32_t initial_capacity_;
  int64_t cap_;
  int64_t written_ = 0;
  int64_t refused_ = 0;
  int64_t refused_offers_ = 0;
};

// The writer of a non-blocking TCP socket: one write_some of both pieces.
TOutputQueue::Writer WriteSomeTo(boost::asio::ip::tcp::socket& socket);
