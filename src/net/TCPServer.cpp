/*
 * Serves clients on the client port. It accepts TCP connections into numbered slots, starting from
 * 1, and passes their bytes to OnData, split at the marker in marker mode. It also queues and
 * writes outgoing messages per slot through non-blocking sockets. Each slot holds a shared
 * ClientSocket and a generation counter. Every asynchronous handler checks both through IsCurrent,
 * and checks the life_ weak pointer, so handlers of a closed connection or a destroyed server do
 * nothing. Start opens the listener and enables the flush timer. The timer's FlushAll closes
 * clients that sent no frame in time and pushes queued output. Connect and disconnect events are
 * written as statistics lines.
 */
#include "net/TCPServer.h"

#include <fmt/printf.h>
#include <linux/sockios.h>
#include <string.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <climits>
#include <exception>
#include <stdexcept>

#include "support/Clock.h"
#include "support/UtilsRegistry.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// ---------------------------------------------------------------- connection

struct TFormTCPServer::ClientSocket {
  // Size of the buffer that each read fills.
  static constexpr size_t kReadSize = 65536;

  // The split mode is fixed when the connection is accepted, so a later change of marker mode
  // affects only new connections.
  ClientSocket(tcp::socket s, int slot_number, uint32_t gen, bool split_at_marker)
      : socket(std::move(s)), slot(slot_number), generation(gen), split(split_at_marker) {}

  tcp::socket socket;
  int slot;
  // The slot's generation when this connection was made. IsCurrent compares it with the slot's
  // current value.
  uint32_t generation;
  bool split;
  bool write_wait = false;  // a writability wait is pending
  bool dropping = false;    // a disconnect is on its way
  // Reused by every read. A span into it stays valid only until the next read is issued, which
  // happens after DataArrived returns.
  std::array<uint8_t, kReadSize> in{};
};

// ---------------------------------------------------------------- creation

static int32_t MillisecondsSinceMidnight() {
  const DateParts p = DecodeDateTime(Now());
  // Seeds the session counter with the time of day. For example, 01:02:03.004 gives
  // ((1*60+2)*60+3)*1000+4 = 3723004, so the first client gets session 3723005.
  return ((p.hour * 60 + p.minute) * 60 + p.second) * 1000 + p.millisecond;
}

TFormTCPServer::TFormTCPServer(asio::io_context& io)
    : Component("TCP Server", "IPSrv"),
      io_(io),
      session_counter_(MillisecondsSinceMidnight()),
      acceptor_(io),
      accept_retry_(io),
      flush_timer_(io, kFlushIntervalMs) {
  SetMetricRole("client_port");
  SetMenu("Sending", "TCP Server");
  // The loop covers index 0 through kSlots. Clients occupy slots 1 and up, and 0 is the "no slot"
  // value used by LowestFreeSlot and SendFrame.
  for (int i = 0; i <= kSlots; ++i) {
    InitConnectionRecord(slots_[i].record, static_cast<int16_t>(i), 'S');
    slots_[i].out.OnError().Set(
        [this](const std::string& source, const std::string& text) { Log().AddStamped(source + " >" + text); });
  }
  flush_timer_.OnTimer.Set(this, &TFormTCPServer::FlushAll);
  // Statistics go where the owner points them, and only once it says so.
  stats_file_.directory = "\\zelvane\\Tickora\\Logs";
  stats_file_.date_pattern = "yymmdd.hhnn";
  stats_file_.file_name = ".csv";
  stats_file_.show_size = false;
  stats_file_.save = false;

  AddSwitch("Accept new Connections", accept_new_);
  AddSwitch("Show In", show_in_);
  AddSwitch("Show Out", show_out_);
  AddField("Server Name", [this] { return server_name_; });
  AddField("Port", [this] { return std::to_string(port_); },
           [this](const std::string& v) {
             // The field refuses changes while locked. SetPort also ignores the change while
             // listening. With port 0 the system chooses the port, which then shows in "Bound
             // Port".
             if (port_locked_) throw std::runtime_error("the port cannot be changed now");
             SetPort(FieldNumber(v, 0, 65535));
           });
  AddField("Bound Port", [this] { return std::to_string(bound_port_); });
  AddCounter("MUsers", m_users_, Metric::Level("slots_in_use"));
  AddCounter("CUsers", c_users_, Metric::Level("clients_connected"));
  AddCounter("Max Slots", [] { return double{kSlots}; }, Metric::Level("slots"));
  AddCounter("Listening", [this] { return listening_ ? 1.0 : 0.0; });
  // Shown in mebibytes. For example, 3145728 bytes sent shows as 3.0.
  AddCounter("TotalMB", [this] { return total_bytes_sent_ / 1048576.0; }, Metric::Total("sent_bytes_total", 1048576));
  AddRate("Bytes out/s", total_bytes_sent_);
  AddCounter("Flush Count", flush_count_, Metric::Total("flushes_total"));
  AddCounter("Refused", refused_, Metric::Total("refused_connections_total"));
  AddCounter("Unframed Bytes", unframed_bytes_, CounterKind::Total);
  AddCounter("Idle Closed", idle_closed_, CounterKind::Total);
  // A value of 0 turns off closing of silent clients, because CloseSilent returns at once when the
  // value is 0 or less.
  AddField("First Frame Within (s)", [this] { return std::to_string(first_frame_seconds_); },
           [this](const std::string& v) { first_frame_seconds_ = FieldNumber(v, 0, 86400); });
  AddCommand("Start Server", [this] { Start(); }, {}, [this] { return !listening_; });
  AddCommand(
      "Stop", [this] { Stop(); },
      [] { return std::string("Stop the client server? Every client is disconnected and none can connect until it is started again."); },
      [this] { return listening_; });
  AddCommand("Check Max", [this] { CheckMax(); });
  AddCommand("List Users", [this] { ListUsers(); });
  AddCommand("Clear", [this] { Log().Clear(); });
  stats_file_.AttachTo(*this, "Statistics ");
}

TFormTCPServer::~TFormTCPServer() {
  flush_timer_.SetEnabled(false);
  // The neighbours may already be gone at shut-down; the statistics file
  // still gets its "Disconnected" lines.
  OnConnection.Clear();
  OnData.Clear();
  // This also stops listening, so no client takes a slot during teardown.
  CloseAllConnections();
}

// ---------------------------------------------------------------- naming, starting

void TFormTCPServer::SetServerName(const std::string& name, int default_port) {
  server_name_ = name;
  SetTitle(name);
  try {
    // Both settings are read under the server name as a prefix. A failed read falls back to the
    // default and is logged.
    port_ = ReadSettingInteger(name + "ServerPort", default_port);
  } catch (const std::exception& e) {
    port_ = default_port;
    Log().AddStamped(name + "ServerPort >" + e.what());
  }
  try {
    // A negative stored value is clamped to 0, which turns off the first-frame check.
    first_frame_seconds_ = std::max(0, ReadSettingInteger(name + "FirstFrameSeconds", kFirstFrameSecondsDefault));
  } catch (const std::exception& e) {
    first_frame_seconds_ = kFirstFrameSecondsDefault;
    Log().AddStamped(name + "FirstFrameSeconds >" + e.what());
  }
}

bool TFormTCPServer::SetPort(int port) {
  // A new port takes effect only at the next Start.
  if (listening_) return false;
  port_ = port;
  return true;
}

void TFormTCPServer::SetPortFixed(bool fixed) {
  port_fixed_ = fixed;
  // While listening the field stays locked from Start, and Stop then restores the lock to this
  // fixed value.
  if (!listening_) port_locked_ = fixed;
}

bool TFormTCPServer::Start() {
  // Calling Start while already listening does nothing and reports success.
  if (listening_) return true;
  start_error_.clear();
  try {
    StartListening();
  } catch (const std::exception& e) {
    // Closes an acceptor that was opened but failed to bind or listen, so a later Start begins
    // clean.
    StopListening();
    start_error_ = "cannot listen on port " + std::to_string(port_) + ": " + e.what();
    Log().AddStamped(server_name_ + " >" + start_error_);
    return false;
  }
  SetTitle(server_name_ + " started on " + std::to_string(bound_port_));
  port_locked_ = true;
  flush_timer_.SetEnabled(true);
  return true;
}

void TFormTCPServer::StartListening() {
  // StopListening raises the listen generation, so accept handlers left from an earlier listen
  // return without acting.
  StopListening();
  Log().AddStamped(fmt::sprintf("MaxConnections=%d", kSlots));
  // make_address throws on a bind address it cannot parse, and Start reports that as a start
  // error.
  const tcp::endpoint endpoint(asio::ip::make_address(bind_address_), static_cast<unsigned short>(port_));
  acceptor_.open(endpoint.protocol());
  // A restarted process takes its port back at once.
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
  bound_port_ = acceptor_.local_endpoint().port();
  // stats_port_ survives StopListening, which zeroes bound_port_, so statistics written after a
  // stop keep the port.
  stats_port_ = bound_port_;
  listening_ = true;
  try {
    // The port is stored only after listening has succeeded.
    WriteSettingInteger(server_name_ + "ServerPort", port_);
  } catch (const std::exception& e) {
    Log().AddStamped(server_name_ + "ServerPort >" + e.what());
  }
  Accept();
}

void TFormTCPServer::StopListening() {
  // Every accept completion and retry captured before this point sees a different generation and
  // drops out.
  ++listen_generation_;
  accept_retry_.cancel();
  error_code ec;
  if (acceptor_.is_open()) acceptor_.close(ec);
  listening_ = false;
  bound_port_ = 0;
}

void TFormTCPServer::Stop() {
  CloseAllConnections();
  // While listening the port was locked. After a stop it is locked only if it is fixed.
  port_locked_ = port_fixed_;
  flush_timer_.SetEnabled(false);
}

void TFormTCPServer::CloseAllConnections() {
  // Listening stops first, so no new client can take a freed slot while the others are being
  // closed.
  StopListening();
  for (int slot = 1; slot <= kSlots; ++slot)
    if (slots_[slot].record.connected) CloseConnection(slot);
}

void TFormTCPServer::CloseConnection(int slot) {
  if (!ValidSlot(slot)) return;
  ClientSlot& s = slots_[slot];
  // For a slot with no client, this only trims whatever output is left back to kKeepOutCapacity.
  if (s.record.connected) DisconnectedEvent(slot);
  else s.out.Reset(TClientSession::kKeepOutCapacity);
}

// ---------------------------------------------------------------- accepting

void TFormTCPServer::Accept() {
  // Each completion rearms the accept only while the generation still matches and the acceptor is
  // open. This keeps a single accept chain per listen.
  const uint32_t gen = listen_generation_;
  acceptor_.async_accept([this, life = std::weak_ptr<int>(life_), gen](const error_code& ec, tcp::socket socket) {
    if (life.expired() || gen != listen_generation_) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // Out of descriptors and the like: the pending connection stays queued,
      // so try again shortly rather than spin.
      LogSocketError("accept", ec);
      // The 100 ms wait keeps a persistent error, such as running out of descriptors, from looping
      // at full speed.
      accept_retry_.expires_after(std::chrono::milliseconds(100));
      accept_retry_.async_wait([this, life, gen](const error_code& e) {
        if (life.expired() || e || gen != listen_generation_) return;
        Accept();
      });
      return;
    }
    // A throw while setting up one client is logged and does not end the accept chain.
    try {
      Accepted(std::move(socket));
    } catch (const std::exception& e) {
      Log().AddStamped(std::string("accept >") + e.what());
    }
    if (gen == listen_generation_ && acceptor_.is_open()) Accept();
  });
}

bool TFormTCPServer::ConnectionRequest() {
  // Any free slot takes a client; "MUsers" only says how far slots were used.
  return accept_new_ && LowestFreeSlot() != 0;
}

// Returns the lowest free slot, or 0 when every slot is taken. For example, with slots 1 and 3
// connected it returns 2.
int TFormTCPServer::LowestFreeSlot() const {
  for (int slot = 1; slot <= kSlots; ++slot)
    if (!slots_[slot].record.connected) return slot;
  return 0;
}

void TFormTCPServer::Accepted(tcp::socket socket) {
  const int slot = ConnectionRequest() ? LowestFreeSlot() : 0;
  // Both a closed door (accept_new_ off) and full slots count as refused, and the socket is closed
  // at once.
  if (slot == 0) {
    ++refused_;
    Log().AddStamped("Connection refused");
    error_code ec;
    socket.close(ec);
    return;
  }
  ConnectedEvent(slot, std::move(socket));
}

void TFormTCPServer::ConnectedEvent(int slot, tcp::socket socket) {
  error_code ec;
  // Fails when the peer has already gone, and the connection is then dropped before it takes a
  // slot.
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) {  // gone before we looked
    LogSocketError("connect", ec);
    socket.close(ec);
    return;
  }
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  socket.set_option(tcp::no_delay(true), ec);
  // Non-blocking mode makes write_some return would_block instead of stalling the loop when the
  // client does not read.
  socket.non_blocking(true, ec);
  if (ec) {
    LogSocketError("connect", ec);
    socket.close(ec);
    return;
  }

  ClientSlot& s = slots_[slot];
  // Raising the generation before the new ClientSocket is made leaves handlers of any earlier
  // connection on this slot stale.
  ++s.generation;
  auto c = std::make_shared<ClientSocket>(std::move(socket), slot, s.generation, marker_mode_);
  s.conn = c;

  TConnectionRecord& r = s.record;
  r.session = ++session_counter_;
  r.address = ("scast." + std::to_string(r.session)).substr(0, 64);
  r.remote_ip = remote.address().to_string().substr(0, 15);
  s.remote_port = remote.port();
  r.connected = 1;
  s.ready = true;
  r.connect_time = Now();
  s.duration = 0;
  s.framed = false;
  s.since = std::chrono::steady_clock::now();
  s.Reset(s.since);
  // m_users_ is a high-water mark. For example, slot 5 connecting while it is 3 raises it to 5, so
  // loops over 1..m_users_ cover every connected slot.
  if (slot > m_users_) SetMUsers(slot);
  RaiseConnection(slot, true);
  // The connection callback may close the client. In that case no "Connected" line is written and
  // no read is started.
  if (!IsCurrent(*c)) return;  // closed by the callback
  WriteStats(slot, "Connected");
  Read(c);
}

// ---------------------------------------------------------------- receiving

bool TFormTCPServer::IsCurrent(const ClientSocket& c) const {
  // Both the pointer and the generation must match. The pointer alone could match a new connection
  // that reused freed memory.
  const ClientSlot& s = slots_[c.slot];
  return s.conn.get() == &c && s.generation == c.generation;
}

// The handler holds c, so the socket and its buffer outlive the read even after the slot has let
// go of them.
void TFormTCPServer::Read(const std::shared_ptr<ClientSocket>& c) {
  c->socket.async_read_some(asio::buffer(c->in),
                            [this, life = std::weak_ptr<int>(life_), c](const error_code& ec, size_t length) {
                              if (life.expired() || !IsCurrent(*c)) return;
                              if (ec) {
                                // End of file is an ordinary close and is not logged as an error.
                                if (ec != asio::error::eof) LogSocketError(fmt::sprintf("slot %d", c->slot), ec);
                                DisconnectedEvent(c->slot);
                                return;
                              }
                              try {
                                DataArrived(c, length);
                              } catch (const std::exception& e) {
                                LogEvent(c->slot, 'I', std::string("error: ") + e.what());
                              }
                              // The next read is issued only if OnData did not close the client.
                              if (IsCurrent(*c)) Read(c);
                            });
}

void TFormTCPServer::DataArrived(const std::shared_ptr<ClientSocket>& c, size_t length) {
  const std::span<const uint8_t> data(c->in.data(), length);
  // Without splitting, each read goes out whole as one piece with eol false.
  if (!c->split) {
    DataIn(c->slot, data, false);
    return;
  }
  // Returning IsCurrent tells the splitter to stop once a callback has closed the client.
  slots_[c->slot].SplitAtMarkers(data, [this, &c](std::span<const uint8_t> piece, bool eol) {
    DataIn(c->slot, piece, eol);
    return IsCurrent(*c);
  });
}

void TFormTCPServer::DataIn(int slot, std::span<const uint8_t> piece, bool eol) {
  // Any delivered piece marks the slot as framed, which exempts it from CloseSilent.
  slots_[slot].framed = true;
  TConnectionRecord& r = slots_[slot].record;
  // Input bytes are counted even with no OnData set, while msgs_in counts only pieces handed to a
  // callback.
  r.bytes_in += static_cast<int32_t>(piece.size());
  if (show_in_) LogEvent(slot, 'I', fmt::sprintf("Datain %d EOL %d", piece.size(), eol ? 1 : 0));
  if (!OnData) return;
  ++r.msgs_in;
  try {
    OnData(slots_[slot], piece);
  } catch (const std::exception& e) {
    LogEvent(slot, 'I', std::string("error: ") + e.what());
  }
}

void TFormTCPServer::DisconnectedEvent(int slot) {
  ClientSlot& s = slots_[slot];
  // The connected check makes a second call for the same slot do nothing.
  if (!s.record.connected) return;
  std::shared_ptr<ClientSocket> c = std::move(s.conn);
  // The slot lets go of the connection and moves its generation on before closing. Handlers that
  // then complete with operation_aborted fail IsCurrent.
  ++s.generation;  // every handler of the old connection is now stale
  if (c) {
    error_code ec;
    c->socket.close(ec);
    // Bytes the splitter still held never reached a reader: without this a
    // client that sends garbage and leaves would leave no trace.
    if (c->split && s.splitter.Held() > 0) {
      unframed_bytes_ += static_cast<int64_t>(s.splitter.Held());
      LogEvent(slot, 'I', fmt::sprintf("%d bytes without a frame end dropped at disconnect", s.splitter.Held()));
    }
  }
  s.record.connected = 0;
  s.ready = false;
  s.duration = Now() - s.record.connect_time;
  s.Reset(std::chrono::steady_clock::now());
  // The statistics line and the connection callback both see the filled record. It is cleared only
  // afterwards.
  WriteStats(slot, "Disconnected");
  RaiseConnection(slot, false);
  InitConnectionRecord(s.record, static_cast<int16_t>(slot), 'S');
}

void TFormTCPServer::RaiseConnection(int slot, bool connected) {
  try {
    OnConnection(slots_[slot].record, connected);
  } catch (const std::exception& e) {
    LogEvent(slot, connected ? 'I' : 'O', std::string("connection callback: ") + e.what());
  }
}

void TFormTCPServer::DropLater(const std::shared_ptr<ClientSocket>& c) {
  // The dropping flag makes sure one disconnect is posted per connection. It also stops
  // WaitWritable from arming further waits.
  if (c->dropping) return;
  c->dropping = true;
  // Not from inside a send: the caller may be walking the slots.
  asio::post(io_, [this, life = std::weak_ptr<int>(life_), c] {
    if (life.expired() || !IsCurrent(*c)) return;
    DisconnectedEvent(c->slot);
  });
}

// ---------------------------------------------------------------- sending

bool TFormTCPServer::SendFrame(TClientSession& client, std::span<const uint8_t> frame) {
  // The session must be the object stored at its own slot. Otherwise the send is logged against
  // slot 0 and refused.
  const int slot = client.Connected() && ValidSlot(client.Slot()) && &slots_[client.Slot()] == &client ? client.Slot() : 0;
  SendEvent(slot, "Dataout %d ", frame.size());
  if (slot == 0) return false;
  QueueMessage(slot, frame);
  return true;
}

void TFormTCPServer::QueueStream(int slot, std::span<const uint8_t> stream) { QueueMessage(slot, stream); }

void TFormTCPServer::QueueMessage(int slot, std::span<const uint8_t> message) {
  // Falls back to queuing the message and then its end (the marker or a flush) when the direct
  // write does not apply.
  if (SendThrough(slot, message)) return;
  QueueData(slot, message, false);
  EndMessage(slot);
}

// A client that is keeping up (nothing queued) gets the message and its
// marker straight from the caller's bytes in one write; only what the socket
// does not take is copied into the buffer. Counters and events are those of
// queuing the two and flushing.
bool TFormTCPServer::SendThrough(int slot, std::span<const uint8_t> message) {
  // The direct write applies only in marker mode, for a connected slot with an empty queue, and
  // when message plus marker fit in one chunk.
  if (!marker_mode_ || !Connected(slot)) return false;
  ClientSlot& s = slots_[slot];
  const std::span<const uint8_t> marker = MarkerBytes();
  const size_t n = message.size() + marker.size();
  if (!s.conn || !s.out.Empty() || n > static_cast<size_t>(chunk_size_)) return false;
  // Counted as two messages, as queuing the message and the marker separately would count them.
  s.record.msgs_out += 2;
  s.record.bytes_out += static_cast<int32_t>(n);
  SendEvent(slot, "EOL");
  ++flush_count_;
  ++s.record.flush_count;
  const int32_t sent = AfterWrite(slot, s.out.Send(WriterFor(slot), message, marker));
  s.ready = true;
  total_bytes_sent_ += sent;
  if (sent == static_cast<int32_t>(n)) return true;
  // Even a partial write returns true: the rest is already in the buffer, and NotAllTaken arms a
  // writability wait.
  NotAllTaken(slot, static_cast<int32_t>(n), sent);
  return true;
}

void TFormTCPServer::QueueData(int slot, std::span<const uint8_t> data, bool flush_now) {
  // Data for a slot with no client is dropped without counting.
  if (!Connected(slot)) return;
  ClientSlot& s = slots_[slot];
  s.out.Offer(data);
  ++s.record.msgs_out;
  s.record.bytes_out += static_cast<int32_t>(data.size());
  if (flush_now) FlushConnection(slot);
}

void TFormTCPServer::EndMessage(int slot) {
  // Without marker mode a message has no end bytes, and the queue is just flushed.
  if (!marker_mode_) {
    FlushConnection(slot);
    return;
  }
  LogSendEvent(slot, "EOL");
  QueueData(slot, MarkerBytes(), true);
}

// Writes chunks of up to chunk_size_ until the queue empties, the client drops, or a write takes
// less than it was offered. For example, with 70000 queued and a 32768-byte chunk, the writes are
// 32768, 32768 and 4464. If the second write takes only 10000, the loop stops with 27232 still
// queued.
void TFormTCPServer::FlushConnection(int slot) {
  if (!ValidSlot(slot)) return;
  ClientSlot& s = slots_[slot];
  ++flush_count_;
  ++s.record.flush_count;
  int64_t sent_total = 0;
  while (s.record.connected && !s.out.Empty()) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(chunk_size_, s.out.Queued()));
    const int32_t sent = AfterWrite(slot, s.out.Take(WriterFor(slot), static_cast<size_t>(chunk_size_)));
    s.ready = true;
    sent_total += sent;
    if (sent != n) {
      NotAllTaken(slot, n, sent);
      break;
    }
  }
  if (sent_total > 0) total_bytes_sent_ += static_cast<double>(sent_total);
}

// The socket took less than it was offered: the rest waits in the buffer
// until the socket reports it can take more.
void TFormTCPServer::NotAllTaken(int slot, int32_t offered, int32_t sent) {
  ClientSlot& s = slots_[slot];
  s.ready = false;
  ++s.record.block_count;
  SendEvent(slot, "To send %d sent %d Buffer %d", offered, sent, s.out.Queued());
  // The rest goes out only once the socket reports it is writable and a later message or flush
  // arrives.
  if (s.conn) WaitWritable(s.conn);
}

TOutputQueue::Writer TFormTCPServer::WriterFor(int slot) {
  // Writes bytes and more as one gather write. When send_fn_ is set, it takes the write in place
  // of the socket. With no connection, it writes nothing and leaves ec unchanged.
  return [this, slot](std::span<const uint8_t> bytes, std::span<const uint8_t> more, error_code& ec) -> size_t {
    const ClientSlot& s = slots_[slot];
    if (!s.conn) return 0;
    if (send_fn_) return send_fn_(slot, bytes, more, ec);
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(bytes.data(), bytes.size()),
                                                   asio::buffer(more.data(), more.size())};
    return s.conn->socket.write_some(pieces, ec);
  };
}

int32_t TFormTCPServer::AfterWrite(int slot, const TOutputQueue::Taken& t) {
  ClientSlot& s = slots_[slot];
  if (!s.conn) return 0;
  const int32_t n = static_cast<int32_t>(t.offered);
  const int32_t sent = static_cast<int32_t>(t.taken);
  const error_code& ec = t.error;
  // A short write without an error still counts as a block. Either way the bytes taken are
  // returned.
  if (!ec) {
    if (sent == n) {
      SendEvent(slot, "Sent %d", sent);
    } else {
      SendEvent(slot, "sent %d  required to send %d ", sent, n);
      ++s.record.block_count;
    }
    return sent;
  }
  s.ready = false;
  // A full socket is not an error. The slot is marked not ready, and it is logged only when the
  // queue exceeds kBlockedLogAbove.
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    if (s.out.Queued() > kBlockedLogAbove)
      Log().AddStamped(fmt::sprintf("%d >Blocked %d OutBuf %d ", slot, s.record.block_count, s.out.Queued()));
    return sent;
  }
  // The peer is gone: nothing more will go out on this connection.
  LogSocketError(fmt::sprintf("slot %d", slot), ec);
  DropLater(s.conn);
  return sent;
}

void TFormTCPServer::WaitWritable(const std::shared_ptr<ClientSocket>& c) {
  // Only one wait is armed at a time, and none is armed for a connection that is being dropped.
  if (c->write_wait || c->dropping) return;
  c->write_wait = true;
  c->socket.async_wait(tcp::socket::wait_write, [this, life = std::weak_ptr<int>(life_), c](const error_code& ec) {
    // Cleared before the checks, so a wait that ends stale or with an error does not block later
    // waits.
    c->write_wait = false;
    if (life.expired() || ec || !IsCurrent(*c)) return;
    ReadyToSendEvent(c->slot);
  });
}

void TFormTCPServer::ReadyToSendEvent(int slot) {
  // Nothing is sent here: the next message or the flush timer does that.
  slots_[slot].ready = true;
  LogSendEvent(slot, "Ready");
}

void TFormTCPServer::CloseSilent() {
  if (first_frame_seconds_ <= 0) return;
  // A client connected before this deadline that has sent no piece is closed. For example, with 30
  // s a silent client connected 31 s ago is closed, and one connected 29 s ago is kept.
  const auto deadline = std::chrono::steady_clock::now() - std::chrono::seconds(first_frame_seconds_);
  for (int slot = 1; slot <= m_users_; ++slot) {
    const ClientSlot& s = slots_[slot];
    if (!s.record.connected || s.framed || s.since > deadline) continue;
    ++idle_closed_;
    LogEvent(slot, 'I', fmt::sprintf("no frame within %d s of connecting: closed", first_frame_seconds_));
    CloseConnection(slot);
  }
}

void TFormTCPServer::FlushAll() {
  // Slots held by connections that never speak are slots others lack.
  CloseSilent();
  // Also recounts connected clients for "CUsers". Only slots with queued bytes are flushed.
  int connected = 0;
  for (int slot = 1; slot <= m_users_; ++slot) {
    if (!slots_[slot].record.connected) continue;
    ++connected;
    if (OutputBytes(slot) == 0) continue;
    try {
      FlushConnection(slot);
    } catch (const std::exception& e) {
      // A throw on one slot is logged, and the remaining slots are still flushed.
      Log().AddStamped(fmt::sprintf("%dO >", slot) + e.what());
    }
  }
  c_users_ = connected;
}

// ---------------------------------------------------------------- operator

void TFormTCPServer::SetMUsers(int value) { m_users_ = value; }

void TFormTCPServer::CheckMax() {
  // Lowers the high-water mark to the highest slot still connected. For example, with m_users_ 8
  // and only slots 2 and 5 connected, it becomes 5.
  const int old = m_users_;
  int highest = 0;
  for (int slot = 1; slot <= old; ++slot)
    if (slots_[slot].record.connected) highest = slot;
  SetMUsers(highest);
  Log().AddStamped(fmt::sprintf("old %d new %d", old, highest));
}

void TFormTCPServer::ListUsers() {
  Log().Clear();
  Log().Add(StatsHeader());
  for (int slot = 1; slot <= m_users_; ++slot) Log().Add(StatsLine(slots_[slot].record));
}

void TFormTCPServer::WriteStats(int slot, const std::string& event) {
  if (!ValidSlot(slot)) return;
  // After a stop the lines still name the port the clients came in on.
  const int port = stats_port_ != 0 ? stats_port_ : port_;
  // Columns: server name, port, time of day, event, then the record's statistics line.
  stats_file_.WriteLine(server_name_ + "," + std::to_string(port) + "," + FormatDateTime("hh:nn:ss", Now()) + "," +
                        event + "," + StatsLine(slots_[slot].record));
}

std::span<const uint8_t> TFormTCPServer::MarkerBytes() {
  return {reinterpret_cast<const uint8_t*>(kMarker), kMarkerLength};
}

void TFormTCPServer::LogSendEvent(int slot, const std::string& text) {
  if (show_out_) LogEvent(slot, 'O', text);
}

void TFormTCPServer::LogEvent(int slot, char kind, const std::string& text) {
  Log().AddStamped(fmt::sprintf("%3d ", slot) + kind + " >" + text);
}

void TFormTCPServer::LogSocketError(const std::string& what, const error_code& ec) {
  Log().AddStamped(fmt::sprintf("Socket >%s: %s %d", what, ec.message(), ec.value()));
}

// ---------------------------------------------------------------- per-slot state

bool TFormTCPServer::Connected(int slot) const { return ValidSlot(slot) && slots_[slot].record.connected; }

bool TFormTCPServer::ReadyToSend(int slot) const { return ValidSlot(slot) && slots_[slot].ready; }

int32_t TFormTCPServer::OutputBytes(int slot) const {
  return ValidSlot(slot) ? static_cast<int32_t>(slots_[slot].out.Queued()) : 0;
}

// Reads the byte count of the socket's kernel send queue through SIOCOUTQ. It returns 0 when there
// is no connection or the ioctl fails. The const_cast is needed only to reach native_handle.
int32_t TFormTCPServer::KernelQueued(int slot) const {
  if (!ValidSlot(slot) || !slots_[slot].conn) return 0;
  int queued = 0;
  const int fd = const_cast<ClientSocket&>(*slots_[slot].conn).socket.native_handle();
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return 0;
  return queued;
}

void TFormTCPServer::SampleTakes() {
  // Every connected slot is sampled with the same time.
  const auto now = std::chrono::steady_clock::now();
  for (int slot = 1; slot <= m_users_; ++slot) {
    ClientSlot& s = slots_[slot];
    if (!s.record.connected) continue;
    s.SampleTake(KernelQueued(slot), now);
  }
}

double TFormTCPServer::SecondsSinceTake(int slot) const {
  // A slot with no client reports 0.
  if (!Connected(slot)) return 0;
  return slots_[slot].SecondsSinceTake(KernelQueued(slot), std::chrono::steady_clock::now());
}

TConnectionRecord& TFormTCPServer::Connection(int slot) {
  // An invalid slot throws here, while the plain per-slot getters return 0 for it.
  if (!ValidSlot(slot)) throw std::out_of_range("no client slot " + std::to_string(slot));
  return slots_[slot].record;
}

const TConnectionRecord& TFormTCPServer::Connection(int slot) const {
  if (!ValidSlot(slot)) throw std::out_of_range("no client slot " + std::to_string(slot));
  return slots_[slot].record;
}

TClientSession& TFormTCPServer::Session(int slot) {
  if (!ValidSlot(slot)) throw std::out_of_range("no client slot " + std::to_string(slot));
  return slots_[slot];
}

int32_t TFormTCPServer::RemotePort(int slot) const { return ValidSlot(slot) ? slots_[slot].remote_port : 0; }

TDateTime TFormTCPServer::Duration(int slot) const { return ValidSlot(slot) ? slots_[slot].duration : 0; }
