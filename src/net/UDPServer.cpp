/*
 * Owns five numbered UDP senders, each declared on this component and loaded from settings, and
 * hands each frame to every sender that is open.
 */
#include "net/UDPServer.h"

#include <exception>

TFormUDPServer::TFormUDPServer(boost::asio::io_context& io) : Component("UDP Server", "UDP Server") {
  for (int i = 0; i < kSenders; ++i) {
    senders_[static_cast<size_t>(i)] = std::make_unique<TFrameUDPSend>(io, i + 1);
    auto& s = *senders_[static_cast<size_t>(i)];
    s.Declare(*this);
    // A settings load failure is only logged; the sender is still kept.
    try {
      s.LoadSettings();
    } catch (const std::exception& e) {
      Log().AddStamped(e.what());
    }
  }
}

int TFormUDPServer::SendAll(std::span<const uint8_t> data) {
  int count = 0;
  for (auto& s : senders_) {
    if (!s->Open()) continue;
    s->SendDatagram(data);
    ++count;
  }
  return count;
}
