/*
 * One exchange feed on two receive paths, UDP and multicast. The constructor appends the settings
 * table, operator fields, switches and counters, then loads the saved values. SetUdpReceive and
 * SetMulticast both go through SetReceivePath, which closes the socket, records the wish, opens
 * and sizes the socket, binds it through the path's lambda and arms WaitDatagrams. Each readiness
 * runs TakeDatagrams, which reads batches with recvmmsg and passes each datagram to Datagram.
 * Datagram filters by valid source, counts the block and hands the bytes to the path's
 * DataCallback. Kernel drops of closed sockets are kept in kernel_drops_, so KernelDrops covers
 * them too.
 */
#include "net/FeedReceiver.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <boost/asio/socket_base.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include <fmt/printf.h>

#include "support/Clock.h"

namespace asio = boost::asio;
using asio::ip::udp;

FeedReceiver::FeedReceiver(asio::io_context& io, const std::string& instance_name)
    : ConnectionBase(io, instance_name), udp_rx_(io), mcast_(io) {
  AddSettings({{"UdpRPort", &udp_receive_port, 5500},
               {"UdpLANIP", &udp_lan_ip, ""},
               {"UdpSrcIP", &udp_src_ip, ""},
               {"MCastSrcIP", &mcast_src_ip, ""},
               {"RcvBuf", &receive_buffer_size, kDefaultReceiveBuffer},
               {"UdpROpen", &udp_receive_saved_, false},
               {"MCastOpen", &multicast_saved_, false}});
  AddSwitch("UDP Connect ?", [this] { return UdpReceiveOpen(); }, [this](bool on) { SetUdpReceive(on); });
  AddSwitch("MCast Connect ?", [this] { return MulticastOpen(); }, [this](bool on) { SetMulticast(on); });
  AddTextField("UDP LAN Card IP", udp_lan_ip);
  AddTextField("UDP Valid Source IP", udp_src_ip);
  AddNumberField("UDP Receive Port", udp_receive_port);
  DeclareMulticastPlace(multicast);
  AddTextField("MCast Valid Source IP", mcast_src_ip);
  DeclareViewSwitches();
  AddSwitch("Inflow check?", inflow_check_);
  AddField("Receive Buffer", [this] { return std::to_string(receive_buffer_size); }, [this](const std::string& v) {
    // The same 65536 floor is applied in SettingsLoaded, so both typed and saved sizes stay at
    // least that.
    receive_buffer_size = std::max(65536, FieldNumber(v, 0, 1 << 30));
    SaveSettings();
  });
  AddField("Active Mode", [this] { return active_mode_; });
  AddField("Flow", [this] {
    return fmt::sprintf("%s, alarms %d, kernel drops %lld", FlowAlarm() ? "no data" : "ok", alarm_count_,
                        static_cast<long long>(KernelDrops()));
  });
  DeclareReceivedTotals();
  AddCounter("Alarms", alarm_count_, CounterKind::Total);
  AddCounter("WrongSource", wrong_source_, CounterKind::Total);
  AddCounter("KernelDrops", [this] { return static_cast<double>(KernelDrops()); }, CounterKind::Total);
  AddCounter("ReceiveBufferGranted", receive_buffer_granted_, Metric::Level("receive_buffer_bytes"));
  AddCounter("Flow Alarm", [this] { return FlowAlarm() ? 1.0 : 0.0; });
  // Loaded last, once the whole table exists; a failing store only logs.
  LoadQuietly();
}

FeedReceiver::~FeedReceiver() {
  // Callbacks are cleared before closing, so nothing is handed out during teardown. The error_code
  // forms of close keep the destructor from throwing.
  ClearDataCallbacks();
  boost::system::error_code ec;
  udp_rx_.close(ec);
  mcast_.close(ec);
  SaveQuietly();
}

void FeedReceiver::SettingsLoaded() { receive_buffer_size = std::max(65536, receive_buffer_size); }

void FeedReceiver::ReopenSaved() {
  if (udp_receive_saved_) SetUdpReceive(true);
  if (multicast_saved_) SetMulticast(true);
}

void FeedReceiver::ClearDataCallbacks() {
  OnUdpData.Clear();
  OnMulticastData.Clear();
}

void FeedReceiver::SetDataCallbacks(const DataCallback& target) {
  OnUdpData = target;
  OnMulticastData = target;
}

void FeedReceiver::SetSilent(bool silent) {
  // An alarm counts only on the change to silent while the check is on. silent_ follows the
  // verdict regardless, so turning the check on during a silence counts nothing until the next
  // change.
  if (inflow_check_ && silent && !silent_) {
    ++alarm_count_;
    LogLine("Flow", fmt::sprintf("no data, alarm %d", alarm_count_));
  }
  silent_ = silent;
}

int64_t FeedReceiver::KernelDrops() { return kernel_drops_ + SocketDrops(udp_rx_) + SocketDrops(mcast_); }

void FeedReceiver::CloseUdp(udp::socket& socket) {
  // The kernel's count goes away with the socket, so it is added in before closing.
  kernel_drops_ += SocketDrops(socket);
  boost::system::error_code ec;
  socket.close(ec);
}

void FeedReceiver::SetReceiveBuffer(udp::socket& socket, const std::string& category) {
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
void FeedReceiver::SetReceivePath(udp::socket& socket, bool multicast, bool open, const std::function<void()>& bind) {
  const std::string category = multicast ? "MCastConnect" : "UDPRecv";
  // Totals restart on every open or close of either path.
  received_blocks_ = received_bytes_ = 0;
  CloseUdp(socket);
  (multicast ? multicast_saved_ : udp_receive_saved_) = open;
  if (open) {
    try {
      socket.open(udp::v4());
      // Lets other sockets bind the same port.
      socket.set_option(asio::socket_base::reuse_address(true));  // the port is shared
      SetReceiveBuffer(socket, category);
      socket.non_blocking(true);
      bind();
      // Waiting starts only after a successful bind.
      WaitDatagrams(socket, multicast);
      if (multicast) OnConnectionEvent("MCast", this->multicast.group, this->multicast.port, true, "");
      else OnConnectionEvent("UDPRecv", udp_src_ip, udp_receive_port, true, "");
    } catch (const std::exception& e) {
      // Closed on any failure, so the "Connect ?" switch reads off.
      CloseUdp(socket);
      LogLine(multicast ? "MCastConnect" : "UDPConnect", e.what());
    }
  }
  SaveQuietly();
}

void FeedReceiver::SetUdpReceive(bool open) {
  SetReceivePath(udp_rx_, false, open, [this] {
    // An empty LAN address binds every card.
    const auto local = udp_lan_ip.empty() ? asio::ip::address_v4::any() : asio::ip::make_address_v4(udp_lan_ip);
    udp_rx_.bind(udp::endpoint(local, static_cast<uint16_t>(udp_receive_port)));
    LogLine("UDPRecv", fmt::sprintf("Receive Port %d", udp_receive_port));
    SetTitle(fmt::sprintf("%s UDP Receive %d", InstanceName(), udp_receive_port));
  });
}

void FeedReceiver::SetMulticast(bool open) {
  SetReceivePath(mcast_, true, open, [this] {
    JoinMulticast(mcast_, multicast);
    LogLine("MCastConnect", fmt::sprintf("Port %d", MulticastBoundPort()));
    SetTitle(InstanceName() + " MCast " + multicast.group);
  });
}

void FeedReceiver::WaitDatagrams(udp::socket& socket, bool multicast) {
  std::weak_ptr<Life> life = Alive();
  socket.async_wait(udp::socket::wait_read, [this, life, &socket, multicast](const boost::system::error_code& ec) {
    // An expired life means the receiver is gone, and a closed socket means the path was shut;
    // either way the wait is not rearmed.
    if (ec || life.expired() || !socket.is_open()) return;
    TakeDatagrams(socket, multicast);
    // Queued behind whatever else is ready, so a flood cannot starve the loop.
    if (!life.expired() && socket.is_open()) WaitDatagrams(socket, multicast);
  });
}

void FeedReceiver::TakeDatagrams(udp::socket& socket, bool multicast) {
  // Up to kDatagramsPerTurn datagrams, kBatch per system call.
  if (batch_buffers_.empty()) batch_buffers_.resize(static_cast<size_t>(kBatch) * kMaxDatagram);
  const int fd = socket.native_handle();
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iovs{};
  std::array<sockaddr_in, kBatch> from{};
  // At most 64 datagrams per turn, 16 per call, so up to four recvmmsg calls.
  for (int taken = 0; taken < kDatagramsPerTurn && socket.is_open();) {
    for (int i = 0; i < kBatch; ++i) {
      iovs[i] = {batch_buffers_.data() + static_cast<size_t>(i) * kMaxDatagram, kMaxDatagram};
      msghdr& h = msgs[i].msg_hdr;
      // Reset on each call, because recvmmsg overwrites msg_namelen and msg_len.
      h = {};
      h.msg_name = &from[i];
      h.msg_namelen = sizeof from[i];
      h.msg_iov = &iovs[i];
      h.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    // 0 or EAGAIN means the queue is empty; other errors are logged. Either way the turn ends, and
    // WaitDatagrams rearms.
    if (n <= 0) {
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        LogLine(multicast ? "MCast" : "UDPError", std::strerror(errno));
      return;
    }
    // One arrival time stamps the whole batch.
    const TDateTime arrival = Now();
    // A callback may close the socket; the rest of the batch is then dropped.
    for (int i = 0; i < n && socket.is_open(); ++i) {
      Datagram(multicast, from[i], arrival,
               std::span<const uint8_t>(static_cast<const uint8_t*>(iovs[i].iov_base), msgs[i].msg_len));
    }
    taken += n;
    if (n < kBatch) return;  // the queue is empty
  }
}

void FeedReceiver::Datagram(bool multicast, const sockaddr_in& from, TDateTime arrival, std::span<const uint8_t> data) {
  const int32_t length = static_cast<int32_t>(data.size());
  const std::string& valid = multicast ? mcast_src_ip : udp_src_ip;
  if (!valid.empty()) {
    // The sender's dotted text is compared exactly with the setting, which Trimmed has already
    // stripped of blanks.
    char sender[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender);
    if (valid != sender) {
      ++wrong_source_;
      // A refused datagram is shown with its sender's address even when "Show" is off, and is not
      // counted as received.
      ViewLine(DataIn(), length, sender, true);
      return;
    }
  }
  CountReceived(data.size(), arrival);
  // The active mode follows the path of the last accepted datagram.
  active_mode_ = multicast ? "mcast" : "udp";
  ViewLine(DataIn(), length, multicast ? "MCast" : "UDP");
  try {
    // source_numbers[0] tags UDP and source_numbers[1] tags multicast.
    if (multicast) OnMulticastData("MCast", source_numbers[1], arrival, data);
    else OnUdpData("UDP", source_numbers[0], arrival, data);
  } catch (const std::exception& e) {
    LogLine(multicast ? "MCast" : "UDPError", std::string("Exception: ") + e.what());
  }
}
