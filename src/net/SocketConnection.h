#pragma once
// One connection to the network outside the client port: exchange feeds by
// UDP or multicast, a TCP client link to an upstream server of our own kind,
// and the send paths of the live stream (UDP, multicast, TCP). Every block
// received goes, as it arrived, to the data callback of its path; connection
// events go to the event callback. Settings live under the instance name.
#include <netinet/in.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/TCPServer.h"
#include "protocol/Sockbuf.h"
#include "support/Component.h"
#include "support/ConnectionRecord.h"
#include "support/DataCallback.h"
#include "support/Slot.h"
#include "support/Timer.h"

class TFormSocketConnection : public Component {
 public:
  static constexpr const char* kMarker = "[-=**=-]";
  static constexpr int32_t kBufferSize = 32768;
  static constexpr int32_t kSendChunk = 32768;
  // A peer that stops reading cannot make the send buffer grow without end.
  static constexpr int32_t kSendBufferLimit = 64 * 1024 * 1024;
  static constexpr int kReconnectMs = 6000;
  static constexpr int kFlowCheckMs = 2000;
  static constexpr int kFlushRetryMs = 1000;
  static constexpr int kEventDelayMs = 250;
  static constexpr int kConnectTimeoutMs = 5000;
  static constexpr int kMaxFailedConnects = 300;
  static constexpr int kFlushTries = 3;
  static constexpr int kServerEntries = 7;
  static constexpr int kFixedEntries = 5;  // "Server1".."Server5"; 6 and 7 are typed
  static constexpr size_t kDataViewLines = 9;
  static constexpr size_t kLogLines = 4;
  static constexpr int32_t kDefaultReceiveBuffer = 8 * 1024 * 1024;
  // Datagrams taken per turn of the loop, so a flood leaves room for the
  // client port and the console.
  static constexpr int kDatagramsPerTurn = 64;
  static constexpr int kBatch = 16;  // datagrams per receive call
  static constexpr size_t kMaxDatagram = 65536;
  static constexpr int32_t kLongDatagram = 1200;

  // Default deployment values.
  static constexpr const char* kDefaultServer = "127.0.0.1";
  static constexpr const char* kDefaultGroup = "239.1.1.1";
  static constexpr const char* kDefaultUdpDestination = "127.0.0.1";

  // The name selects the settings (read here) and is the console's name.
  TFormSocketConnection(boost::asio::io_context& io, const std::string& instance_name);
  ~TFormSocketConnection() override;

  // --- set up by the owner ---
  void LoadSettings(const std::string& instance_name);
  void SaveSettings();
  void EnableTcp(bool on) { tcp_enabled_ = on; }
  void EnableUdpReceive(bool on) { udp_receive_enabled_ = on; }
  void EnableUdpSend(bool on) { udp_send_enabled_ = on; }
  void EnableMulticast(bool on) { multicast_enabled_ = on; }
  void SetLineMarkerMode(bool on) { line_marker_mode_ = on; }
  void LockServer() { server_locked_ = true; }
  // Opens the receive and send paths that were open at the last save.
  void ReopenSaved();
  // Connects when the active mode is TCP and the link is down.
  void ConnectIfTcp();
  // Reconnect off; disconnects when connected.
  void Stop();

  DataCallback OnUdpData, OnMulticastData, OnTcpData;
  // (path name "TCP"/"UDPRecv"/"UDPSend"/"MCast", remote host, remote port, connected, status text)
  Slot<void(const std::string&, const std::string&, int32_t, bool, const std::string&)> OnConnectionEvent;
  // Clears the three data callbacks.
  void ClearDataCallbacks();
  // Points the three data callbacks at one receiver.
  void SetDataCallbacks(const DataCallback& target);

  std::array<int32_t, 3> source_numbers{1001, 1002, 1003};  // UDP, TCP, multicast
  void SetTcpSourceNumber(int32_t n) { source_numbers[1] = n; }

  // --- operations ---
  void Connect();     // "Connect"
  void Disconnect();  // "Disconnect"
  void SetUdpReceive(bool open);
  void SetUdpSend(bool open);
  void SetMulticast(bool open);
  void SetAutoReconnect(bool on);
  bool Send(std::span<const uint8_t> data);
  bool SendTcp(std::span<const uint8_t> data);
  bool SendUdp(std::span<const uint8_t> data);
  bool SendMulticast(std::span<const uint8_t> data);
  // Chooses the server entry 0..6 ("Server1".."Server7").
  void ChooseServer(int index);
  void SetServer(const std::string& address);  // refused while the entry is fixed or the field locked
  void SetPort(int32_t port);

  // --- state ---
  bool TcpConnected() const { return tcp_connected_; }
  bool UdpReceiveOpen() const { return udp_rx_.is_open(); }
  bool UdpSendOpen() const { return udp_tx_.is_open(); }
  bool MulticastOpen() const { return mcast_.is_open(); }
  bool AutoReconnect() const { return auto_reconnect_; }
  bool AutoShift() const { return auto_shift_; }
  void SetAutoShift(bool on) { auto_shift_ = on; }
  int ServerIndex() const { return server_index_; }
  const std::string& ServerField() const { return server_field_; }
  const std::string& ServerEntry(int index) const { return server_list_.at(static_cast<size_t>(index)); }
  int32_t PortField() const { return tcp_port_; }
  const std::string& ActiveMode() const { return active_mode_; }
  int32_t FailedConnects() const { return failed_connects_; }
  int64_t ReceivedBytes() const { return received_bytes_; }
  int64_t ReceivedBlocks() const { return received_blocks_; }
  int64_t SentBytes() const { return sent_bytes_; }
  int64_t SentBlocks() const { return sent_blocks_; }
  int64_t WrongSource() const { return wrong_source_; }
  // Datagrams the kernel dropped on the receive sockets, closed ones included.
  int64_t KernelDrops();
  // When the last block was taken in (0: none since the process started), and
  // its age in seconds (NaN when none), so a page opened late knows how long
  // a quiet feed has been quiet.
  TDateTime LastPacketTime() const { return last_packet_; }
  double SecondsSinceLastPacket() const;
  int32_t ReceiveBufferGranted() const { return receive_buffer_granted_; }
  int32_t AlarmCount() const { return alarm_count_; }
  int32_t SendBufferBytes() const { return send_buffer_.UnreadCount(); }
  uint16_t UdpReceiveBoundPort() const;
  uint16_t MulticastBoundPort() const;
  TFrameMemo& DataIn() { return *data_in_; }
  TFrameMemo& DataOut() { return *data_out_; }
  TConnectionRecord& Record() { return record_; }

  // Operator fields held in the settings.
  std::string udp_lan_ip, udp_src_ip, udp_send_host = kDefaultUdpDestination;
  std::string mcast_group = kDefaultGroup, mcast_lan_ip, mcast_src_ip;
  int32_t udp_receive_port = 5500, udp_send_port = 5501, mcast_port = 34586;
  int32_t receive_buffer_size = kDefaultReceiveBuffer;
  bool loopback = true;
  bool show_data = false, show_time = true;
  bool update_status = false;

  // Tests shorten the reconnect interval to run many attempts.
  void SetReconnectInterval(int ms) { reconnect_timer_.SetInterval(ms); }
  // The flow check, run by its timer; public so a test can take a tick.
  void FlowCheck();
  // The reconnect step, run by its timer.
  void ReconnectTick();

 private:
  struct Life {};
  void DeclareSurface();
  void ReadServerList();
  // Saves; a store that fails is logged, not raised (socket events call it).
  void SaveQuietly();
  void SelectEntry(int index, bool show_free_entry);
  void LogLine(const std::string& category, const std::string& text);
  void ViewLine(TFrameMemo& view, int32_t length, const std::string& entry, bool always = false);
  void ConnectionEventLater(const std::string& path, const std::string& host, int32_t port, bool connected,
                            const std::string& status);

  // TCP
  void StartConnect();
  void ConnectResult(const boost::system::error_code& ec);
  void TcpRead();
  void TcpData(std::span<const uint8_t> piece, bool eol);
  void TcpDisconnected(const boost::system::error_code& ec);
  void Flush();
  void WaitWritable();
  void CloseTcp();

  // UDP and multicast
  void SetReceivePath(boost::asio::ip::udp::socket& socket, bool multicast, bool open, const std::function<void()>& bind);
  void SetReceiveBuffer(boost::asio::ip::udp::socket& socket, const std::string& category);
  void WaitDatagrams(boost::asio::ip::udp::socket& socket, bool multicast);
  void TakeDatagrams(boost::asio::ip::udp::socket& socket, bool multicast);
  void Datagram(bool multicast, const sockaddr_in& from, TDateTime arrival, std::span<const uint8_t> data);
  void CloseUdp(boost::asio::ip::udp::socket& socket);

  boost::asio::io_context& io_;
  std::shared_ptr<Life> life_ = std::make_shared<Life>();

  bool tcp_enabled_ = true;
  bool udp_receive_enabled_ = true;
  bool udp_send_enabled_ = true;
  bool multicast_enabled_ = true;
  bool line_marker_mode_ = false;
  std::string instance_name_;
  int64_t received_bytes_ = 0, received_blocks_ = 0;
  TDateTime last_packet_ = 0;  // stamped from the time already read per receive batch
  int64_t sent_bytes_ = 0, sent_blocks_ = 0;
  std::string current_server_;
  int32_t current_port_ = 0;
  bool connecting_ = false;
  bool destroying_ = false;
  std::string active_mode_ = "tcp";
  int64_t flow_in_ = 0, flow_out_ = 0, flow_in_last_ = 0, flow_out_last_ = 0;
  int32_t alarm_count_ = 0;
  std::string alarm_colour_ = "black";
  std::array<std::string, kServerEntries> server_list_;
  std::array<std::string, 2> port_list_;
  TConnectionRecord record_;
  TBuffer receive_buffer_{kBufferSize};
  TBuffer send_buffer_{kBufferSize};
  int32_t send_chunk_ = kSendChunk;
  bool ready_to_send_ = false;
  int32_t failed_connects_ = 0;

  // Operator fields.
  std::string server_field_ = kDefaultServer;
  int32_t tcp_port_ = 7001;
  int server_index_ = 0;
  bool auto_shift_ = true;
  bool auto_shift_offered_ = true;
  bool auto_reconnect_ = true;
  bool reconnect_offered_ = true;
  bool server_locked_ = false;
  bool inflow_check_ = false, outflow_check_ = false;
  // "Connect ?" and "Send ?" as saved: reopened at start.
  bool udp_receive_saved_ = false, multicast_saved_ = false, udp_send_saved_ = false, tcp_saved_ = false;

  bool tcp_connected_ = false;
  int64_t wrong_source_ = 0;
  int64_t kernel_drops_ = 0;  // of receive sockets since closed
  int32_t receive_buffer_granted_ = 0;
  int64_t send_dropped_ = 0;

  boost::asio::ip::tcp::socket tcp_;
  boost::asio::steady_timer connect_timeout_;
  TMarkerSplitter splitter_{kMarker};
  std::vector<uint8_t> tcp_in_;
  bool waiting_writable_ = false;
  boost::asio::ip::udp::socket udp_rx_, udp_tx_, mcast_;
  boost::asio::ip::udp::endpoint udp_tx_to_, mcast_to_;
  std::vector<uint8_t> batch_buffers_;  // kBatch datagrams of the largest size
  TTimer reconnect_timer_;
  TTimer flow_timer_;
  boost::asio::steady_timer flush_timer_;
  bool flush_pending_ = false;
  boost::asio::steady_timer event_timer_;

  TFrameMemo* data_in_ = nullptr;
  TFrameMemo* data_out_ = nullptr;
};
