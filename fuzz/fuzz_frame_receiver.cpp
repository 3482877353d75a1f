// The frame receiving loop over arbitrary bytes, as a client slot runs it
// (no length bound, decompression on) and as an upstream link runs it (16 MiB
// bound). The first input byte picks how the stream is cut into arrivals.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>

#include "protocol/ClassProcessorMsg.h"
#include "protocol/MsgPacket.h"
#include "protocol/Sockbuf.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckBuffer(const TBuffer& b) {
  Check(0 <= b.ReadPosition() && b.ReadPosition() <= b.WritePosition() && b.WritePosition() < b.Capacity());
}

void CheckMessage(const TReceivedMsg& m) {
  Check(m.data_length == static_cast<int32_t>(m.data.size()));
  Check(m.body_format != 'L');
  Check(!m.undecodable || m.body_format == 'C' || m.data.empty());
  Check(m.name.size() <= 255);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = data[0] == 0 ? size : data[0];
  const std::span<const uint8_t> stream(data + 1, size - 1);

  TProcessorPacket slot;
  slot.decompress = true;
  slot.SetSlotNumber(1);
  slot.connection_id = 1;
  int64_t delivered = 0;
  slot.OnMessage.Set([&](int32_t, const TReceivedMsg& m) {
    CheckMessage(m);
    ++delivered;
  });

  TBuffer link_buffer(5120);
  TFrameReceiver link(16777216);
  link.OnMessage.Set([](TReceivedMsg& m) {
    RestoreBody(m);
    CheckMessage(m);
  });

  for (size_t at = 0; at < stream.size(); at += chunk) {
    const auto piece = stream.subspan(at, std::min(chunk, stream.size() - at));
    slot.Receive(piece);
    CheckBuffer(slot.Buffer());
    link_buffer.Append(piece);
    link.Run(link_buffer);
    CheckBuffer(link_buffer);
  }
  Check(slot.BytesIn() == static_cast<int64_t>(stream.size()));
  Check(delivered <= slot.Frames());
  Check(slot.RejectedBytes() <= static_cast<int64_t>(stream.size()));
  return 0;
}
