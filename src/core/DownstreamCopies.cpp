#include "core/DownstreamCopies.h"

DownstreamCopies::DownstreamCopies(boost::asio::io_context& io, bool offered) : io_(io), offered_(offered) {
  udp_server_ = std::make_unique<TFormUDPServer>(io_);
  udp_server_v2_ = std::make_unique<TFormUDPServerV2>(io_);
  udp_server_->SetMenu("Sending", "UDP Server");
  udp_server_v2_->SetMenu("Sending", "UDP Multiple");
  udp_server_->SetVisible(offered_);
  udp_server_v2_->SetVisible(offered_);
}

DownstreamCopies::~DownstreamCopies() = default;

void DownstreamCopies::CreateSenders() {
  const char* names[2] = {"W5TICKORASEND", "W5TICKORASEND2"};
  const char* entries[2] = {"MCast/UDP 1", "MCast/UDP 2"};
  for (size_t i = 0; i < 2; ++i) {
    auto sender = std::make_unique<StreamSender>(io_, names[i]);
    sender->SetMenu("Sending", entries[i]);
    sender->SetVisible(offered_);
    sender->ReopenSaved();
    senders_[i] = std::move(sender);
  }
}

void DownstreamCopies::Send(std::span<const uint8_t> frame) {
  for (auto& s : senders_)
    if (s) s->Send(frame);
  udp_server_->SendAll(frame);
  udp_server_v2_->SendAll(frame);
}
