#pragma once
// The TCP client link to an upstream server of our own kind: a list of
// servers with auto-shift to the next on failure, reconnection, and the
// line marker that cuts the stream into messages. Every block received goes
// to the data callback as it was cut.
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "net/ConnectionBase.h"
#include "net/OutputQueue.h"
#include "net/TCPServer.h"
#include "support/ConnectionRecord.h"
#include "support/DataCallback.h"
#include "support/Timer.h"

class UpstreamClient : public ConnectionBase {
 public:
  static constexpr int32_t kBufferSize = 32768;
  static constexpr int32_t kSendChunk = 32768;
  // A peer that stops reading cannot make the send buffer grow without end.
  static constexpr int32_t kSendBufferLimit = 64 * 1024 * 1024;
  static constexpr int kReconnectMs = 6000;
  static constexpr int kFlushRetryMs = 1000;
  static constexpr int kEventDelayMs = 250;
  static constexpr int kConnectTimeoutMs = 5000;
  static constexpr int kMaxFailedConnects = 300;
  static constexpr int kFlushTries = 3;
  static constexpr int kServerEntries = 7;
  static constexpr int kFixedEntries = 5;  // "Server1".."Server5"; 6 and 7 are typed
  static constexpr const char* kDefaultServer = "127.0.0.1";

  UpstreamClient(boost::asio::io_context& io, const std::string& instance_name);
  ~UpstreamClient() override;

  DataCallback OnTcpData;
  void SetTcpSourceNumber(int32_t n) { source_number_ = n; }
  void SetLineMarkerMode(bool on) { line_marker_mode_ = on; }
  void LockServer() { server_locked_ = true; }

  // Connects when the link was up at the last save.
  void ReopenSaved();
  // Connects when the active mode is TCP and the link is down.
  void ConnectIfTcp();
  // Reconnect off; disconnects when connected.
  void Stop();
  void Connect();     // "Connect"
  void Disconnect();  // "Disconnect"
  void SetAutoReconnect(bool on);
  bool Send(std::span<const uint8_t> data) { return SendTcp(data); }
  bool SendTcp(std::span<const uint8_t> data);
  // Chooses the server entry 0..6 ("Server1".."Server7").
  void ChooseServer(int index);
  void SetServer(const std::string& address);  // refused while the entry is fixed or the field locked
  void SetPort(int32_t port);

  bool TcpConnected() const { return tcp_connected_; }
  bool AutoReconnect() const { return auto_reconnect_; }
  bool AutoShift() const { return auto_shift_; }
  void SetAutoShift(bool on) { auto_shift_ = on; }
  int ServerIndex() const { return server_index_; }
  const std::string& ServerField() const { return server_field_; }
  const std::string& ServerEntry(int index) const { return server_list_.at(static_cast<size_t>(index)); }
  int32_t PortField() const { return tcp_port_; }
  int32_t FailedConnects() const { return failed_connects_; }
  int64_t SendBufferBytes() const { return send_queue_.Queued(); }
  TConnectionRecord& Record() { return record_; }

  // Tests shorten the reconnect interval to run many attempts.
  void SetReconnectInterval(int ms) { reconnect_timer_.SetInterval(ms); }
  // The reconnect step, run by its timer.
  void ReconnectTick();

 private:
  void SettingsLoaded() override;
  std::string StatusTail() const override { return tcp_connected_ ? "TCP " + current_server_ : ""; }
  void ReadServerList();
  void SelectEntry(int index, bool show_free_entry);
  void ConnectionEventLater(const std::string& host, int32_t port, bool connected, const std::string& status);
  void StartConnect();
  void ConnectResult(const boost::system::error_code& ec);
  void KeepTypedServer();
  void TcpRead();
  void TcpData(std::span<const uint8_t> piece, bool eol);
  void TcpDisconnected(const boost::system::error_code& ec);
  void Flush();
  void WaitWritable();
  void CloseTcp();

  int32_t source_number_ = 1002;
  bool line_marker_mode_ = false;
  std::string current_server_;
  int32_t current_port_ = 0;
  bool connecting_ = false;
  bool destroying_ = false;
  std::array<std::string, kServerEntries> server_list_;
  TConnectionRecord record_;
  TOutputQueue send_queue_{kSendBufferLimit, kBufferSize};
  bool ready_to_send_ = false;
  int32_t failed_connects_ = 0;

  // Operator fields.
  std::string server_field_ = kDefaultServer;
  int32_t tcp_port_ = 7001;
  int32_t server_index_ = 0;
  bool auto_shift_ = true;
  bool auto_shift_offered_ = true;
  bool auto_reconnect_ = true;
  bool reconnect_offered_ = true;
  bool server_locked_ = false;
  bool tcp_saved_ = false;  // up at the last save: connected again at start

  bool tcp_connected_ = false;
  int64_t send_dropped_ = 0;

  boost::asio::ip::tcp::socket tcp_;
  boost::asio::steady_timer connect_timeout_;
  TMarkerSplitter splitter_{kLineMarker};
  std::vector<uint8_t> tcp_in_;
  bool waiting_writable_ = false;
  TTimer reconnect_timer_;
  boost::asio::steady_timer flush_timer_;
  bool flush_pending_ = false;
  boost::asio::steady_timer event_timer_;
};
