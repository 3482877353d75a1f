#pragma once
// A copy of the live stream for another site: every frame goes out as one
// datagram, by multicast when that path is open, else by UDP.
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "net/ConnectionBase.h"

class StreamSender : public ConnectionBase {
 public:
  // A datagram longer than this may be cut on the way; the data view marks it.
  static constexpr int32_t kLongDatagram = 1200;
  static constexpr const char* kDefaultUdpDestination = "127.0.0.1";

  StreamSender(boost::asio::io_context& io, const std::string& instance_name);
  ~StreamSender() override;

  // Opens the paths that were open at the last save.
  void ReopenSaved();
  void SetUdpSend(bool open);
  void SetMulticast(bool open);
  bool Send(std::span<const uint8_t> data);
  bool SendUdp(std::span<const uint8_t> data);
  bool SendMulticast(std::span<const uint8_t> data);

  bool UdpSendOpen() const { return udp_tx_.is_open(); }
  bool MulticastOpen() const { return mcast_.is_open(); }
  uint16_t MulticastBoundPort() const { return BoundPort(mcast_); }

  // Operator fields held in the settings.
  std::string udp_send_host = kDefaultUdpDestination;
  int32_t udp_send_port = 5501;
  MulticastPlace multicast;

 private:
  void SetPath(boost::asio::ip::udp::socket& socket, bool& saved, bool open, const char* category,
               const std::function<void()>& setup);
  bool SentDatagram(const boost::system::error_code& ec, size_t length);

  // "Send ?" and "MCast Connect ?" as saved: reopened at start.
  bool udp_send_saved_ = false, multicast_saved_ = false;
  boost::asio::ip::udp::socket udp_tx_, mcast_;
  boost::asio::ip::udp::endpoint udp_tx_to_, mcast_to_;
};
