// One record as the client prints it, whichever stream it came from.
#pragma once

#include <cstdint>
#include <string>

#include "store/Tick2Record.h"

// `source_key`/`source` name where the record came from in the JSON line
// ("frame" and the message name, or "subject" and the NATS subject).
void PrintRecord(const Tick2& t, int64_t seq, const char* source_key, const std::string& source, bool json);
