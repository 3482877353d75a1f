#pragma once
// Cuts a byte stream into the pieces between end-of-message markers. A piece
// is handed on without its marker and with the end-of-line flag set; a piece
// longer than the line limit goes out in parts of that size with the flag
// cleared. A marker is only one where a frame may start: a frame whose header
// declares its length passes whole, markers inside it included. Bytes that
// may begin a marker or a header are held back until they can be judged.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "protocol/MsgPacket.h"

class TMarkerSplitter {
 public:
  static constexpr size_t kMaxLine = 65536;
  // What may be held beyond an unfinished line: an undecided marker or header.
  static constexpr size_t kMaxUndecided = sizeof(TFrameHead) + kMaxNameLength + sizeof(TFrameBodyHead);

  // Receives (piece, end of line); returns false to stop splitting (the
  // connection went away inside the callback).
  using Emit = std::function<bool(std::span<const uint8_t>, bool)>;

  // Frames announcing a longer body are not frames here, as in the readers.
  explicit TMarkerSplitter(std::string marker, int32_t max_data_length = kMaxDataLength)
      : marker_(std::move(marker)), max_data_length_(max_data_length) {}

  // False when an Emit asked to stop; the splitter is then unusable.
  bool Feed(std::span<const uint8_t> data, const Emit& emit);
  size_t Held() const { return pending_.size(); }

 private:
  // Walks pending_ from scanned_ to where nothing more can be judged;
  // markers found end the line. False when an Emit asked to stop.
  bool Scan(size_t& start, const Emit& emit);

  std::string marker_;
  int32_t max_data_length_;
  std::vector<uint8_t> pending_;
  size_t scanned_ = 0;      // bytes of pending_ already judged
  int64_t frame_left_ = 0;  // bytes of the frame in progress not yet judged
};
