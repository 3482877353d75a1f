/*
 * Socket helpers shared by the datagram paths: joining a multicast group on a chosen card, reading
 * the kernel's per-socket drop counter through SO_MEMINFO, and reporting the port a socket is
 * bound to.
 */
#include "net/DatagramSockets.h"

#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <boost/asio/ip/multicast.hpp>

namespace asio = boost::asio;
using asio::ip::udp;

udp::endpoint JoinMulticast(udp::socket& socket, const MulticastPlace& place) {
  const auto group = asio::ip::make_address_v4(place.group);
  // Binding to the any-address lets group datagrams sent to the port arrive on whichever card
  // joined.
  socket.bind(udp::endpoint(asio::ip::address_v4::any(), static_cast<uint16_t>(place.port)));
  if (place.lan_ip.empty()) {
    socket.set_option(asio::ip::multicast::join_group(group));
  } else {
    const auto iface = asio::ip::make_address_v4(place.lan_ip);
    socket.set_option(asio::ip::multicast::join_group(group, iface));
    // Outgoing multicast uses the same card as the join.
    socket.set_option(asio::ip::multicast::outbound_interface(iface));
  }
  socket.set_option(asio::ip::multicast::enable_loopback(place.loopback));
  return udp::endpoint(group, BoundPort(socket));
}

int64_t SocketDrops(udp::socket& socket) {
  if (!socket.is_open()) return 0;
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  // A shorter answer has no drops field, and 0 is reported.
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_MEMINFO, info, &len) != 0 ||
      len < (SK_MEMINFO_DROPS + 1) * sizeof info[0])
    return 0;
  return info[SK_MEMINFO_DROPS];
}

uint16_t BoundPort(const udp::socket& socket) {
  boost::system::error_code ec;
  // The error_code form yields port 0 rather than throwing when the query fails.
  return socket.is_open() ? socket.local_endpoint(ec).port() : 0;
}
