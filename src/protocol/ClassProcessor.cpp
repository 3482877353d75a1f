#include "protocol/ClassProcessor.h"

#include <limits>

void TProcessor::EnsureBuffer() {
  if (!buffer_) buffer_ = std::make_unique<TBuffer>(kBufferCapacity);
  Reset();
}

void TProcessor::Feed(const void* data, int32_t length) {
  if (length <= 0) return;
  const int32_t stored = buffer_->Append(data, length);
  ++arrivals_;
  bytes_in_ += length;
  // A frame with a hole in it can never be completed correctly.
  if (stored < length) receiver_.Abandon();
}

void TProcessor::Feed(std::span<const uint8_t> data) {
  while (!data.empty()) {
    const size_t n = std::min<size_t>(data.size(), std::numeric_limits<int32_t>::max() / 2);
    Feed(data.data(), static_cast<int32_t>(n));
    data = data.subspan(n);
  }
}

void TProcessor::Reset() {
  buffer_->Clear();
  if (buffer_->Capacity() > kKeepCapacity) buffer_->SetCapacity(kBufferCapacity);
  bytes_in_ = 0;
  arrivals_ = 0;
  receiver_.Reset();
}
