/*
 * Keeps one outgoing TCP link to an upstream server picked from a list of entries. Entries below
 * kFixedEntries come from the main ini file, while the later ones can be overridden or typed by
 * the operator. Connect needs a numeric address and races async_connect against a timeout. On
 * success a read loop starts that cuts incoming data at the line marker when marker mode is on and
 * hands each piece to OnTcpData. Outgoing data waits in a bounded send queue drained by
 * non-blocking writes, which resume when the socket turns writable. A reconnect timer retries
 * after drops, optionally rotating through the fixed entries, until too many connects fail in a
 * row.
 */
#include "net/UpstreamClient.h"

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <algorithm>
#include <exception>

#include <fmt/printf.h>

#include "protocol/Marker.h"
#include "support/Clock.h"
#include "support/IniFile.h"
#include "support/UtilsDir.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::array<const char*, UpstreamClient::kServerEntries> kServerKeys = {
    "one", "two", "three", "four", "five", "six", "seven"};

}  // namespace

UpstreamClient::UpstreamClient(asio::io_context& io, const std::string& instance_name)
    : ConnectionBase(io, instance_name), tcp_(io), connect_timeout_(io), reconnect_timer_(io, kReconnectMs),
      flush_timer_(io), event_timer_(io) {
  // The read buffer is sized once here; each async read fills it from the start.
  tcp_in_.resize(kBufferSize);
  reconnect_timer_.OnTimer.Set(this, &UpstreamClient::ReconnectTick);
  AddSettings({{"TcpServer", &server_field_, kDefaultServer},
               {"TcpPort", &tcp_port_, 7001},
               {"TcpServerNo", &server_index_, 0},
               {"TcpAutoShift", &auto_shift_, true, true},
               {"TcpOpen", &tcp_saved_, false}});
  // Connect is offered only while the link is neither up nor connecting.
  AddCommand("Connect", [this] { Connect(); }, {}, [this] { return !tcp_connected_ && !connecting_; });
  AddCommand("Disconnect", [this] { Disconnect(); });
  // The switch is shown only while reconnect_offered_ is set; ConnectResult clears it after too
  // many failed connects.
  AddSwitch("Auto Reconnect ?", [this] { return auto_reconnect_; }, [this](bool on) { SetAutoReconnect(on); },
            [this] { return reconnect_offered_; });
  AddSwitch("Auto Shift", [this] { return auto_shift_; }, [this](bool on) { auto_shift_ = on; },
            [this] { return auto_shift_offered_; });
  DeclareViewSwitches();
  AddField("Server", [this] { return server_field_; }, [this](const std::string& v) {
    SetServer(v);
    SaveSettings();
  });
  AddField("Port", [this] { return std::to_string(tcp_port_); }, [this](const std::string& v) {
    if (server_locked_) throw std::runtime_error("the port is fixed for this link");
    SetPort(FieldNumber(v, 0, 65535));
    SaveSettings();
  });
  AddField("Server No", [this] { return std::to_string(server_index_ + 1); }, [this](const std::string& v) {
    ChooseServer(FieldNumber(v, 1, kServerEntries) - 1);
    SaveSettings();
  });
  for (int i = 0; i < kServerEntries; ++i)
    AddField(fmt::sprintf("Server%d", i + 1), [this, i] { return server_list_[static_cast<size_t>(i)]; });
  AddField("Active Mode", [this] { return active_mode_; });
  DeclareReceivedTotals();
  DeclareSentTotals();
  AddCounter("FailedConnects", failed_connects_, Metric::Total("failed_connects_total"));  // since the last good connect
  AddCounter("SendBuffered", [this] { return static_cast<double>(send_queue_.Queued()); },
             Metric::Level("send_buffered_bytes"));
  AddCounter("SendDropped", send_dropped_, CounterKind::Total);
  AddCounter("Connected", [this] { return tcp_connected_ ? 1.0 : 0.0; });
  // A server list that cannot be read is logged, and construction still goes on to load the
  // settings.
  try {
    ReadServerList();
  } catch (const std::exception& e) {
    LogLine("Settings", e.what());
  }
  LoadQuietly();
}

UpstreamClient::~UpstreamClient() {
  // destroying_ is set first so handlers that complete while the socket closes (ConnectResult, the
  // read handler, TcpDisconnected) return early. Clearing OnTcpData keeps any further data away
  // from the owner.
  destroying_ = true;
  OnTcpData.Clear();
  reconnect_timer_.SetEnabled(false);
  auto_reconnect_ = false;
  boost::system::error_code ec;
  connect_timeout_.cancel();
  flush_timer_.cancel();
  event_timer_.cancel();
  tcp_.close(ec);
  SaveQuietly();
}

// --- settings and the server list ---

void UpstreamClient::ReadServerList() {
  // Every entry is read, trimmed and written back, with kDefaultServer when absent, so the main
  // ini file always lists all keys.
  TIniFile ini(IniFilePath());
  for (int i = 0; i < kServerEntries; ++i) {
    auto& entry = server_list_[static_cast<size_t>(i)];
    entry = Trimmed(ini.ReadString("Server", kServerKeys[static_cast<size_t>(i)], kDefaultServer));
    ini.WriteString("Server", kServerKeys[static_cast<size_t>(i)], entry);
  }
  ini.UpdateFile();
  // The override file can replace only the free entries from kFixedEntries on, and only for keys
  // it actually contains; fixed entries always come from the main file.
  if (::access(OverrideIniFilePath().c_str(), F_OK) == 0) {
    const TIniFile over(OverrideIniFilePath());
    for (int i = kFixedEntries; i < kServerEntries; ++i)
      if (over.HasKey("Server", kServerKeys[static_cast<size_t>(i)]))
        server_list_[static_cast<size_t>(i)] = Trimmed(over.ReadString("Server", kServerKeys[static_cast<size_t>(i)], ""));
  }
}

void UpstreamClient::SettingsLoaded() {
  // A saved index out of range falls back to entry 0. Passing false keeps the saved server field
  // when the entry is a free one.
  SelectEntry(server_index_ < 0 || server_index_ >= kServerEntries ? 0 : server_index_, false);
}

void UpstreamClient::SelectEntry(int index, bool show_free_entry) {
  server_index_ = index;
  // A fixed entry forces the server field to its list value and makes Auto Shift available.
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

void UpstreamClient::ChooseServer(int index) {
  if (server_locked_) throw std::runtime_error("the server is fixed for this link");
  if (index < 0 || index >= kServerEntries) throw std::out_of_range("server entry 1..7");
  SelectEntry(index, true);
}

void UpstreamClient::SetServer(const std::string& address) {
  // Typing is accepted only on a free entry of an unlocked link.
  if (server_locked_ || server_index_ < kFixedEntries)
    throw std::runtime_error("the server field is locked; choose Server6 or Server7 to type an address");
  server_field_ = Trimmed(address);
}

void UpstreamClient::SetPort(int32_t port) {
  if (port < 0 || port > 65535) throw std::out_of_range("port 0..65535");
  tcp_port_ = port;
}

void UpstreamClient::ReopenSaved() {
  // tcp_saved_ is set by a successful connect and cleared by Disconnect, so this reopens only a
  // link that was left open.
  if (tcp_saved_ && !tcp_connected_) Connect();
}

void UpstreamClient::ConnectionEventLater(const std::string& host, int32_t port, bool connected,
                                          const std::string& status) {
  // All connection events share one timer, and resetting its expiry cancels the pending wait,
  // which then returns on its error code. Only the latest event is raised, after kEventDelayMs.
  event_timer_.expires_after(std::chrono::milliseconds(kEventDelayMs));
  std::weak_ptr<Life> life = Alive();
  event_timer_.async_wait([this, life, host, port, connected, status](const boost::system::error_code& ec) {
    if (ec || life.expired()) return;
    // The title changes only if the link is still up when the delayed event fires.
    if (tcp_connected_) SetTitle(InstanceName() + " TCP " + host);
    OnConnectionEvent("TCP", host, port, connected, status);
  });
}

// --- connecting ---

void UpstreamClient::ConnectIfTcp() {
  if (active_mode_ == "tcp" && !tcp_connected_) Connect();
}

void UpstreamClient::Stop() {
  SetAutoReconnect(false);
  if (tcp_connected_ || connecting_) Disconnect();
}

void UpstreamClient::Connect() {
  try {
    // Target and record are updated even when a connect is already under way; in that case nothing
    // else happens.
    current_server_ = Trimmed(server_field_);
    current_port_ = tcp_port_;
    record_.address = current_server_;
    record_.remote_ip = current_server_;
    record_.connected = 0;
    if (connecting_) return;
    connecting_ = true;
    // Any earlier socket is closed, and the splitter is reset so a partial message from the last
    // link is not joined to new data.
    CloseTcp();
    splitter_ = TMarkerSplitter(kLineMarker);
    LogLine("TCP", fmt::sprintf("Connecting %s ,%d", current_server_, current_port_));
    StartConnect();
  } catch (const std::exception& e) {
    LogLine("TCP", std::string("Exception: ") + e.what());
    connecting_ = false;
  }
}

void UpstreamClient::StartConnect() {
  boost::system::error_code ec;
  // No name lookup is done. A host name fails here and is reported through a posted ConnectResult,
  // so it takes the same path as a refused connect.
  const auto address = asio::ip::make_address(current_server_, ec);
  std::weak_ptr<Life> life = Alive();
  if (ec) {
    // A name that is no address fails like a refused connect.
    asio::post(io_, [this, life] {
      if (!life.expired()) ConnectResult(asio::error::host_not_found);
    });
    return;
  }
  const tcp::endpoint to(address, static_cast<uint16_t>(current_port_));
  tcp_.async_connect(to, [this, life](const boost::system::error_code& e) {
    if (life.expired()) return;
    connect_timeout_.cancel();
    ConnectResult(e);
  });
  // If the connect is still pending after kConnectTimeoutMs, cancel makes it complete with
  // operation_aborted, which ConnectResult treats as a failure. A connect that completes first
  // cancels this timer.
  connect_timeout_.expires_after(std::chrono::milliseconds(kConnectTimeoutMs));
  connect_timeout_.async_wait([this, life](const boost::system::error_code& e) {
    if (e || life.expired() || !connecting_) return;
    boost::system::error_code ignored;
    tcp_.cancel(ignored);  // the connect completes with operation_aborted
  });
}

void UpstreamClient::ConnectResult(const boost::system::error_code& ec) {
  if (destroying_) return;
  connecting_ = false;
  send_queue_.Reset(kBufferSize);
  InitConnectionRecord(record_, 0, 'C');
  record_.address = current_server_;
  record_.remote_ip = current_server_;
  active_mode_ = "tcp";
  // The timer is enabled on success too; ReconnectTick returns at once while connected, so it acts
  // only after a later drop.
  reconnect_timer_.SetEnabled(true);
  if (ec) {
    tcp_connected_ = false;
    ++failed_connects_;
    // After more than kMaxFailedConnects failures in a row, auto reconnect is turned off and its
    // switch hidden. Retries then stop until a connect succeeds, which sets both again.
    if (failed_connects_ > kMaxFailedConnects) {
      auto_reconnect_ = false;
      reconnect_offered_ = false;
    }
    CloseTcp();
    LogLine("TCPConnectionStatus", fmt::sprintf("%d %s", ec.value(), ec.message()));
    LogLine("TCP", "Connection " + ec.message());
    ConnectionEventLater(current_server_, current_port_, false, "Disconnected");
    return;
  }
  tcp_connected_ = true;
  record_.connected = 1;
  record_.connect_time = Now();
  boost::system::error_code ignored;
  tcp_.set_option(asio::socket_base::keep_alive(true), ignored);
  tcp_.set_option(asio::socket_base::linger(false, 0), ignored);
  // Non-blocking mode makes Flush's writes return would_block instead of stalling the event loop.
  tcp_.non_blocking(true, ignored);
  ready_to_send_ = true;
  reconnect_offered_ = true;
  auto_reconnect_ = true;
  failed_connects_ = 0;
  // Marking the link open lets ReopenSaved reconnect it later; KeepTypedServer saves this flag
  // with the settings.
  tcp_saved_ = true;
  KeepTypedServer();
  LogLine("TCP", "Connection OK");
  ConnectionEventLater(current_server_, current_port_, true, "Connection OK");
  TcpRead();
}

// A typed address that worked is kept for the next start.
void UpstreamClient::KeepTypedServer() {
  // Only a free entry is written to the override file; fixed entries are never changed here.
  // Errors are logged so a failed save does not undo the connect.
  try {
    if (server_index_ >= kFixedEntries) {
      server_list_[static_cast<size_t>(server_index_)] = current_server_;
      TIniFile over(OverrideIniFilePath());
      over.WriteString("Server", kServerKeys[static_cast<size_t>(server_index_)], current_server_);
      over.UpdateFile();
    }
    SaveSettings();
  } catch (const std::exception& e) {
    LogLine("TCP", std::string("Exception: ") + e.what());
  }
}

// --- receiving ---

void UpstreamClient::TcpRead() {
  std::weak_ptr<Life> life = Alive();
  // One read is outstanding at a time; the handler starts the next one only while the component is
  // alive and the link up.
  tcp_.async_read_some(asio::buffer(tcp_in_), [this, life](const boost::system::error_code& ec, size_t n) {
    if (life.expired() || destroying_) return;
    if (ec) {
      // An error after a local Disconnect, with tcp_connected_ already false, is ignored, so a
      // closed link is not reported twice.
      if (tcp_connected_) TcpDisconnected(ec);
      return;
    }
    const std::span<const uint8_t> data(tcp_in_.data(), n);
    // A callback may close the link or free the component; stop cutting then.
    auto alive = [this, &life] { return !life.expired() && tcp_connected_; };
    // The callback returns false once the link or the component is gone, which stops cutting the
    // rest of the buffer.
    if (line_marker_mode_) {
      splitter_.Feed(data, [this, &alive](std::span<const uint8_t> piece, bool eol) {
        TcpData(piece, eol);
        return alive();
      });
    } else {
      // Without marker mode, each read is handed on whole as one piece with eol false.
      TcpData(data, false);
    }
    if (alive()) TcpRead();
  });
}

void UpstreamClient::TcpData(std::span<const uint8_t> piece, bool eol) {
  const TDateTime arrival = Now();
  CountReceived(piece.size(), arrival);
  ++record_.block_count;
  record_.bytes_in += static_cast<int32_t>(piece.size());
  active_mode_ = "tcp";
  ViewLine(DataIn(), static_cast<int32_t>(piece.size()), eol ? "TCP.E" : "TCP");
  try {
    // An exception from the owner's handler is logged and does not end the read loop.
    OnTcpData("TCP", source_number_, arrival, piece);
  } catch (const std::exception& e) {
    LogLine("TCP", std::string("Exception: ") + e.what());
  }
}

void UpstreamClient::TcpDisconnected(const boost::system::error_code& ec) {
  if (destroying_) return;
  // End of stream gives the plain "Disconnected" status; any other error includes its numeric
  // code.
  const std::string status = ec && ec != asio::error::eof
                                 ? fmt::sprintf("Disconnection %d%s", ec.value(), ec.message())
                                 : "Disconnected " + ec.message();
  connecting_ = false;
  tcp_connected_ = false;
  record_.connected = 0;
  CloseTcp();
  LogLine("TCP", status);
  OnConnectionEvent("TCP", current_server_, current_port_, false, status);
  // Re-enabling the timer lets ReconnectTick retry if auto reconnect is on.
  reconnect_timer_.SetEnabled(true);
}

void UpstreamClient::CloseTcp() {
  boost::system::error_code ec;
  if (tcp_.is_open()) {
    tcp_.shutdown(tcp::socket::shutdown_both, ec);
    tcp_.close(ec);
  }
  // Clearing both flags lets the next link start its own writable wait, and keeps Flush idle until
  // ConnectResult marks the link ready again.
  waiting_writable_ = false;
  ready_to_send_ = false;
}

void UpstreamClient::Disconnect() {
  SetAutoReconnect(false);
  // Clearing the saved open state keeps ReopenSaved from reopening this link.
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
    // Not yet connected: cancelling the timeout and closing the socket aborts a pending connect,
    // whose handler then runs ConnectResult's failure path.
    connect_timeout_.cancel();
    CloseTcp();
    LogLine("TCP", "Disconnected");
  }
  connecting_ = false;
}

void UpstreamClient::SetAutoReconnect(bool on) {
  auto_reconnect_ = on;
  if (on) reconnect_timer_.SetEnabled(true);
  // Checking right away means turning the switch on connects at once when the link is idle.
  ReconnectTick();
}

void UpstreamClient::ReconnectTick() {
  if (!auto_reconnect_ || tcp_connected_ || connecting_) return;
  // Auto Shift rotates only through the fixed entries; entry kFixedEntries - 1 wraps to entry 0.
  // Free entries are never left automatically.
  if (auto_shift_ && auto_shift_offered_ && server_index_ < kFixedEntries)
    SelectEntry((server_index_ + 1) % kFixedEntries, true);
  Connect();
}

// --- sending ---

bool UpstreamClient::SendTcp(std::span<const uint8_t> data) {
  if (!tcp_connected_) return false;
  // In marker mode the line marker is queued after the data.
  const std::span<const uint8_t> marker = line_marker_mode_ ? LineMarkerBytes() : std::span<const uint8_t>{};
  if (!send_queue_.Offer(data, marker)) {
    // The peer has not read for a long time: dropping is better than growing without end.
    ++send_dropped_;
    LogLine("TCPError", fmt::sprintf("send buffer full, %d bytes dropped", static_cast<int>(data.size() + marker.size())));
    return false;
  }
  // The write is attempted at once rather than waiting for a timer.
  Flush();
  return true;
}

void UpstreamClient::Flush() {
  int tries = 0;
  const auto write = WriteSomeTo(tcp_);
  // Each pass writes at most kSendChunk. The loop ends when the queue empties, on would_block
  // (which arms a writable wait), on any other error (logged, queue kept), or after kFlushTries
  // passes that took nothing.
  while (tries < kFlushTries && tcp_connected_ && !send_queue_.Empty() && ready_to_send_) {
    const TOutputQueue::Taken t = send_queue_.Take(write, kSendChunk);
    if (t.error == asio::error::would_block || t.error == asio::error::try_again) {
      ready_to_send_ = false;
      WaitWritable();
      break;
    }
    if (t.error) {
      LogLine("TCPError", fmt::sprintf("Error : %d%s", t.error.value(), t.error.message()));
      break;
    }
    if (t.taken > 0) {
      sent_bytes_ += static_cast<int64_t>(t.taken);
      record_.bytes_out += static_cast<int32_t>(t.taken);
      ViewLine(DataOut(), static_cast<int32_t>(t.taken), "TCP");
      continue;
    }
    LogLine("Try2flush", fmt::sprintf("Tosend %d Buffer %lld", static_cast<int>(t.offered),
                                      static_cast<long long>(send_queue_.Queued())));
    ++tries;
    // A pass that took nothing arms a single retry after kFlushRetryMs; flush_pending_ keeps more
    // than one retry timer from being armed.
    if (!flush_pending_) {
      flush_pending_ = true;
      std::weak_ptr<Life> life = Alive();
      flush_timer_.expires_after(std::chrono::milliseconds(kFlushRetryMs));
      flush_timer_.async_wait([this, life](const boost::system::error_code& e) {
        if (e || life.expired()) return;
        flush_pending_ = false;
        Flush();
      });
    }
  }
}

void UpstreamClient::WaitWritable() {
  // Only one writable wait is outstanding at a time.
  if (waiting_writable_) return;
  waiting_writable_ = true;
  std::weak_ptr<Life> life = Alive();
  tcp_.async_wait(tcp::socket::wait_write, [this, life](const boost::system::error_code& ec) {
    if (life.expired()) return;
    waiting_writable_ = false;
    // A wait that ends in an error or after a disconnect leaves ready_to_send_ false, so nothing
    // is flushed to a closed socket.
    if (ec || !tcp_connected_) return;
    ready_to_send_ = true;
    Flush();
  });
}
