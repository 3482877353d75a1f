#include "protocol/ClassProcessorMsg.h"

TProcessorPacket::TProcessorPacket() { receiver_.OnMessage.Set(this, &TProcessorPacket::Complete); }

void TProcessorPacket::Receive(const void* data, int32_t length) {
  Feed(data, length);
  receiver_.Run(*buffer_);
}

void TProcessorPacket::Receive(std::span<const uint8_t> data) {
  Feed(data);
  receiver_.Run(*buffer_);
}

// Runs inside the receiver's delivery, which catches what is thrown here and
// empties the data afterwards.
void TProcessorPacket::Complete(TReceivedMsg& message) {
  if (decompress) {
    if (message.body_format == kFormatForeign) message.undecodable = true;
    else RestoreBody(message);
  }
  OnMessage(connection_id, message);
}
