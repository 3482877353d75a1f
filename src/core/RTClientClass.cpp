#include "core/RTClientClass.h"

void TRTClient::Reset() {
  TickStream().swap(reply_stream);
  selected_scrips.Clear();
  broadcast_mode = 1;
}
