/*
 * Sends each frame as one UDP datagram to every address in an editable text list, all on one port.
 * The list and port are edited through fields that refuse changes while sending. Turning "Send ?"
 * on saves the list to its file and opens a non-blocking, broadcast-enabled IPv4 socket for each
 * usable line. SendAll counts every frame handed in and returns how many datagrams went out
 * without error. Turning sending off, or destroying the component, closes the sockets.
 */
#include "net/UDPServerV2.h"

#include <exception>
#include <fstream>
#include <sstream>

#include "support/UtilsDir.h"
#include "support/UtilsRegistry.h"

namespace asio = boost::asio;

namespace {

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

TFormUDPServerV2::TFormUDPServerV2(asio::io_context& io) : Component("UDP Multiple", "UDP Multiple"), io_(io) {
  AddSwitch("Send ?", [this] { return sending_; }, [this](bool on) { SetSend(on); });
  AddField("Destinations", [this] { return destinations; }, [this](const std::string& v) {
    if (sending_) throw std::runtime_error("the list is locked while sending");
    destinations = v;
  });
  AddField("Port", [this] { return std::to_string(port); }, [this](const std::string& v) {
    if (sending_) throw std::runtime_error("the port is locked while sending");
    // std::stoi throws on non-numeric text before the range check, so a bad entry leaves the port
    // unchanged.
    const int p = std::stoi(v);
    if (p < 1 || p > 65535) throw std::out_of_range("port 1..65535");
    port = p;
    WriteSettingInteger("UDPServerUDPSendPort", port);
  });
  AddField("Hint", [this] { return std::to_string(ports_.size()); });
  AddCounter("Count", handed_in, Metric::Total("frames_total"));
  AddCounter("Bytes", bytes_in, Metric::Total("bytes_total"));
  AddCounter("LastLength", last_length, Metric::Level("last_frame_bytes"));
  AddCounter("Ports", [this] { return static_cast<double>(ports_.size()); });
  AddCommand("Load", [this] { LoadList(); });
  try {
    port = ReadSettingInteger("UDPServerUDPSendPort", kDefaultPort);
    LoadList();
  } catch (const std::exception& e) {
    Log().AddStamped(e.what());
  }
}

// A failed save is swallowed so the destructor still goes on to close every port.
TFormUDPServerV2::~TFormUDPServerV2() {
  try {
    SaveList();
  } catch (const std::exception&) {
  }
  ClosePorts();
}

std::string TFormUDPServerV2::ListFile() const { return ExecutableDirectory() + "/" + kFileName + ".txt"; }

void TFormUDPServerV2::LoadList() {
  std::ifstream in(ListFile());
  // A missing or unreadable file leaves the current list as it is.
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  destinations = text.str();
}

void TFormUDPServerV2::SaveList() const {
  std::ofstream out(ListFile(), std::ios::trunc);
  out << destinations;
  // The stream state is checked only after writing, so a failed open and a failed write both end
  // in this exception.
  if (!out) throw std::runtime_error("cannot write " + ListFile());
}

void TFormUDPServerV2::SetSend(bool on) {
  if (!on) {
    ClosePorts();
    sending_ = false;
    return;
  }
  // The counters restart with each start of sending.
  handed_in = bytes_in = last_length = 0;
  SaveList();  // the ports always match the saved file
  // Sockets from an earlier start are closed first, so switching on again does not duplicate
  // destinations.
  ClosePorts();
  std::istringstream lines(destinations);
  for (std::string line; std::getline(lines, line);) {
    line = Trim(line);
    if (line.empty()) continue;
    try {
      auto p = std::make_unique<Port>(Port{asio::ip::udp::socket(io_), {}});
      // make_address does no name lookup and throws on anything that is not a numeric address; the
      // catch below then skips that line.
      p->to = asio::ip::udp::endpoint(asio::ip::make_address(line), static_cast<uint16_t>(port));
      p->socket.open(asio::ip::udp::v4());
      p->socket.set_option(asio::socket_base::broadcast(true));
      p->socket.non_blocking(true);
      ports_.push_back(std::move(p));
    } catch (const std::exception&) {
      // A destination that cannot be opened is skipped.
    }
  }
  sending_ = true;
}

void TFormUDPServerV2::ClosePorts() {
  while (!ports_.empty()) {
    boost::system::error_code ec;
    ports_.back()->socket.close(ec);
    ports_.pop_back();
  }
}

// A failed send, including would_block on these non-blocking sockets, is neither counted nor
// retried.
int TFormUDPServerV2::SendAll(std::span<const uint8_t> data) {
  ++handed_in;
  bytes_in += static_cast<int32_t>(data.size());
  last_length = static_cast<int32_t>(data.size());
  int count = 0;
  for (auto& p : ports_) {
    if (!p->socket.is_open()) continue;
    boost::system::error_code ec;
    p->socket.send_to(asio::buffer(data.data(), data.size()), p->to, 0, ec);
    if (!ec) ++count;
  }
  return count;
}
