#pragma once
// A batch stream with a flush rule by size and age: tick builders collect
// records here and hand the batch on when FlushDue says so.
#include <cstdint>

#include "protocol/Bytes.h"
#include "support/DateTime.h"

class TBufferedMS {
 public:
  TBufferedMS();

  // Bytes at which a batch is due, and milliseconds after which it is due.
  void SetLimits(int32_t size_limit, int32_t age_limit_ms);
  // Yes when the stream holds bytes and has reached the size limit or the
  // age limit since the last yes; a yes counts a flush and restarts the age.
  bool FlushDue();

  // The owner appends records here and empties it after handing it on.
  Bytes& Stream() { return stream_; }
  void Write(const void* data, size_t length);

  int64_t Flushes() const { return flushes_; }
  int32_t SizeLimit() const { return size_limit_; }
  int32_t AgeLimit() const { return age_limit_ms_; }
  TDateTime LastFlush() const;

 private:
  Bytes stream_;
  int64_t flushes_ = 0;
  int32_t size_limit_ = 1024;
  int32_t age_limit_ms_ = 0;
  int64_t last_flush_ms_ = 0;  // on the injectable clock
};
