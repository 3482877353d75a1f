// The upstream message handler over arbitrary bytes from a hostile upstream:
// fed in arrivals of the size the first byte picks, cut on each pass.
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "net/MsgHandler.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = data[0] == 0 ? size : data[0];
  const std::span<const uint8_t> stream(data + 1, size - 1);
  boost::asio::io_context io;
  TFormMsgHandler handler(io, "Fuzz Handler");
  handler.show = handler.show_in = handler.show_out = true;
  int64_t delivered = 0;
  handler.OnMessage.Set([&](int32_t source, const TReceivedMsg& m) {
    Check(source == 9001);
    Check(m.body_format != 'L');
    Check(m.data_length == static_cast<int32_t>(m.data.size()));
    Check(m.data_length <= TFormMsgHandler::kMaxDataLength * 50 + 2048);
    ++delivered;
  });
  for (size_t at = 0; at < stream.size(); at += chunk) {
    handler.Feed("TCP", 9001, 0, stream.subspan(at, std::min(chunk, stream.size() - at)));
    handler.Process();
  }
  Check(handler.ReceivedBytes() == static_cast<int64_t>(stream.size()));
  Check(delivered <= handler.Frames());
  Check(handler.Flow().Lines().size() < 150);
  return 0;
}
