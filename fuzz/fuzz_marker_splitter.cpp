// A client's byte stream as the client server cuts it at the end-of-message
// marker and the message queue reassembles frames from the pieces. The first
// input byte picks how the stream is cut into arrivals.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "net/MsgServer.h"
#include "net/TCPServer.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// The stream with every marker taken out, scanning left to right.
std::string WithoutMarkers(std::span<const uint8_t> stream) {
  const std::string marker = TFormTCPServer::kMarker;
  std::string s(stream.begin(), stream.end()), out;
  size_t start = 0;
  for (size_t at; (at = s.find(marker, start)) != std::string::npos; start = at + marker.size())
    out += s.substr(start, at - start);
  return out + s.substr(start);
}

TFormMsgServer& Queue() {
  static TFormMsgServer queue;  // 250 readers: made once
  return queue;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = static_cast<size_t>(data[0]) * 613 + 1;
  const std::span<const uint8_t> stream(data + 1, size - 1);

  TFormMsgServer& queue = Queue();
  TConnectionRecord record;
  record.slot = 1;
  record.session = 99;
  queue.ResetSlot(record, true);
  queue.OnMessage.Set([](int32_t session, const TReceivedMsg& m) {
    Check(session == 99);
    Check(m.data_length == static_cast<int32_t>(m.data.size()));
  });

  TMarkerSplitter splitter(TFormTCPServer::kMarker);
  std::string joined;
  for (size_t at = 0; at < stream.size(); at += chunk) {
    const auto arrival = stream.subspan(at, std::min(chunk, stream.size() - at));
    Check(splitter.Feed(arrival, [&](std::span<const uint8_t> piece, bool) {
      Check(!piece.empty() && piece.size() <= TMarkerSplitter::kMaxLine);
      joined.append(piece.begin(), piece.end());
      queue.ReceiveData(record, piece);
      return true;
    }));
    Check(splitter.Held() <= TMarkerSplitter::kMaxLine + 7);
  }
  // Nothing is lost or made up: the pieces and what is held are the stream
  // without its markers.
  const std::string expected = WithoutMarkers(stream);
  Check(joined.size() + splitter.Held() == expected.size());
  Check(std::memcmp(joined.data(), expected.data(), joined.size()) == 0);
  queue.ResetSlot(record, false);
  return 0;
}
