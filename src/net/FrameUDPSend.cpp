/*
 * Sends each frame handed to it as one UDP datagram to a configured address and port, and exposes
 * the on/off state, the two settings and three counters through the owning component, each name
 * suffixed with the instance number. Declare must run before SetSend for open failures to reach
 * the owner's log. SetSend resets the counters, closes and maybe reopens the socket, then saves
 * the settings. SendDatagram does nothing until the socket is open.
 */
#include "net/FrameUDPSend.h"

#include <exception>

#include <fmt/printf.h>

#include "support/UtilsRegistry.h"

namespace asio = boost::asio;

TFrameUDPSend::TFrameUDPSend(asio::io_context& io, int n) : number(n), socket_(io) {}

void TFrameUDPSend::Declare(Component& owner) {
  owner_ = &owner;
  const std::string n = std::to_string(number);
  // The switch reads the socket state, not a stored flag, so an open that failed shows as off.
  owner.AddSwitch("Send ? " + n, [this] { return Open(); }, [this](bool on) { SetSend(on); });
  owner.AddField("UDPSend" + n, [this] { return destination; }, [this](const std::string& v) { destination = v; });
  owner.AddField("UDPSendPort" + n, [this] { return std::to_string(port); }, [this](const std::string& v) {
    // std::stoi throws on text that is not a number, and the range check throws too, so a bad
    // entry such as "70000" leaves port unchanged.
    const int p = std::stoi(v);
    if (p < 1 || p > 65535) throw std::out_of_range("port 1..65535");
    port = p;
  });
  using Metric = Component::Metric;
  owner.AddCounter("Datagrams" + n, datagrams_sent, Metric::Total("datagrams_total").Labelled("destination", n));
  owner.AddCounter("Bytes" + n, bytes_sent, Metric::Total("sent_bytes_total").Labelled("destination", n));
  owner.AddCounter("LastLength" + n, last_length, Metric::Level("last_frame_bytes").Labelled("destination", n));
}

void TFrameUDPSend::LoadSettings() {
  destination = ReadSettingString("UDPSend" + std::to_string(number), destination);
  port = ReadSettingInteger("UDPSendPort" + std::to_string(number), port);
}

void TFrameUDPSend::SaveSettings() {
  WriteSettingString("UDPSend" + std::to_string(number), destination);
  WriteSettingInteger("UDPSendPort" + std::to_string(number), port);
}

void TFrameUDPSend::SetSend(bool on) {
  // The counters restart on every switch, whether on or off.
  datagrams_sent = bytes_sent = last_length = 0;
  boost::system::error_code ec;
  // Closing first lets a new switch-on pick up a changed destination or port. The error code keeps
  // a close of an unopened socket from throwing.
  socket_.close(ec);
  if (on) {
    try {
      // make_address throws on text that is not an IP address, which lands in the catch below.
      to_ = asio::ip::udp::endpoint(asio::ip::make_address(destination), static_cast<uint16_t>(port));
      socket_.open(asio::ip::udp::v4());
      socket_.set_option(asio::socket_base::broadcast(true));
      socket_.non_blocking(true);
    } catch (const std::exception& e) {
      // A partly opened socket is closed again, so Open() reports off.
      socket_.close(ec);
      if (owner_) owner_->Log().AddStamped(std::string("UDPSend ") + e.what());
    }
  }
  SaveSettings();
}

void TFrameUDPSend::SendDatagram(std::span<const uint8_t> data) {
  if (!Open()) return;
  boost::system::error_code ec;
  socket_.send_to(asio::buffer(data.data(), data.size()), to_, 0, ec);
  // A failed send, including would-block on the non-blocking socket, leaves all three counters
  // unchanged.
  if (ec) return;
  ++datagrams_sent;
  bytes_sent += static_cast<int32_t>(data.size());
  last_length = static_cast<int32_t>(data.size());
}
