#pragma once
// Bytes in, frames out: a byte buffer with the counters of the frame
// receiving loop. TProcessorPacket adds the message side.
#include <cstdint>
#include <memory>
#include <span>

#include "protocol/MsgPacket.h"
#include "protocol/Sockbuf.h"

class TProcessor {
 public:
  static constexpr int32_t kBufferCapacity = 5120;
  // A reset gives back buffer storage above this (a big frame once read).
  static constexpr int32_t kKeepCapacity = 1 << 20;

  TProcessor() { EnsureBuffer(); }
  virtual ~TProcessor() = default;
  TProcessor(const TProcessor&) = delete;
  TProcessor& operator=(const TProcessor&) = delete;

  // Creates the buffer if there is none, then Reset.
  void EnsureBuffer();
  // Buffers the bytes and counts them. Bytes the buffer cannot take are lost;
  // a frame they belonged to is given up and the stream resynchronised.
  void Feed(const void* data, int32_t length);
  void Feed(std::span<const uint8_t> data);
  // Empties the buffer and clears the counters and the frame in progress;
  // storage grown above kKeepCapacity is released.
  void Reset();
  // Headers announcing a longer body are garbage at their start byte.
  void SetMaxDataLength(int32_t n) { receiver_.max_data_length = n; }
  // Discards n buffered bytes as garbage.
  void SkipRejected(int32_t n) { receiver_.SkipRejected(*buffer_, n); }

  int64_t BytesIn() const { return bytes_in_; }
  int64_t Arrivals() const { return arrivals_; }
  int64_t RejectedBytes() const { return receiver_.RejectedBytes(); }
  int64_t Frames() const { return receiver_.Frames(); }
  bool InBody() const { return receiver_.InBody(); }
  TBuffer& Buffer() { return *buffer_; }
  const TBuffer& Buffer() const { return *buffer_; }

 protected:
  int64_t bytes_in_ = 0;
  int64_t arrivals_ = 0;
  std::unique_ptr<TBuffer> buffer_;
  TFrameReceiver receiver_;
};
