#pragma once
// One client session object per client slot, kept for the whole run and
// reset on every connect and disconnect.
#include <cstdint>

#include "core/ScripList.h"
#include "store/Tick2Record.h"

class TRTClient {
 public:
  explicit TRTClient(int32_t number) : number(number) {}

  // What a new client on the slot starts with.
  void Reset();

  int32_t number;
  int32_t broadcast_mode = 1;  // kept as the client sent it; nothing reads it
  TScripCollection selected_scrips;
};
