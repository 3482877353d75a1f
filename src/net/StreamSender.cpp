#include "net/StreamSender.h"

#include <boost/asio/socket_base.hpp>
#include <exception>

#include <fmt/printf.h>

namespace asio = boost::asio;
using asio::ip::udp;

StreamSender::StreamSender(asio::io_context& io, const std::string& instance_name)
    : ConnectionBase(io, instance_name), udp_tx_(io), mcast_(io) {
  AddSettings({{"UDPSend", &udp_send_host, kDefaultUdpDestination},
               {"UdpSPort", &udp_send_port, 5501},
               {"UdpSOpen", &udp_send_saved_, false},
               {"MCastOpen", &multicast_saved_, false}});
  AddSwitch("MCast Connect ?", [this] { return MulticastOpen(); }, [this](bool on) { SetMulticast(on); });
  AddSwitch("Send ?", [this] { return UdpSendOpen(); }, [this](bool on) { SetUdpSend(on); });
  AddTextField("UDP Send To", udp_send_host);
  AddNumberField("UDP Send Port", udp_send_port);
  DeclareMulticastPlace(multicast);
  DeclareViewSwitches();
  AddField("Active Mode", [this] { return active_mode_; });
  DeclareSentTotals();
  LoadQuietly();
}

StreamSender::~StreamSender() {
  boost::system::error_code ec;
  udp_tx_.close(ec);
  mcast_.close(ec);
  SaveQuietly();
}

void StreamSender::ReopenSaved() {
  if (multicast_saved_) SetMulticast(true);
  if (udp_send_saved_) SetUdpSend(true);
}

void StreamSender::SetMulticast(bool open) {
  boost::system::error_code ec;
  mcast_.close(ec);
  multicast_saved_ = open;
  if (open) {
    try {
      mcast_.open(udp::v4());
      mcast_.set_option(asio::socket_base::reuse_address(true));  // the port is shared
      mcast_to_ = JoinMulticast(mcast_, multicast);
      LogLine("MCastConnect", fmt::sprintf("Port %d", MulticastBoundPort()));
      SetTitle(InstanceName() + " MCast " + multicast.group);
      OnConnectionEvent("MCast", multicast.group, multicast.port, true, "");
    } catch (const std::exception& e) {
      mcast_.close(ec);
      LogLine("MCastConnect", e.what());
    }
  }
  SaveQuietly();
}

void StreamSender::SetUdpSend(bool open) {
  sent_blocks_ = sent_bytes_ = 0;
  boost::system::error_code ec;
  udp_tx_.close(ec);
  udp_send_saved_ = open;
  if (open) {
    try {
      udp_tx_.open(udp::v4());
      udp_tx_.set_option(asio::socket_base::broadcast(true));
      udp_tx_.bind(udp::endpoint(asio::ip::address_v4::any(), 0));
      udp_tx_to_ = udp::endpoint(asio::ip::make_address(udp_send_host), static_cast<uint16_t>(udp_send_port));
      const int local = udp_tx_.local_endpoint().port();
      LogLine("UDPSend", fmt::sprintf("Receive Port %d", local));
      SetTitle(fmt::sprintf("%s UDP Send %d", InstanceName(), local));
      OnConnectionEvent("UDPSend", udp_send_host, udp_send_port, true,
                        fmt::sprintf("SendTo %s on %d ", udp_send_host, udp_send_port));
    } catch (const std::exception& e) {
      udp_tx_.close(ec);
      LogLine("UDPSend", e.what());
    }
  }
  SaveQuietly();
}

bool StreamSender::SentDatagram(const boost::system::error_code& ec, size_t length) {
  if (ec) return false;
  ++sent_blocks_;
  sent_bytes_ += static_cast<int64_t>(length);
  return true;
}

bool StreamSender::SendUdp(std::span<const uint8_t> data) {
  if (!udp_tx_.is_open()) return false;
  boost::system::error_code ec;
  udp_tx_.send_to(asio::buffer(data.data(), data.size()), udp_tx_to_, 0, ec);
  if (!SentDatagram(ec, data.size())) return false;
  ViewLine(DataOut(), static_cast<int32_t>(data.size()),
           static_cast<int32_t>(data.size()) > kLongDatagram ? "UDP??" : "UDP");
  return true;
}

bool StreamSender::SendMulticast(std::span<const uint8_t> data) {
  if (!mcast_.is_open()) return false;
  boost::system::error_code ec;
  mcast_.send_to(asio::buffer(data.data(), data.size()), mcast_to_, 0, ec);
  ViewLine(DataOut(), static_cast<int32_t>(data.size()), "MCast");
  return SentDatagram(ec, data.size());
}

bool StreamSender::Send(std::span<const uint8_t> data) {
  if (mcast_.is_open()) return SendMulticast(data);
  return SendUdp(data);
}
