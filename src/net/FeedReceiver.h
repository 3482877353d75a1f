#pragma once
// One exchange feed: datagrams by UDP or multicast, each handed as it
// arrived to the data callback of its path, a sender other than the valid
// source kept away. The feed's silence is judged by the feed watch, which
// tells it here for the operator's "Flow" view.
#include <netinet/in.h>

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "net/ConnectionBase.h"
#include "support/DataCallback.h"

class FeedReceiver : public ConnectionBase {
 public:
  static constexpr int32_t kDefaultReceiveBuffer = 8 * 1024 * 1024;
  // Datagrams taken per turn of the loop, so a flood leaves room for the
  // client port and the console.
  static constexpr int kDatagramsPerTurn = 64;
  static constexpr int kBatch = 16;  // datagrams per receive call
  static constexpr size_t kMaxDatagram = 65536;

  FeedReceiver(boost::asio::io_context& io, const std::string& instance_name);
  ~FeedReceiver() override;

  DataCallback OnUdpData, OnMulticastData;
  void ClearDataCallbacks();
  // Points both data callbacks at one receiver.
  void SetDataCallbacks(const DataCallback& target);
  std::array<int32_t, 2> source_numbers{1001, 1003};  // UDP, multicast

  // Opens the paths that were open at the last save.
  void ReopenSaved();
  void SetUdpReceive(bool open);
  void SetMulticast(bool open);
  // The feed watch's verdict: silent inside market hours or not.
  void SetSilent(bool silent);

  bool UdpReceiveOpen() const { return udp_rx_.is_open(); }
  bool MulticastOpen() const { return mcast_.is_open(); }
  uint16_t UdpReceiveBoundPort() const { return BoundPort(udp_rx_); }
  uint16_t MulticastBoundPort() const { return BoundPort(mcast_); }
  int64_t WrongSource() const { return wrong_source_; }
  // Datagrams the kernel dropped on the receive sockets, closed ones included.
  int64_t KernelDrops();
  int32_t ReceiveBufferGranted() const { return receive_buffer_granted_; }
  // Silences seen while "Inflow check?" is on.
  int32_t AlarmCount() const { return alarm_count_; }
  bool FlowAlarm() const { return inflow_check_ && silent_; }

  // Operator fields held in the settings.
  std::string udp_lan_ip, udp_src_ip, mcast_src_ip;
  int32_t udp_receive_port = 5500;
  MulticastPlace multicast;
  int32_t receive_buffer_size = kDefaultReceiveBuffer;

 private:
  void SettingsLoaded() override;
  void SetReceivePath(boost::asio::ip::udp::socket& socket, bool multicast, bool open,
                      const std::function<void()>& bind);
  void SetReceiveBuffer(boost::asio::ip::udp::socket& socket, const std::string& category);
  void WaitDatagrams(boost::asio::ip::udp::socket& socket, bool multicast);
  void TakeDatagrams(boost::asio::ip::udp::socket& socket, bool multicast);
  void Datagram(bool multicast, const sockaddr_in& from, TDateTime arrival, std::span<const uint8_t> data);
  void CloseUdp(boost::asio::ip::udp::socket& socket);

  // "Connect ?" as saved: reopened at start.
  bool udp_receive_saved_ = false, multicast_saved_ = false;
  bool inflow_check_ = false;
  bool silent_ = false;
  int32_t alarm_count_ = 0;
  int64_t wrong_source_ = 0;
  int64_t kernel_drops_ = 0;  // of receive sockets since closed
  int32_t receive_buffer_granted_ = 0;

  boost::asio::ip::udp::socket udp_rx_, mcast_;
  std::vector<uint8_t> batch_buffers_;  // kBatch datagrams of the largest size
};
