#pragma once
// Reading the server's stream back from NATS JetStream.
#include <atomic>
#include <cstdint>
#include <string>

#include "core/NatsNames.h"

struct NatsReadOptions {
  std::string url;
  std::string stream = nats_names::kStream;
  std::string subject = nats_names::kAllSubjects;
  int32_t from_seq = 0;   // 0: from the start of the stream (or from_time)
  std::string from_time;  // local time
  bool json = false;
  int64_t count = -1;
  double timeout = 5;  // seconds without a message that end the read; 0: never
};

// Prints every record as subscribe does, from messages of a record each or
// batch messages alike; gaps are checked over the whole stream's chain of
// SeqNos (each message names the one before it), so only when the subject
// takes every record. 0 when done, 1 on a short count, 2 on errors, 3 when
// the chain has a gap or a duplicate or a message holds no whole records.
int ReadFromNats(const NatsReadOptions& o, const std::atomic<bool>& interrupted);
