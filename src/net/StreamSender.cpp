/*
 * Sends each frame of the live stream as a single datagram, on the multicast socket when it is
 * open and on the UDP send socket otherwise. The constructor registers the settings and console
 * controls, then loads the saved values; ReopenSaved later reopens the paths that were saved open.
 * SetUdpSend and SetMulticast both go through SetPath, which closes the socket, records the
 * request, opens and configures it, then saves. Send picks the path, and SentDatagram updates the
 * sent totals only after a send that succeeded.
 */
#include "net/StreamSender.h"

#include <boost/asio/socket_base.hpp>
#include <exception>
#include <functional>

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
  // Loading comes last, after every setting is registered with the variable it fills.
  LoadQuietly();
}

// Closing the sockets leaves the saved open flags untouched, so paths open at shut-down are
// reopened by the next ReopenSaved. The error_code overloads keep close from throwing in the
// destructor.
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

// Both paths open and close alike; setup gives the path its own options and address.
void StreamSender::SetPath(udp::socket& socket, bool& saved, bool open, const char* category,
                           const std::function<void()>& setup) {
  boost::system::error_code ec;
  // Closing first makes every call start from a fresh socket, including a reopen of a path that is
  // already open.
  socket.close(ec);
  // The request is recorded before the open is tried, so a path whose open fails is still saved as
  // open and is tried again at the next start.
  saved = open;
  if (open) {
    try {
      socket.open(udp::v4());
      setup();
    } catch (const std::exception& e) {
      // Any throw from open or setup leaves the socket closed, so the open check reports the path
      // as down.
      socket.close(ec);
      LogLine(category, e.what());
    }
  }
  SaveQuietly();
}

void StreamSender::SetMulticast(bool open) {
  SetPath(mcast_, multicast_saved_, open, "MCastConnect", [this] {
    mcast_.set_option(asio::socket_base::reuse_address(true));  // the port is shared
    mcast_to_ = JoinMulticast(mcast_, multicast);
    LogLine("MCastConnect", fmt::sprintf("Port %d", MulticastBoundPort()));
    SetTitle(InstanceName() + " MCast " + multicast.group);
    OnConnectionEvent("MCast", multicast.group, multicast.port, true, "");
  });
}

void StreamSender::SetUdpSend(bool open) {
  // The sent totals restart on every open and close of the UDP path. Opening multicast does not
  // reset them.
  sent_blocks_ = sent_bytes_ = 0;
  SetPath(udp_tx_, udp_send_saved_, open, "UDPSend", [this] {
    udp_tx_.set_option(asio::socket_base::broadcast(true));
    // Port 0 lets the system choose the local port, which is read back below and logged as the
    // receive port.
    udp_tx_.bind(udp::endpoint(asio::ip::address_v4::any(), 0));
    udp_tx_to_ = udp::endpoint(asio::ip::make_address(udp_send_host), static_cast<uint16_t>(udp_send_port));
    const int local = udp_tx_.local_endpoint().port();
    LogLine("UDPSend", fmt::sprintf("Receive Port %d", local));
    SetTitle(fmt::sprintf("%s UDP Send %d", InstanceName(), local));
    OnConnectionEvent("UDPSend", udp_send_host, udp_send_port, true,
                      fmt::sprintf("SendTo %s on %d ", udp_send_host, udp_send_port));
  });
}

bool StreamSender::SentDatagram(const boost::system::error_code& ec, size_t length) {
  if (ec) return false;
  ++sent_blocks_;
  // The requested length is added, not a count returned by the socket.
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
  // The view line is written before the result is checked, so a failed multicast send still
  // appears in the view.
  ViewLine(DataOut(), static_cast<int32_t>(data.size()), "MCast");
  return SentDatagram(ec, data.size());
}

bool StreamSender::Send(std::span<const uint8_t> data) {
  // When both paths are open, everything goes by multicast and nothing goes by UDP.
  if (mcast_.is_open()) return SendMulticast(data);
  return SendUdp(data);
}
