#include "core/DataPacket.h"

#include "protocol/UtilsLZO.h"
#include "support/Clock.h"

void TDataPacket::Reset() {
  compressed = false;
  end_marker = 'M';
  finished = false;
  finish_time = 0;
  text_body.clear();
  body.clear();
}

void TDataPacket::Finish() {
  if (finished) return;
  finished = true;
  finish_time = Now();
  if (end_marker == 'P') body.clear();
  if (end_marker == 'S') body.assign(text_body.begin(), text_body.end());
  body.push_back(static_cast<uint8_t>(end_marker));
  if (coding != 'L' || body.size() <= kCompressAbove) return;
  Bytes packed;
  if (TryCompress(body, packed)) {
    body.swap(packed);
    compressed = true;
  }
}
