/*
 * Carries data for one component over a TCP client link, a UDP receive socket, a multicast socket
 * and a UDP send socket, all run by one asio io_context. The constructor reads the server list and
 * the per-instance settings, and operator edits save them again at once. TCP runs Connect,
 * StartConnect, ConnectResult and then a TcpRead loop, with ReconnectTick retrying. The UDP and
 * multicast paths wait for readability and drain in batches into Datagram. Every async handler
 * holds a weak_ptr to life_, which the destructor resets, so handlers still queued return without
 * touching members.
 */
#include "net/SocketConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>

#include <fmt/printf.h>

#include "support/Clock.h"
#include "support/IniFile.h"
#include "support/UtilsDir.h"
#include "support/UtilsRegistry.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// Entry i of the server list is read and written under key kServerKeys[i] in section "Server", in
// both the main and the override ini file.
constexpr std::array<const char*, TFormSocketConnection::kServerEntries> kServerKeys = {
    "one", "two", "three", "four", "five", "six", "seven"};

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Always exactly the first 8 bytes of kMarker, which is what line-marker mode appends after each
// TCP message.
std::span<const uint8_t> MarkerBytes() {
  return {reinterpret_cast<const uint8_t*>(TFormSocketConnection::kMarker), 8};
}

}  // namespace

// Every socket and timer shares io, so their handlers run only where that context is run, one at a
// time per thread running it.
TFormSocketConnection::TFormSocketConnection(asio::io_context& io, const std::string& instance_name)
    : Component(instance_name, instance_name + " Connection"), io_(io), tcp_(io), connect_timeout_(io),
      udp_rx_(io), udp_tx_(io), mcast_(io), reconnect_timer_(io, kReconnectMs), flow_timer_(io, kFlowCheckMs),
      flush_timer_(io), event_timer_(io) {
  SetKind("TFormSocketConnection");
  Log().SetMaxLines(kLogLines);
  // Data In and Data Out get one line per block through ViewLine and keep at most kDataViewLines
  // lines.
  data_in_ = &AddLog("Data In");
  data_out_ = &AddLog("Data Out");
  data_in_->SetMaxLines(kDataViewLines);
  data_out_->SetMaxLines(kDataViewLines);
  // The one fixed buffer every async_read_some fills, so one read never returns more than
  // kBufferSize bytes.
  tcp_in_.resize(kBufferSize);
  reconnect_timer_.OnTimer.Set(this, &TFormSocketConnection::ReconnectTick);
  flow_timer_.OnTimer.Set(this, &TFormSocketConnection::FlowCheck);
  // The surface is declared before the settings are read, so the getters it registers first show
  // the members' default values.
  DeclareSurface();
  // A settings failure is logged, not thrown, so the component is still built; whatever was read
  // before the failure stays.
  try {
    ReadServerList();
    LoadSettings(instance_name);
  } catch (const std::exception& e) {
    LogLine("Settings", e.what());
  }
}

TFormSocketConnection::~TFormSocketConnection() {
  // These two steps come first: a handler completed by the cancels and closes below then finds
  // destroying_ set or life_ expired and returns.
  destroying_ = true;
  // Callbacks are dropped before the sockets close, so no outside code runs while the object is
  // being torn down.
  ClearDataCallbacks();
  OnConnectionEvent.Clear();
  reconnect_timer_.SetEnabled(false);
  flow_timer_.SetEnabled(false);
  auto_reconnect_ = false;
  life_.reset();  // handlers still queued see it gone
  boost::system::error_code ec;
  connect_timeout_.cancel();
  flush_timer_.cancel();
  event_timer_.cancel();
  // Closing finishes any pending read, write wait or connect with operation_aborted; those
  // handlers return on the expired life.
  tcp_.close(ec);
  udp_rx_.close(ec);
  udp_tx_.close(ec);
  mcast_.close(ec);
  try {
    // Saved last and silently, since a destructor must not throw.
    SaveSettings();
  } catch (const std::exception&) {
  }
}

void TFormSocketConnection::DeclareSurface() {
  // Connect is offered only while TCP is enabled, unconnected and no connect is under way;
  // Disconnect whenever TCP is enabled.
  AddCommand("Connect", [this] { Connect(); }, {}, [this] { return tcp_enabled_ && !tcp_connected_ && !connecting_; });
  AddCommand("Disconnect", [this] { Disconnect(); }, {}, [this] { return tcp_enabled_; });
  AddSwitch("Auto Reconnect ?", [this] { return auto_reconnect_; }, [this](bool on) { SetAutoReconnect(on); },
            [this] { return tcp_enabled_ && reconnect_offered_; });
  AddSwitch("Auto Shift", [this] { return auto_shift_; }, [this](bool on) { auto_shift_ = on; },
            [this] { return tcp_enabled_ && auto_shift_offered_; });
  // These three switches show whether the socket is open, not the saved flag, so a failed open
  // shows as off.
  AddSwitch("UDP Connect ?", [this] { return UdpReceiveOpen(); }, [this](bool on) { SetUdpReceive(on); },
            [this] { return udp_receive_enabled_; });
  AddSwitch("MCast Connect ?", [this] { return MulticastOpen(); }, [this](bool on) { SetMulticast(on); },
            [this] { return multicast_enabled_; });
  AddSwitch("Send ?", [this] { return UdpSendOpen(); }, [this](bool on) { SetUdpSend(on); },
            [this] { return udp_send_enabled_; });
  AddSwitch("Loopback", loopback);
  AddSwitch("Update Status", update_status);
  AddSwitch("Show", show_data);
  AddSwitch("Time", show_time);
  // The flow timer runs while either check is on and stops when both are off.
  AddSwitch("Inflow check?", [this] { return inflow_check_; }, [this](bool on) {
    inflow_check_ = on;
    flow_timer_.SetEnabled(inflow_check_ || outflow_check_);
  });
  AddSwitch("Outflow check?", [this] { return outflow_check_; }, [this](bool on) {
    outflow_check_ = on;
    flow_timer_.SetEnabled(inflow_check_ || outflow_check_);
  });

  // An operator's edit is saved at once, so a restart keeps it.
  auto text = [this](std::string& s) {
    // Gives a getter and a trimming setter bound by reference to a string member, so each field
    // edits that member directly for the object's lifetime.
    return std::pair{std::function<std::string()>([&s] { return s; }),
                     std::function<void(const std::string&)>([this, &s](const std::string& v) {
                       s = Trim(v);
                       SaveSettings();
                     })};
  };
  auto number = [this](int32_t& n) {
    return std::pair{std::function<std::string()>([&n] { return std::to_string(n); }),
                     std::function<void(const std::string&)>([this, &n](const std::string& v) {
                       // The text is parsed through FieldNumber with the range 0..65535, and the
                       // setting is saved only if that call returns.
                       n = FieldNumber(v, 0, 65535);
                       SaveSettings();
                     })};
  };
  AddField("Server", [this] { return server_field_; }, [this](const std::string& v) {
    // SetServer throws for a fixed entry or a locked link, and then SaveSettings is skipped.
    SetServer(v);
    SaveSettings();
  });
  AddField("Port", [this] { return std::to_string(tcp_port_); }, [this](const std::string& v) {
    // With server_locked_ set the port cannot be changed here, and nothing is saved.
    if (server_locked_) throw std::runtime_error("the port is fixed for this link");
    SetPort(FieldNumber(v, 0, 65535));
    SaveSettings();
  });
  // Shown 1-based, kept 0-based: typing "6" selects index 5.
  AddField("Server No", [this] { return std::to_string(server_index_ + 1); },
           [this](const std::string& v) {
             ChooseServer(FieldNumber(v, 1, kServerEntries) - 1);
             SaveSettings();
           });
  // One read-only field per list entry, named Server1 upward.
  for (int i = 0; i < kServerEntries; ++i)
    AddField(fmt::sprintf("Server%d", i + 1), [this, i] { return server_list_[static_cast<size_t>(i)]; });
  auto [g1, s1] = text(udp_lan_ip);
  AddField("UDP LAN Card IP", g1, s1);
  auto [g2, s2] = text(udp_src_ip);
  AddField("UDP Valid Source IP", g2, s2);
  auto [g3, s3] = number(udp_receive_port);
  AddField("UDP Receive Port", g3, s3);
  auto [g4, s4] = text(udp_send_host);
  AddField("UDP Send To", g4, s4);
  auto [g5, s5] = number(udp_send_port);
  AddField("UDP Send Port", g5, s5);
  auto [g6, s6] = text(mcast_group);
  AddField("MCast Group", g6, s6);
  auto [g7, s7] = number(mcast_port);
  AddField("MCast Port", g7, s7);
  auto [g8, s8] = text(mcast_lan_ip);
  AddField("MCast LAN Card IP", g8, s8);
  auto [g9, s9] = text(mcast_src_ip);
  AddField("MCast Valid Source IP", g9, s9);
  AddField("Receive Buffer", [this] { return std::to_string(receive_buffer_size); }, [this](const std::string& v) {
    // Values below 65536 are raised to it (typing 1000 stores 65536); the size is applied by
    // SetReceiveBuffer only when a receive socket is next opened.
    receive_buffer_size = std::max(65536, FieldNumber(v, 0, 1 << 30));
    SaveSettings();
  });
  AddField("Active Mode", [this] { return active_mode_; });
  // "ok" means the last FlowCheck saw data in every checked direction, or no check has run yet.
  AddField("Flow", [this] {
    return fmt::sprintf("%s, alarms %d, kernel drops %lld", alarm_colour_ == "black" ? "ok" : "no data", alarm_count_,
                        static_cast<long long>(KernelDrops()));
  });
  AddField("Status", [this] {
    return fmt::sprintf("%lld blocks %lld bytes %s", static_cast<long long>(received_blocks_),
                        static_cast<long long>(received_bytes_), tcp_connected_ ? "TCP " + current_server_ : "");
  });
  // The block and byte totals restart when their socket is opened again,
  // which /metrics clients read as a counter reset.
  AddCounter("ReceivedBytes", received_bytes_, CounterKind::Total);
  // Shared by TCP and both receive paths; SetReceivePath sets both totals back to zero.
  AddCounter("ReceivedBlocks", received_blocks_, CounterKind::Total);
  AddCounter("SentBytes", sent_bytes_, CounterKind::Total);
  AddCounter("SentBlocks", sent_blocks_, CounterKind::Total);
  // These rates are derived from the same block and byte totals, so they also see the reset when a
  // receive path reopens.
  AddRate("Packets/s", received_blocks_);
  AddRate("Bytes/s", received_bytes_);
  AddCounter("FailedConnects", failed_connects_);  // since the last good connect
  AddCounter("Alarms", alarm_count_, CounterKind::Total);
  AddCounter("WrongSource", wrong_source_, CounterKind::Total);
  // Includes drops from sockets already closed, which CloseUdp folds into kernel_drops_.
  AddCounter("KernelDrops", [this] { return static_cast<double>(KernelDrops()); }, CounterKind::Total);
  AddCounter("ReceiveBufferGranted", receive_buffer_granted_);
  // Bytes still waiting in the TCP send buffer, that is bytes SendTcp took but Flush has not yet
  // written.
  AddCounter("SendBuffered", [this] { return static_cast<double>(send_buffer_.UnreadCount()); });
  AddCounter("SendDropped", send_dropped_, CounterKind::Total);
  // The TCP link only; open UDP or multicast sockets do not count as connected here.
  AddCounter("Connected", [this] { return tcp_connected_ ? 1.0 : 0.0; });
  AddCounter("Flow Alarm", [this] { return alarm_colour_ == "black" ? 0.0 : 1.0; });
  AddCounter("SecondsSinceLastPacket", [this] { return SecondsSinceLastPacket(); });
  // A last_packet_ of zero or less means no packet yet and shows "never".
  AddField("Last Packet", [this] { return last_packet_ > 0 ? FormatDateTime("hh:nn:ss", last_packet_) : std::string("never"); });
}

double TFormSocketConnection::SecondsSinceLastPacket() const {
  if (last_packet_ <= 0) return std::numeric_limits<double>::quiet_NaN();
  // Whole seconds: the age is read once a second, finer would only churn the pushes.
  return std::max(0.0, std::floor((Now() - last_packet_) * 86400.0));
}

// --- settings ---

void TFormSocketConnection::ReadServerList() {
  // Each entry is read with kDefaultServer as default and written back, so after UpdateFile the
  // main file lists every key.
  TIniFile ini(IniFilePath());
  for (int i = 0; i < kServerEntries; ++i) {
    auto& entry = server_list_[static_cast<size_t>(i)];
    entry = Trim(ini.ReadString("Server", kServerKeys[static_cast<size_t>(i)], kDefaultServer));
    ini.WriteString("Server", kServerKeys[static_cast<size_t>(i)], entry);
  }
  ini.UpdateFile();
  // When the override file exists it replaces entries from index 5 on, the ones ConnectResult
  // writes there after a typed address connects.
  if (::access(OverrideIniFilePath().c_str(), F_OK) == 0) {
    const TIniFile over(OverrideIniFilePath());
    // A key missing from the override keeps the main file's entry; a key present with an empty
    // value makes the entry empty.
    for (int i = 5; i < kServerEntries; ++i)
      if (over.HasKey("Server", kServerKeys[static_cast<size_t>(i)]))
        server_list_[static_cast<size_t>(i)] = Trim(over.ReadString("Server", kServerKeys[static_cast<size_t>(i)], ""));
  }
}

// Every key carries the instance name as prefix: instance "Feed" reads "FeedTcpPort" with default
// 7001.
void TFormSocketConnection::LoadSettings(const std::string& instance_name) {
  instance_name_ = instance_name;
  SetTitle(instance_name_ + " Connection");
  const std::string& n = instance_name_;
  server_field_ = Trim(ReadSettingString(n + "TcpServer", kDefaultServer));
  tcp_port_ = ReadSettingInteger(n + "TcpPort", 7001);
  // Only the exact string "0" turns auto shift off; the stored "-1" and anything else turn it on.
  auto_shift_ = ReadSettingString(n + "TcpAutoShift", "-1") != "0";
  udp_receive_port = ReadSettingInteger(n + "UdpRPort", 5500);
  udp_lan_ip = Trim(ReadSettingString(n + "UdpLANIP", ""));
  udp_src_ip = Trim(ReadSettingString(n + "UdpSrcIP", ""));
  udp_send_host = Trim(ReadSettingString(n + "UDPSend", kDefaultUdpDestination));
  udp_send_port = ReadSettingInteger(n + "UdpSPort", 5501);
  mcast_port = ReadSettingInteger(n + "MCastPort", 34586);
  mcast_group = Trim(ReadSettingString(n + "MCastGr", kDefaultGroup));
  mcast_lan_ip = Trim(ReadSettingString(n + "MCastLANIP", ""));
  mcast_src_ip = Trim(ReadSettingString(n + "MCastSrcIP", ""));
  active_mode_ = ReadSettingString(n + "ActiveSheet", "tcp");
  // Lowercased and then checked, so "UDP" becomes "udp" while any unknown mode becomes "tcp".
  for (char& c : active_mode_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (active_mode_ != "udp" && active_mode_ != "udpsend" && active_mode_ != "mcast") active_mode_ = "tcp";
  receive_buffer_size = std::max(65536, ReadSettingInteger(n + "RcvBuf", kDefaultReceiveBuffer));
  // The open flags are only recorded here; ReopenSaved acts on them.
  udp_receive_saved_ = ReadSettingInteger(n + "UdpROpen", 0) != 0;
  multicast_saved_ = ReadSettingInteger(n + "MCastOpen", 0) != 0;
  udp_send_saved_ = ReadSettingInteger(n + "UdpSOpen", 0) != 0;
  tcp_saved_ = ReadSettingInteger(n + "TcpOpen", 0) != 0;
  const int index = ReadSettingInteger(n + "TcpServerNo", 0);
  // An out-of-range index falls back to entry 0; passing false lets a free entry keep the saved
  // TcpServer text in the field.
  SelectEntry(index < 0 || index >= kServerEntries ? 0 : index, false);
}

// Writes the same keys LoadSettings reads, with the bools as -1/0 or 1/0.
void TFormSocketConnection::SaveSettings() {
  // Until LoadSettings sets the instance name nothing is written, so no key is ever saved without
  // its prefix.
  if (instance_name_.empty()) return;
  const std::string& n = instance_name_;
  WriteSettingString(n + "TcpServer", server_field_);
  WriteSettingInteger(n + "TcpPort", tcp_port_);
  WriteSettingInteger(n + "TcpServerNo", server_index_);
  WriteSettingString(n + "TcpAutoShift", auto_shift_ ? "-1" : "0");
  WriteSettingInteger(n + "UdpRPort", udp_receive_port);
  WriteSettingString(n + "UdpLANIP", udp_lan_ip);
  WriteSettingString(n + "UdpSrcIP", udp_src_ip);
  WriteSettingString(n + "UDPSend", udp_send_host);
  WriteSettingInteger(n + "UdpSPort", udp_send_port);
  WriteSettingInteger(n + "MCastPort", mcast_port);
  WriteSettingString(n + "MCastGr", mcast_group);
  WriteSettingString(n + "MCastLANIP", mcast_lan_ip);
  WriteSettingString(n + "MCastSrcIP", mcast_src_ip);
  WriteSettingString(n + "ActiveSheet", active_mode_);
  WriteSettingInteger(n + "RcvBuf", receive_buffer_size);
  WriteSettingInteger(n + "UdpROpen", udp_receive_saved_ ? 1 : 0);
  WriteSettingInteger(n + "MCastOpen", multicast_saved_ ? 1 : 0);
  WriteSettingInteger(n + "UdpSOpen", udp_send_saved_ ? 1 : 0);
  WriteSettingInteger(n + "TcpOpen", tcp_saved_ ? 1 : 0);
}

// For open, close and disconnect paths: a failed save is logged instead of undoing the socket
// change.
void TFormSocketConnection::SaveQuietly() {
  try {
    SaveSettings();
  } catch (const std::exception& e) {
    LogLine("Settings", e.what());
  }
}

// A fixed entry (below kFixedEntries) always loads its address into the field and offers auto
// shift. A free entry loads its address only when the operator picked it and it is not empty, and
// it turns auto shift off.
void TFormSocketConnection::SelectEntry(int index, bool show_free_entry) {
  server_index_ = index;
  if (index < kFixedEntries) {
    server_field_ = server_list_[static_cast<size_t>(index)];
    auto_shift_offered_ = true;
  } else {
    // A free entry: the field keeps the saved address unless the operator picked the entry.
    if (show_free_entry && !server_list_[static_cast<size_t>(index)].empty())
      server_field_ = server_list_[static_cast<size_t>(index)];
    auto_shift_offered_ = false;
  }
}

void TFormSocketConnection::ChooseServer(int index) {
  // Both checks run before any state changes, so a rejected choice leaves the selection as it was.
  if (server_locked_) throw std::runtime_error("the server is fixed for this link");
  if (index < 0 || index >= kServerEntries) throw std::out_of_range("server entry 1..7");
  SelectEntry(index, true);
}

void TFormSocketConnection::SetServer(const std::string& address) {
  // Typing an address is allowed only on a free entry of an unlocked link; the next Connect uses
  // the trimmed text.
  if (server_locked_ || server_index_ < kFixedEntries)
    throw std::runtime_error("the server field is locked; choose Server6 or Server7 to type an address");
  server_field_ = Trim(address);
}

void TFormSocketConnection::SetPort(int32_t port) {
  if (port < 0 || port > 65535) throw std::out_of_range("port 0..65535");
  tcp_port_ = port;
}

// Order: UDP receive, multicast, UDP send, then TCP. Each path reopens only when it is enabled and
// was open when last saved.
void TFormSocketConnection::ReopenSaved() {
  if (udp_receive_enabled_ && udp_receive_saved_) SetUdpReceive(true);
  if (multicast_enabled_ && multicast_saved_) SetMulticast(true);
  if (udp_send_enabled_ && udp_send_saved_) SetUdpSend(true);
  if (tcp_enabled_ && tcp_saved_ && !tcp_connected_) Connect();
}

void TFormSocketConnection::ClearDataCallbacks() {
  OnUdpData.Clear();
  OnMulticastData.Clear();
  OnTcpData.Clear();
}

// One callback serves all three paths; the first argument passed to it ("UDP", "MCast" or "TCP")
// tells them apart.
void TFormSocketConnection::SetDataCallbacks(const DataCallback& target) {
  OnUdpData = target;
  OnMulticastData = target;
  OnTcpData = target;
}

// --- views ---

void TFormSocketConnection::LogLine(const std::string& category, const std::string& text) {
  // Lines look like "hh:nn:ss:zzz category,text", for example "…,TCP,Connection OK".
  Log().Add(FormatDateTime("hh:nn:ss:zzz ", Now()) + category + "," + text);
}

void TFormSocketConnection::ViewLine(TFrameMemo& view, int32_t length, const std::string& entry, bool always) {
  // always forces a line even with Show off, which Datagram uses for datagrams from a wrong
  // source.
  if (!show_data && !always) return;
  std::string line = show_time ? FormatDateTime("nn:ss:zzz", Now()) + "  " : std::string();
  // The length is padded to four places: 42 bytes of "UDP" with Time off gives "  42 UDP".
  line += fmt::sprintf("%4d ", length) + entry;
  view.Add(line);
}

void TFormSocketConnection::ConnectionEventLater(const std::string& path, const std::string& host, int32_t port,
                                                 bool connected, const std::string& status) {
  // Rearming replaces an event still waiting; the old wait ends with an error and returns, so only
  // the latest event within kEventDelayMs is raised.
  event_timer_.expires_after(std::chrono::milliseconds(kEventDelayMs));
  std::weak_ptr<Life> life = life_;
  event_timer_.async_wait([this, life, path, host, port, connected, status](const boost::system::error_code& ec) {
    if (ec || life.expired()) return;
    // The title is set only if the link is still up when the delay ends.
    if (tcp_connected_) SetTitle(instance_name_ + " TCP " + host);
    OnConnectionEvent(path, host, port, connected, status);
  });
}

// --- TCP client ---

void TFormSocketConnection::ConnectIfTcp() {
  if (active_mode_ == "tcp" && tcp_enabled_ && !tcp_connected_) Connect();
}

void TFormSocketConnection::Stop() {
  // Auto reconnect is turned off first so the close in Disconnect does not lead to a new connect.
  SetAutoReconnect(false);
  if (tcp_connected_ || connecting_) Disconnect();
}

void TFormSocketConnection::Connect() {
  try {
    // Target and record are refreshed before the in-progress check; a call made while connecting_
    // is set then returns without a second attempt.
    current_server_ = Trim(server_field_);
    current_port_ = tcp_port_;
    port_list_ = {std::to_string(tcp_port_), std::to_string(tcp_port_)};
    record_.address = current_server_;
    record_.remote_ip = current_server_;
    record_.connected = 0;
    receive_buffer_.Clear();
    if (connecting_) return;
    connecting_ = true;
    // The old socket is closed so async_connect opens a fresh one, and the splitter is replaced so
    // no partial piece from the old link joins the new stream.
    CloseTcp();
    splitter_ = TMarkerSplitter(kMarker);
    LogLine("TCP", fmt::sprintf("Connecting %s ,%d", current_server_, current_port_));
    StartConnect();
  } catch (const std::exception& e) {
    LogLine("TCP", std::string("Exception: ") + e.what());
    connecting_ = false;
  }
}

// Only numeric addresses are connected; no name lookup is made. A failure is posted, so
// ConnectResult runs from the loop and never inside Connect.
void TFormSocketConnection::StartConnect() {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(current_server_, ec);
  std::weak_ptr<Life> life = life_;
  if (ec) {
    // A name that is no address fails like a refused connect.
    asio::post(io_, [this, life] {
      if (!life.expired()) ConnectResult(asio::error::host_not_found);
    });
    return;
  }
  // tcp_port_ is kept within 0..65535 by SetPort and the field, so the 16-bit cast does not wrap.
  const tcp::endpoint to(address, static_cast<uint16_t>(current_port_));
  tcp_.async_connect(to, [this, life](const boost::system::error_code& e) {
    if (life.expired()) return;
    connect_timeout_.cancel();
    ConnectResult(e);
  });
  // The connect and this timer race: a finished connect cancels the timer, and an expired timer
  // cancels the socket so the connect handler still runs ConnectResult.
  connect_timeout_.expires_after(std::chrono::milliseconds(kConnectTimeoutMs));
  connect_timeout_.async_wait([this, life](const boost::system::error_code& e) {
    // connecting_ is checked so a late timer cannot cancel a socket that has already connected or
    // failed.
    if (e || life.expired() || !connecting_) return;
    boost::system::error_code ignored;
    tcp_.cancel(ignored);  // the connect completes with operation_aborted
  });
}

// Runs once per attempt, whatever the outcome: both buffers are emptied and the record is rebuilt
// before the branch.
void TFormSocketConnection::ConnectResult(const boost::system::error_code& ec) {
  if (destroying_) return;
  connecting_ = false;
  receive_buffer_.Clear();
  send_buffer_.Clear();
  InitConnectionRecord(record_, 0, 'C');
  record_.address = current_server_;
  record_.remote_ip = current_server_;
  if (ec) {
    tcp_connected_ = false;
    ++failed_connects_;
    // After more than kMaxFailedConnects failures in a row, retries stop and the switch is hidden
    // until a connect succeeds. ReconnectTick then returns at once even though the timer is
    // enabled.
    if (failed_connects_ > kMaxFailedConnects) {
      auto_reconnect_ = false;
      reconnect_offered_ = false;
    }
    CloseTcp();
    LogLine("TCPConnectionStatus", fmt::sprintf("%d %s", ec.value(), ec.message()));
    LogLine("TCP", "Connection " + ec.message());
    active_mode_ = "tcp";
    ConnectionEventLater("TCP", current_server_, current_port_, false, "Disconnected");
    reconnect_timer_.SetEnabled(true);
    return;
  }
  tcp_connected_ = true;
  record_.connected = 1;
  record_.connect_time = Now();
  boost::system::error_code ignored;
  // Non-blocking mode lets write_some in Flush return would_block instead of stalling the loop; it
  // and keep-alive are set only on the connected socket.
  tcp_.set_option(asio::socket_base::keep_alive(true), ignored);
  tcp_.set_option(asio::socket_base::linger(false, 0), ignored);
  tcp_.non_blocking(true, ignored);
  ready_to_send_ = true;
  // A good connect turns auto reconnect on and marks TCP as open for ReopenSaved on the next
  // start.
  reconnect_offered_ = true;
  auto_reconnect_ = true;
  failed_connects_ = 0;
  tcp_saved_ = true;
  try {
    if (server_index_ >= kFixedEntries) {
      // A typed address that worked is kept for the next start.
      server_list_[static_cast<size_t>(server_index_)] = current_server_;
      TIniFile over(OverrideIniFilePath());
      over.WriteString("Server", kServerKeys[static_cast<size_t>(server_index_)], current_server_);
      over.UpdateFile();
    }
    SaveSettings();
  } catch (const std::exception& e) {
    LogLine("TCP", std::string("Exception: ") + e.what());
  }
  LogLine("TCP", "Connection OK");
  active_mode_ = "tcp";
  reconnect_timer_.SetEnabled(true);
  ConnectionEventLater("TCP", current_server_, current_port_, true, "Connection OK");
  // Reading starts only after the event is queued and the settings are saved.
  TcpRead();
}

// One read is pending at a time; its handler re-arms it only after delivering the data.
void TFormSocketConnection::TcpRead() {
  std::weak_ptr<Life> life = life_;
  tcp_.async_read_some(asio::buffer(tcp_in_), [this, life](const boost::system::error_code& ec, size_t n) {
    if (life.expired() || destroying_) return;
    if (ec) {
      // A read error ends the link only if it is still marked connected; after Disconnect the
      // aborted read returns quietly.
      if (tcp_connected_) TcpDisconnected(ec);
      return;
    }
    const std::span<const uint8_t> data(tcp_in_.data(), n);
    // A callback may close the link or free the component; stop cutting then.
    auto alive = [this, &life] { return !life.expired() && tcp_connected_; };
    if (line_marker_mode_) {
      // In marker mode each piece goes out separately, eol set when the piece ended at a marker;
      // the callback returns false to stop cutting.
      splitter_.Feed(data, [this, &alive](std::span<const uint8_t> piece, bool eol) {
        TcpData(piece, eol);
        return alive();
      });
    } else {
      // Without markers the whole read is one block, however the sender framed it.
      TcpData(data, false);
    }
    // Not re-armed once the link is down or the object is gone, so at most one read chain exists.
    if (alive()) TcpRead();
  });
}

void TFormSocketConnection::TcpData(std::span<const uint8_t> piece, bool eol) {
  const TDateTime arrival = Now();
  // Every piece counts as one block: a read cut into three pieces adds 3 to received_blocks_.
  last_packet_ = arrival;
  flow_in_ += static_cast<int64_t>(piece.size());
  ++received_blocks_;
  received_bytes_ += static_cast<int64_t>(piece.size());
  ++record_.block_count;
  record_.bytes_in += static_cast<int32_t>(piece.size());
  active_mode_ = "tcp";
  ViewLine(*data_in_, static_cast<int32_t>(piece.size()), eol ? "TCP.E" : "TCP");
  try {
    // Index 1 holds the TCP source number; Datagram uses 0 for UDP and 2 for multicast.
    OnTcpData("TCP", source_numbers[1], arrival, piece);
  } catch (const std::exception& e) {
    LogLine("TCP", std::string("Exception: ") + e.what());
  }
}

void TFormSocketConnection::TcpDisconnected(const boost::system::error_code& ec) {
  if (destroying_) return;
  // A clean close by the peer (eof) gives "Disconnected " plus the message; any other error gives
  // "Disconnection", the code and the message.
  const std::string status = ec && ec != asio::error::eof
                                 ? fmt::sprintf("Disconnection %d%s", ec.value(), ec.message())
                                 : "Disconnected " + ec.message();
  connecting_ = false;
  tcp_connected_ = false;
  record_.connected = 0;
  ready_to_send_ = false;
  CloseTcp();
  LogLine("TCP", status);
  // Raised at once, not through ConnectionEventLater, and the reconnect timer is left to decide on
  // a retry.
  OnConnectionEvent("TCP", current_server_, current_port_, false, status);
  reconnect_timer_.SetEnabled(true);
}

// Shutdown comes before close; the flags are cleared even when the socket was closed already, so
// Flush stops and WaitWritable can arm again.
void TFormSocketConnection::CloseTcp() {
  boost::system::error_code ec;
  if (tcp_.is_open()) {
    tcp_.shutdown(tcp::socket::shutdown_both, ec);
    tcp_.close(ec);
  }
  waiting_writable_ = false;
  ready_to_send_ = false;
}

void TFormSocketConnection::Disconnect() {
  // Clearing tcp_saved_ keeps ReopenSaved from connecting on the next start.
  SetAutoReconnect(false);
  if (tcp_saved_) {
    tcp_saved_ = false;
    SaveQuietly();
  }
  if (tcp_connected_) {
    LogLine("TCP", "Disconnecting...");
    tcp_connected_ = false;
    record_.connected = 0;
    CloseTcp();
    OnConnectionEvent("TCP", current_server_, current_port_, false, "Disconnected");
  } else {
    connect_timeout_.cancel();
    CloseTcp();
    LogLine("TCP", "Disconnected");
  }
  connecting_ = false;
}

// Calls ReconnectTick at once, so switching on connects without waiting for the timer.
void TFormSocketConnection::SetAutoReconnect(bool on) {
  auto_reconnect_ = on;
  if (on) reconnect_timer_.SetEnabled(true);
  ReconnectTick();
}

void TFormSocketConnection::ReconnectTick() {
  // Nothing happens unless auto reconnect is on, TCP is enabled, and the link is neither up nor
  // connecting.
  if (!auto_reconnect_ || tcp_connected_ || connecting_ || !tcp_enabled_) return;
  if (auto_shift_ && auto_shift_offered_ && server_index_ < kFixedEntries)
    SelectEntry((server_index_ + 1) % kFixedEntries, true);
  Connect();
}

bool TFormSocketConnection::SendTcp(std::span<const uint8_t> data) {
  if (!tcp_connected_) return false;
  // In marker mode the 8 marker bytes count too: a 100-byte message needs 108 bytes of room.
  const int32_t want = static_cast<int32_t>(data.size()) + (line_marker_mode_ ? 8 : 0);
  // The check covers the whole message, so a message is either stored complete or dropped
  // complete.
  if (send_buffer_.UnreadCount() + static_cast<int64_t>(want) > kSendBufferLimit) {
    // The peer has not read for a long time: dropping is better than growing without end.
    ++send_dropped_;
    LogLine("TCPError", fmt::sprintf("send buffer full, %d bytes dropped", want));
    return false;
  }
  const int32_t stored = send_buffer_.Append(data.data(), static_cast<int32_t>(data.size()));
  // Append returns how much it stored; less than asked means the buffer could not grow.
  if (stored < static_cast<int32_t>(data.size()) ||
      (line_marker_mode_ && send_buffer_.Append(MarkerBytes()) < 8)) {
    ++send_dropped_;
    LogLine("TCPError", "no memory for the send buffer");
    return false;
  }
  Flush();
  return true;
}

// Writes pieces of at most send_chunk_ bytes while the link is up and writable: 10000 bytes with
// send_chunk_ 4096 go as 4096, 4096 and 1808 if the kernel takes each. would_block hands over to
// WaitWritable; a zero-byte write counts a try and arms one retry timer.
void TFormSocketConnection::Flush() {
  int tries = 0;
  bool taken = false;
  while (tries < kFlushTries && tcp_connected_ && send_buffer_.UnreadCount() > 0 && ready_to_send_) {
    const auto waiting = send_buffer_.PeekPointer();
    const size_t piece = std::min<size_t>(static_cast<size_t>(send_chunk_), waiting.size());
    boost::system::error_code ec;
    const size_t n = tcp_.write_some(asio::buffer(waiting.data(), piece), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ready_to_send_ = false;
      WaitWritable();
      break;
    }
    if (ec) {
      LogLine("TCPError", fmt::sprintf("Error : %d%s", ec.value(), ec.message()));
      // Other write errors only log and stop; the data stays buffered and a dropped link is seen
      // by the read path.
      break;
    }
    if (n > 0) {
      send_buffer_.Skip(static_cast<int32_t>(n));
      sent_bytes_ += static_cast<int64_t>(n);
      flow_out_ += static_cast<int64_t>(n);
      record_.bytes_out += static_cast<int32_t>(n);
      ViewLine(*data_out_, static_cast<int32_t>(n), "TCP");
      taken = true;
    } else {
      LogLine("Try2flush", fmt::sprintf("Tosend %d Buffer %d", static_cast<int>(piece), send_buffer_.UnreadCount()));
      ++tries;
      if (!flush_pending_) {
        flush_pending_ = true;
        std::weak_ptr<Life> life = life_;
        flush_timer_.expires_after(std::chrono::milliseconds(kFlushRetryMs));
        flush_timer_.async_wait([this, life](const boost::system::error_code& e) {
          if (e || life.expired()) return;
          flush_pending_ = false;
          Flush();
        });
      }
    }
  }
  // Compacted once after the loop, not per write, to move the unread rest only once.
  if (taken) send_buffer_.Compact();
}

void TFormSocketConnection::WaitWritable() {
  // Only one write wait at a time; a second call while one is pending does nothing.
  if (waiting_writable_) return;
  waiting_writable_ = true;
  std::weak_ptr<Life> life = life_;
  tcp_.async_wait(tcp::socket::wait_write, [this, life](const boost::system::error_code& ec) {
    if (life.expired()) return;
    waiting_writable_ = false;
    // The flag is cleared first so a failed or late wait leaves room for the next one.
    if (ec || !tcp_connected_) return;
    ready_to_send_ = true;
    Flush();
  });
}

// --- UDP and multicast ---

namespace {

// The socket's own drop count. Asked of the kernel, not taken from the
// datagrams: one that overflowed and then fell quiet has no later datagram
// to report its losses.
int64_t SocketDrops(udp::socket& socket) {
  // A closed socket has no count. A failed getsockopt or a reply too short to hold
  // SK_MEMINFO_DROPS also counts as zero.
  if (!socket.is_open()) return 0;
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_MEMINFO, info, &len) != 0 ||
      len < (SK_MEMINFO_DROPS + 1) * sizeof info[0])
    return 0;
  return info[SK_MEMINFO_DROPS];
}

}  // namespace

// kernel_drops_ holds the totals of closed sockets; the open sockets are added live.
int64_t TFormSocketConnection::KernelDrops() { return kernel_drops_ + SocketDrops(udp_rx_) + SocketDrops(mcast_); }

void TFormSocketConnection::CloseUdp(udp::socket& socket) {
  // Read before closing, since the count is gone with the socket.
  kernel_drops_ += SocketDrops(socket);
  boost::system::error_code ec;
  socket.close(ec);
}

void TFormSocketConnection::SetReceiveBuffer(udp::socket& socket, const std::string& category) {
  const int fd = socket.native_handle();
  int size = receive_buffer_size;
  // Above the system's limit only a privileged process may go; others get what the limit allows.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  int granted = 0;
  socklen_t len = sizeof granted;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &len);
  receive_buffer_granted_ = granted;
  LogLine(category, fmt::sprintf("Receive buffer %d asked, %d granted", receive_buffer_size, granted));
  if (granted < receive_buffer_size)
    LogLine(category, "Receive buffer below the setting: raise net.core.rmem_max or grant CAP_NET_ADMIN");
}

// Both receive paths open and close alike; bind gives the path's own address
// (and, for multicast, its group).
void TFormSocketConnection::SetReceivePath(udp::socket& socket, bool multicast, bool open,
                                           const std::function<void()>& bind) {
  const std::string category = multicast ? "MCastConnect" : "UDPRecv";
  // Opening or closing either receive path resets the block and byte totals, the TCP ones
  // included, since they are shared.
  received_blocks_ = received_bytes_ = 0;
  CloseUdp(socket);
  (multicast ? multicast_saved_ : udp_receive_saved_) = open;
  if (open) {
    try {
      socket.open(udp::v4());
      socket.set_option(asio::socket_base::reuse_address(true));  // the port is shared
      SetReceiveBuffer(socket, category);
      socket.non_blocking(true);
      // bind throws on a bad address text or a port in use; the catch closes the socket and logs.
      bind();
      WaitDatagrams(socket, multicast);
      if (multicast) OnConnectionEvent("MCast", mcast_group, mcast_port, true, "");
      else OnConnectionEvent("UDPRecv", udp_src_ip, udp_receive_port, true, "");
    } catch (const std::exception& e) {
      CloseUdp(socket);
      LogLine(multicast ? "MCastConnect" : "UDPConnect", e.what());
    }
  }
  SaveQuietly();
}

void TFormSocketConnection::SetUdpReceive(bool open) {
  SetReceivePath(udp_rx_, false, open, [this] {
    // An empty LAN address binds all interfaces; a malformed one throws from make_address_v4.
    const auto local = udp_lan_ip.empty() ? asio::ip::address_v4::any() : asio::ip::make_address_v4(udp_lan_ip);
    udp_rx_.bind(udp::endpoint(local, static_cast<uint16_t>(udp_receive_port)));
    LogLine("UDPRecv", fmt::sprintf("Receive Port %d", udp_receive_port));
    SetTitle(fmt::sprintf("%s UDP Receive %d", instance_name_, udp_receive_port));
  });
}

void TFormSocketConnection::SetMulticast(bool open) {
  SetReceivePath(mcast_, true, open, [this] {
    const auto group = asio::ip::make_address_v4(mcast_group);
    // Bound to any address on the port so group traffic arrives; the group is then joined on the
    // named interface, or on the system's choice when none is named.
    mcast_.bind(udp::endpoint(asio::ip::address_v4::any(), static_cast<uint16_t>(mcast_port)));
    if (mcast_lan_ip.empty()) {
      mcast_.set_option(asio::ip::multicast::join_group(group));
    } else {
      const auto iface = asio::ip::make_address_v4(mcast_lan_ip);
      mcast_.set_option(asio::ip::multicast::join_group(group, iface));
      // The same interface is used for outgoing multicast, so SendMulticast leaves through the
      // card that joined.
      mcast_.set_option(asio::ip::multicast::outbound_interface(iface));
    }
    mcast_.set_option(asio::ip::multicast::enable_loopback(loopback));
    // Local and remote port are one (the one the system chose when asked for 0).
    mcast_to_ = udp::endpoint(group, MulticastBoundPort());
    LogLine("MCastConnect", fmt::sprintf("Port %d", MulticastBoundPort()));
    SetTitle(instance_name_ + " MCast " + mcast_group);
  });
}

void TFormSocketConnection::SetUdpSend(bool open) {
  // Opening or closing the send path resets the send totals that TCP also adds to.
  sent_blocks_ = sent_bytes_ = 0;
  CloseUdp(udp_tx_);
  udp_send_saved_ = open;
  if (open) {
    try {
      udp_tx_.open(udp::v4());
      // Broadcast is allowed so udp_send_host may be a broadcast address.
      udp_tx_.set_option(asio::socket_base::broadcast(true));
      // Port 0 lets the system choose the local port; that port is what the log and title show.
      udp_tx_.bind(udp::endpoint(asio::ip::address_v4::any(), 0));
      udp_tx_to_ = udp::endpoint(asio::ip::make_address(udp_send_host), static_cast<uint16_t>(udp_send_port));
      const int local = udp_tx_.local_endpoint().port();
      LogLine("UDPSend", fmt::sprintf("Receive Port %d", local));
      SetTitle(fmt::sprintf("%s UDP Send %d", instance_name_, local));
      OnConnectionEvent("UDPSend", udp_send_host, udp_send_port, true,
                        fmt::sprintf("SendTo %s on %d ", udp_send_host, udp_send_port));
    } catch (const std::exception& e) {
      CloseUdp(udp_tx_);
      LogLine("UDPSend", e.what());
    }
  }
  SaveQuietly();
}

// 0 when the socket is closed or its endpoint cannot be read.
uint16_t TFormSocketConnection::UdpReceiveBoundPort() const {
  boost::system::error_code ec;
  return udp_rx_.is_open() ? udp_rx_.local_endpoint(ec).port() : 0;
}

uint16_t TFormSocketConnection::MulticastBoundPort() const {
  boost::system::error_code ec;
  return mcast_.is_open() ? mcast_.local_endpoint(ec).port() : 0;
}

// Waits for readiness, not for data; the handler drains the socket itself and then waits again.
void TFormSocketConnection::WaitDatagrams(udp::socket& socket, bool multicast) {
  std::weak_ptr<Life> life = life_;
  socket.async_wait(udp::socket::wait_read, [this, life, &socket, multicast](const boost::system::error_code& ec) {
    // A closed socket ends the chain, so each open starts exactly one new chain through
    // SetReceivePath.
    if (ec || life.expired() || !socket.is_open()) return;
    TakeDatagrams(socket, multicast);
    // Queued behind whatever else is ready, so a flood cannot starve the loop.
    if (!life.expired() && socket.is_open()) WaitDatagrams(socket, multicast);
  });
}

// The buffers are allocated once and shared by both receive paths; handlers run one at a time, so
// a batch is delivered before the next one overwrites it.
void TFormSocketConnection::TakeDatagrams(udp::socket& socket, bool multicast) {
  // Up to kDatagramsPerTurn datagrams, kBatch per system call.
  if (batch_buffers_.empty()) batch_buffers_.resize(static_cast<size_t>(kBatch) * kMaxDatagram);
  const int fd = socket.native_handle();
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iovs{};
  std::array<sockaddr_in, kBatch> from{};
  for (int taken = 0; taken < kDatagramsPerTurn && socket.is_open();) {
    // The headers are rebuilt for every call, since recvmmsg overwrites msg_namelen and the
    // lengths.
    for (int i = 0; i < kBatch; ++i) {
      iovs[i] = {batch_buffers_.data() + static_cast<size_t>(i) * kMaxDatagram, kMaxDatagram};
      msghdr& h = msgs[i].msg_hdr;
      h = {};
      h.msg_name = &from[i];
      h.msg_namelen = sizeof from[i];
      h.msg_iov = &iovs[i];
      h.msg_iovlen = 1;
    }
    // Datagrams longer than kMaxDatagram arrive cut to kMaxDatagram bytes.
    const int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) {
      // An empty queue or an interrupted call ends the turn quietly; other errors are logged.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        LogLine(multicast ? "MCast" : "UDPError", std::strerror(errno));
      return;
    }
    // The whole batch gets one arrival time.
    const TDateTime arrival = Now();
    for (int i = 0; i < n && socket.is_open(); ++i) {
      Datagram(multicast, from[i], arrival,
               std::span<const uint8_t>(static_cast<const uint8_t*>(iovs[i].iov_base), msgs[i].msg_len));
    }
    taken += n;
    // A short batch means the queue was drained; a full one tries again until kDatagramsPerTurn is
    // reached.
    if (n < kBatch) return;  // the queue is empty
  }
}

// Counts bytes for the flow check before the source filter, so datagrams from a wrong source still
// count as inflow.
void TFormSocketConnection::Datagram(bool multicast, const sockaddr_in& from, TDateTime arrival,
                                     std::span<const uint8_t> data) {
  const int32_t length = static_cast<int32_t>(data.size());
  flow_in_ += length;
  const std::string& valid = multicast ? mcast_src_ip : udp_src_ip;
  if (!valid.empty()) {
    char sender[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender);
    if (valid != sender) {
      ++wrong_source_;
      ViewLine(*data_in_, length, sender, true);
      return;
    }
  }
  ++received_blocks_;
  received_bytes_ += length;
  last_packet_ = arrival;
  // The active mode follows the last path that delivered data.
  active_mode_ = multicast ? "mcast" : "udp";
  ViewLine(*data_in_, length, multicast ? "MCast" : "UDP");
  try {
    if (multicast) OnMulticastData("MCast", source_numbers[2], arrival, data);
    else OnUdpData("UDP", source_numbers[0], arrival, data);
  } catch (const std::exception& e) {
    LogLine(multicast ? "MCast" : "UDPError", std::string("Exception: ") + e.what());
  }
}

bool TFormSocketConnection::SendUdp(std::span<const uint8_t> data) {
  // A closed send socket returns false; the totals move only after a send without error.
  if (!udp_tx_.is_open()) return false;
  boost::system::error_code ec;
  udp_tx_.send_to(asio::buffer(data.data(), data.size()), udp_tx_to_, 0, ec);
  if (ec) return false;
  ++sent_blocks_;
  sent_bytes_ += static_cast<int64_t>(data.size());
  flow_out_ += static_cast<int64_t>(data.size());
  ViewLine(*data_out_, static_cast<int32_t>(data.size()),
           static_cast<int32_t>(data.size()) > kLongDatagram ? "UDP??" : "UDP");
  return true;
}

bool TFormSocketConnection::SendMulticast(std::span<const uint8_t> data) {
  if (!mcast_.is_open()) return false;
  boost::system::error_code ec;
  // Goes to the group on the port the socket bound to.
  mcast_.send_to(asio::buffer(data.data(), data.size()), mcast_to_, 0, ec);
  // Flow and view count the datagram even when the send fails; the totals do not.
  flow_out_ += static_cast<int64_t>(data.size());
  ViewLine(*data_out_, static_cast<int32_t>(data.size()), "MCast");
  if (ec) return false;
  ++sent_blocks_;
  sent_bytes_ += static_cast<int64_t>(data.size());
  return true;
}

// Returns the result of the last path tried. TCP goes first; then multicast if open, else UDP
// send, never both. If TCP accepts and multicast fails, the answer is false.
bool TFormSocketConnection::Send(std::span<const uint8_t> data) {
  bool sent = false;
  if (tcp_connected_) sent = SendTcp(data);
  if (mcast_.is_open()) sent = SendMulticast(data);
  else if (udp_tx_.is_open()) sent = SendUdp(data);
  return sent;
}

// --- flow check ---

void TFormSocketConnection::FlowCheck() {
  bool alarm = false;
  if (inflow_check_ && flow_in_ == flow_in_last_) alarm = true;
  if (outflow_check_ && flow_out_ == flow_out_last_) alarm = true;
  flow_in_last_ = flow_in_;
  flow_out_last_ = flow_out_;
  if (alarm) {
    ++alarm_count_;
    alarm_colour_ = alarm_count_ % 2 ? "fuchsia" : "red";
    LogLine("Flow", fmt::sprintf("no data for %d s, alarm %d", kFlowCheckMs / 1000, alarm_count_));
  } else {
    alarm_colour_ = "black";
  }
}
