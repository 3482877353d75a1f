#pragma once
// The byte container every frame, body and stream of the protocol uses.
#include <cstdint>
#include <vector>

using Bytes = std::vector<uint8_t>;
