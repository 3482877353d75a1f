#pragma once
// The data callback of a feed connection and the entry of every parser
// (ProcessBlock): source name ("UDP", "MCast", "TCP", or a replayed file
// kind), source number, arrival time, and the block exactly as received.
// The bytes belong to the caller and are valid only during the call.
#include <cstdint>
#include <span>
#include <string>

#include "support/DateTime.h"
#include "support/Slot.h"

using DataCallback = Slot<void(const std::string& source, int32_t number, TDateTime time, std::span<const uint8_t> data)>;
