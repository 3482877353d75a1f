#pragma once
// The listening endpoint for client terminals. Up to 250 clients, each in the
// lowest free slot 1..250; received bytes are cut at the end-of-message marker
// and handed on, outgoing messages wait in a per-slot buffer and are pushed to
// the socket in chunks without ever blocking the loop. One connection record
// per slot feeds the statistics file and "List Users".
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <fmt/printf.h>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/ClientSession.h"
#include "protocol/Marker.h"
#include "protocol/MsgPacket.h"
#include "protocol/Sockbuf.h"
#include "support/Component.h"
#include "support/ConnectionRecord.h"
#include "support/FrameDumpFile.h"
#include "support/Slot.h"
#include "support/Timer.h"

class TFormTCPServer : public Component {
 public:
  static constexpr int kSlots = 250;
  static constexpr int32_t kChunkSize = 131072;
  static constexpr int32_t kBlockedLogAbove = 262144;
  static constexpr int kFlushIntervalMs = 500;
  static constexpr const char* kMarker = kLineMarker;
  static constexpr size_t kMarkerLength = kLineMarkerLength;
  // A connection that has sent no frame this long after connecting is closed.
  static constexpr int kFirstFrameSecondsDefault = 30;

  explicit TFormTCPServer(boost::asio::io_context& io);
  ~TFormTCPServer() override;

  // --- set by the owner ---
  // Raised after connect (true) and after disconnect (false).
  Slot<void(const TConnectionRecord&, bool)> OnConnection;
  // Raised for each received piece (between markers in marker mode).
  Slot<void(TClientSession&, std::span<const uint8_t>)> OnData;

  // Names the server (caption, settings key, CSV lines) and reads its port
  // from the setting name + "ServerPort", default_port when unset, and the
  // first frame's deadline from name + "FirstFrameSeconds" (0: none).
  void SetServerName(const std::string& name, int default_port);
  const std::string& ServerName() const { return server_name_; }
  // Every outgoing message is followed by the marker and received data is
  // split at it. Applies to connections made afterwards.
  void SetMarkerMode(bool on) { marker_mode_ = on; }
  bool MarkerMode() const { return marker_mode_; }
  // The listening port (0 picks a free one); false while listening. The
  // operator's "Port" field also stays locked after a stop when fixed.
  bool SetPort(int port);
  int Port() const { return port_; }
  // The relay roles keep the port locked after a stop.
  void SetPortFixed(bool fixed);
  // Address to listen on; all interfaces by default.
  void SetBindAddress(const std::string& address) { bind_address_ = address; }
  // The port the socket is bound to while listening (the real one for port 0).
  int BoundPort() const { return bound_port_; }
  bool Listening() const { return listening_; }
  void SetAcceptNewConnections(bool on) { accept_new_ = on; }
  void SetShowIn(bool on) { show_in_ = on; }
  void SetShowOut(bool on) { show_out_ = on; }
  // The dated statistics file; the owner sets directory, pattern and "Save?".
  TFrameDumpFile& StatsFile() { return stats_file_; }

  // --- operations ---
  // "Start Server": false (and a log line) when listening cannot start;
  // StartError then says why ("" after a good start).
  bool Start();
  const std::string& StartError() const { return start_error_; }
  void Stop();
  void CloseAllConnections();
  void CloseConnection(int slot);
  // The message queue's send entry: one complete frame for a client; false
  // when it is gone (the frame is dropped).
  bool SendFrame(TClientSession& client, std::span<const uint8_t> frame);
  // Queues one whole message (the broadcast frame) and ends it.
  void QueueStream(int slot, std::span<const uint8_t> stream);
  void QueueData(int slot, std::span<const uint8_t> data, bool flush_now);
  void EndMessage(int slot);
  void FlushConnection(int slot);
  void FlushAll();
  void CheckMax();
  void ListUsers();
  // A statistics line for the slot with the event text ("Client Info").
  void WriteStats(int slot, const std::string& event);
  // A send event line in the log view (shown with "Show Out").
  void LogSendEvent(int slot, const std::string& text);

  // --- per-slot state, slots 1..250 ---
  bool Connected(int slot) const;
  bool ReadyToSend(int slot) const;
  int32_t OutputBytes(int slot) const;  // queued, not yet taken by the socket
  // Bytes the kernel holds unsent for the slot's socket (SIOCOUTQ); 0 when unknown.
  int32_t KernelQueued(int slot) const;
  // Seconds since the peer last took bytes (the kernel's queue for it went
  // down) while any were waiting for it; 0 when everything has gone out.
  // As fine as the calls of SampleTakes, which notes what each peer took.
  double SecondsSinceTake(int slot) const;
  void SampleTakes();
  TConnectionRecord& Connection(int slot);
  const TConnectionRecord& Connection(int slot) const;
  int32_t RemotePort(int slot) const;
  // The client on the slot, connected or not.
  TClientSession& Session(int slot);
  TDateTime Duration(int slot) const;

  int MUsers() const { return m_users_; }
  int CUsers() const { return c_users_; }
  double TotalBytesSent() const { return total_bytes_sent_; }
  int32_t FlushCount() const { return flush_count_; }
  int32_t SessionCounter() const { return session_counter_; }
  int64_t Refused() const { return refused_; }
  int64_t UnframedBytes() const { return unframed_bytes_; }
  int64_t IdleClosed() const { return idle_closed_; }

  // Internal seam: what offering bytes (and more right after them) to a
  // slot's socket does. The default is one non-blocking write_some.
  using SendFunction = std::function<size_t(int slot, std::span<const uint8_t> bytes, std::span<const uint8_t> more,
                                            boost::system::error_code&)>;
  void SetSendFunction(SendFunction fn) { send_fn_ = std::move(fn); }

 private:
  struct ClientSocket;
  struct ClientSlot : TClientSession {
    std::shared_ptr<ClientSocket> conn;
    uint32_t generation = 0;  // bumped on every connect and disconnect
  };

  bool ValidSlot(int slot) const { return slot >= 1 && slot <= kSlots; }
  bool IsCurrent(const ClientSocket& c) const;
  void StartListening();
  void StopListening();
  void Accept();
  void Accepted(boost::asio::ip::tcp::socket socket);
  bool ConnectionRequest();
  int LowestFreeSlot() const;
  void ConnectedEvent(int slot, boost::asio::ip::tcp::socket socket);
  void Read(const std::shared_ptr<ClientSocket>& c);
  void DataArrived(const std::shared_ptr<ClientSocket>& c, size_t length);
  void DataIn(int slot, std::span<const uint8_t> piece, bool eol);
  void RaiseConnection(int slot, bool connected);
  void WaitWritable(const std::shared_ptr<ClientSocket>& c);
  void ReadyToSendEvent(int slot);
  void DisconnectedEvent(int slot);
  void DropLater(const std::shared_ptr<ClientSocket>& c);
  void QueueMessage(int slot, std::span<const uint8_t> message);
  bool SendThrough(int slot, std::span<const uint8_t> message);
  void NotAllTaken(int slot, int32_t offered, int32_t sent);
  // One non-blocking write to the slot's socket, through the seam when set.
  TOutputQueue::Writer WriterFor(int slot);
  // Counts and logs what a write did; the bytes the socket took.
  int32_t AfterWrite(int slot, const TOutputQueue::Taken& t);
  static std::span<const uint8_t> MarkerBytes();
  void LogEvent(int slot, char kind, const std::string& text);
  // A formatted send event; nothing is formatted while "Show Out" is off.
  template <typename... Args>
  void SendEvent(int slot, const char* format, const Args&... args) {
    if (show_out_) LogEvent(slot, 'O', fmt::sprintf(format, args...));
  }
  void LogSocketError(const std::string& what, const boost::system::error_code& ec);
  void SetMUsers(int value);
  // Closes each connection past the first frame's deadline without one.
  void CloseSilent();

  boost::asio::io_context& io_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);  // handlers outliving us see it expire

  std::string server_name_ = "IPSrv";
  std::string start_error_;
  int port_ = 8012;
  int32_t session_counter_ = 0;
  int32_t chunk_size_ = kChunkSize;
  int m_users_ = 0;
  double total_bytes_sent_ = 0;
  int32_t flush_count_ = 0;
  bool marker_mode_ = false;
  bool port_fixed_ = false;
  bool accept_new_ = true;
  bool show_in_ = false;
  bool show_out_ = false;

  bool listening_ = false;
  bool port_locked_ = false;
  int bound_port_ = 0;
  int stats_port_ = 0;  // the port last listened on
  int c_users_ = 0;
  int64_t refused_ = 0;
  int64_t unframed_bytes_ = 0;  // left without a frame end when their client went
  int first_frame_seconds_ = kFirstFrameSecondsDefault;
  int64_t idle_closed_ = 0;
  std::string bind_address_ = "0.0.0.0";
  boost::asio::ip::tcp::acceptor acceptor_;
  uint32_t listen_generation_ = 0;
  boost::asio::steady_timer accept_retry_;
  std::array<ClientSlot, kSlots + 1> slots_;  // slot 0 unused
  TTimer flush_timer_;
  TFrameDumpFile stats_file_;
  SendFunction send_fn_;
};
