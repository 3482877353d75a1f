#pragma once
// What the receive and send paths of datagrams do alike to their sockets:
// joining a multicast group on a chosen card, and asking the kernel how many
// datagrams it dropped.
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <string>

struct MulticastPlace {
  std::string group;
  int32_t port = 0;
  std::string lan_ip;  // empty: the system's choice of card
  bool loopback = true;
};

// Binds the open socket to the place's port, joins its group and returns the
// group's endpoint on the port bound (the one the system chose when asked for 0).
boost::asio::ip::udp::endpoint JoinMulticast(boost::asio::ip::udp::socket& socket, const MulticastPlace& place);

// The socket's own drop count (0 when closed). Asked of the kernel, not
// taken from the datagrams: one that overflowed and then fell quiet has no
// later datagram to report its losses.
int64_t SocketDrops(boost::asio::ip::udp::socket& socket);

uint16_t BoundPort(const boost::asio::ip::udp::socket& socket);
