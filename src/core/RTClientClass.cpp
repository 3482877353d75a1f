/*
 * Puts a client slot back to what a new client starts with.
 */
#include "core/RTClientClass.h"

void TRTClient::Reset() {
  selected_scrips.Clear();
  broadcast_mode = 1;
}
