#pragma once
// Five independent UDP copies of the live stream.
#include <array>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <span>

#include "net/FrameUDPSend.h"
#include "support/Component.h"

class TFormUDPServer : public Component {
 public:
  static constexpr int kSenders = 5;

  explicit TFormUDPServer(boost::asio::io_context& io);

  // Every open sender sends the frame; the count is of senders tried.
  int SendAll(std::span<const uint8_t> data);
  TFrameUDPSend& Sender(int number) { return *senders_.at(static_cast<size_t>(number - 1)); }

 private:
  std::array<std::unique_ptr<TFrameUDPSend>, kSenders> senders_;
};
