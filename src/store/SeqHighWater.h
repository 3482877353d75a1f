#pragma once
// The high-water mark of the day's sequence counter: no number above it has
// ever been given. It lives in a small file beside the day's table and is
// raised on disk before any number above it is given, a block of numbers at
// a time (as databases reserve sequence values), so one write covers many
// ticks. A restart starts the counter above the mark, so no number is given
// twice whatever happened to the table.
//
// The file holds the mark as 10 decimal digits and a line end.
#include <cstdint>
#include <string>

class TSeqHighWater {
 public:
  static constexpr int32_t kBlock = 1000;

  TSeqHighWater() = default;
  ~TSeqHighWater();
  TSeqHighWater(const TSeqHighWater&) = delete;
  TSeqHighWater& operator=(const TSeqHighWater&) = delete;

  // Reads the mark kept at path (0 when there is none yet). False, with the
  // reason, when the file cannot be read or holds no mark; the mark is then
  // 0 and the next Cover writes a new one.
  bool Open(const std::string& path, std::string* why);
  void Close();
  int32_t Mark() const { return mark_; }
  // Forgets a mark found damaged: the next Cover writes a sound one over it.
  void Forget() { mark_ = 0; }
  // Makes sure seq is at or below the mark on disk; throws std::runtime_error
  // when the mark cannot be written (the number must not be given then).
  void Cover(int32_t seq) {
    if (seq > mark_) Raise(seq);
  }

 private:
  void Raise(int32_t seq);

  std::string path_;
  int fd_ = -1;
  int32_t mark_ = 0;
};
