// A client's byte stream as the client server cuts it at the end-of-message
// marker and the message queue reassembles frames from the pieces. The first
// input byte picks how the stream is cut into arrivals.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <span>
#include <string>

#include "net/MsgServer.h"
#include "net/TCPServer.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// The stream as the splitter should leave it, judged in one pass: markers
// taken out where a frame may start, frames passed whole. What cannot be
// judged yet at the end stays as it is.
std::string WithoutMarkersBetweenFrames(std::span<const uint8_t> stream) {
  const std::string marker = TFormTCPServer::kMarker;
  std::string out;
  size_t at = 0;
  while (at < stream.size()) {
    const std::span<const uint8_t> rest = stream.subspan(at);
    const size_t n = std::min(rest.size(), marker.size());
    if (std::memcmp(rest.data(), marker.data(), n) == 0) {
      if (n < marker.size()) break;
      at += n;
      continue;
    }
    const TFrameHeadCheck head = CheckFrameHead(rest, kMaxDataLength);
    if (head.result == TFrameHeadCheck::Result::NeedMore) break;
    const size_t take = head.result == TFrameHeadCheck::Result::Frame
                            ? static_cast<size_t>(std::min<int64_t>(head.FrameLength(), static_cast<int64_t>(rest.size())))
                            : 1;
    out.append(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(take));
    at += take;
  }
  return out.append(stream.begin() + static_cast<std::ptrdiff_t>(at), stream.end());
}

TFormMsgServer& Queue() {
  static TFormMsgServer queue;  // a component: made once
  return queue;
}

TClientSession& Client() {
  static TClientSession client;
  return client;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = static_cast<size_t>(data[0]) * 613 + 1;
  const std::span<const uint8_t> stream(data + 1, size - 1);

  TFormMsgServer& queue = Queue();
  TClientSession& client = Client();
  client.record.slot = 1;
  client.record.session = 99;
  client.record.connected = 1;
  client.Reset(TClientSession::Clock::now());
  queue.OnMessage.Set([](TClientSession& from, const TReceivedMsg& m) {
    Check(from.record.session == 99);
    Check(m.data_length == static_cast<int32_t>(m.data.size()));
  });

  TMarkerSplitter splitter(TFormTCPServer::kMarker);
  std::string joined;
  for (size_t at = 0; at < stream.size(); at += chunk) {
    const auto arrival = stream.subspan(at, std::min(chunk, stream.size() - at));
    Check(splitter.Feed(arrival, [&](std::span<const uint8_t> piece, bool) {
      Check(!piece.empty() && piece.size() <= TMarkerSplitter::kMaxLine);
      joined.append(piece.begin(), piece.end());
      queue.ReceiveData(client, piece);
      return true;
    }));
    Check(splitter.Held() <= TMarkerSplitter::kMaxLine + TMarkerSplitter::kMaxUndecided);
  }
  // Nothing is lost or made up: the pieces and what is held are the stream
  // without the markers between its frames.
  const std::string expected = WithoutMarkersBetweenFrames(stream);
  Check(joined.size() + splitter.Held() == expected.size());
  Check(std::memcmp(joined.data(), expected.data(), joined.size()) == 0);
  client.record.connected = 0;
  client.Reset(TClientSession::Clock::now());
  return 0;
}
