#pragma once
// The tick record as the tick builders, the rebuild and the parsers use it.
// The record itself lives with the data log that keys and stores it.
#include "store/Tick2Record.h"

// Exchange letters of the records this server makes.
namespace exch {
constexpr char kNseCash = 'N';
constexpr char kNseFO = 'F';
constexpr char kNseCurrency = 'U';
constexpr char kBse = 'B';
constexpr char kBseIndex = 'R';
constexpr char kMcx = 'M';
constexpr char kNcdex = 'X';
}  // namespace exch
