#pragma once
// The order counts of one currency market picture, which its converted
// record has no room for: bid levels 1-5, then offer levels 1-5.
#include <cstdint>

#pragma pack(push, 1)
struct TNSECFOrderCounts {
  int32_t Bid[5];
  int32_t Offer[5];
};
#pragma pack(pop)
static_assert(sizeof(TNSECFOrderCounts) == 40);
