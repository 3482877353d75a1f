/*
 * Collects tick records into a buffered batch stream and hands the stream on through OnTickBatch
 * once the buffer reports a flush due, either at a flagged write or at a parser's end-of-block
 * signal. Each handed batch gets the next batch number, which also fills in the name format. The
 * stream is emptied after the receiver returns.
 */
#include "ticks/TickBatchOutput.h"

#include <fmt/printf.h>
#include <strings.h>

namespace {

// The match ignores case, and text shorter than the prefix never matches.
bool StartsWithNoCase(const std::string& text, const char* prefix) {
  const size_t n = std::char_traits<char>::length(prefix);
  return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

}  // namespace

TTickBatchOutput::TTickBatchOutput(std::string name_format, int32_t size_limit, int32_t age_limit_ms)
    : name_format_(std::move(name_format)) {
  buffer_.SetLimits(size_limit, age_limit_ms);
}

void TTickBatchOutput::WriteTick(const Tick2& record, bool flush) {
  // The log keys records by scrip number: under 1 every instrument would
  // share one key.
  if (record.ScripNo() <= 0) {
    ++no_scrip_;
  } else {
    buffer_.Write(record.Bytes(), tick2::kSize);
    ++ticks_written_;
    ++pending_;
  }
  // The flush request runs even when the record was refused, so a flagged write can still hand on
  // records already pending.
  if (flush) FlushTicks();
}

void TTickBatchOutput::FlushTicks() {
  if (!buffer_.FlushDue()) return;
  // The number is raised before naming, so with the default start of 10000 the first batch is
  // numbered and named 10001.
  ++batch_number_;
  const std::string name = fmt::sprintf(name_format_, batch_number_);
  OnTickBatch(0, 'R', name, buffer_.Stream(), batch_number_, 0);
  buffer_.Stream().clear();
  pending_ = 0;
}

void TTickBatchOutput::OnSignal(const std::string& /*source*/, const std::string& signal) {
  if (StartsWithNoCase(signal, "datapacket.over.") || StartsWithNoCase(signal, "etoken.over.")) FlushTicks();
}
