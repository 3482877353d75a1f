#pragma once
// One UDP copy of the live stream: each frame goes as one datagram to a
// fixed destination. Part of a sender window; it adds its switch, fields
// and counters to the owner's surface, numbered after the frame.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <span>
#include <string>

#include "support/Component.h"

class TFrameUDPSend {
 public:
  static constexpr int32_t kDefaultPort = 10500;
  static constexpr const char* kDefaultDestination = "192.168.0.255";

  TFrameUDPSend(boost::asio::io_context& io, int number);
  void Declare(Component& owner);

  void LoadSettings();
  void SaveSettings();
  // "Send ?": on opens the port, off closes it; the settings are saved either way.
  void SetSend(bool on);
  bool Open() const { return socket_.is_open(); }
  // One datagram when open; errors are swallowed and not counted.
  void SendDatagram(std::span<const uint8_t> data);

  const int number;
  std::string destination = kDefaultDestination;
  int32_t port = kDefaultPort;
  int32_t datagrams_sent = 0;
  int32_t bytes_sent = 0;
  int32_t last_length = 0;

 private:
  Component* owner_ = nullptr;
  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint to_;
};
