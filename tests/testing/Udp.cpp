#include "testing/Udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

sockaddr_in Address(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

int BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

}  // namespace

UdpSender::UdpSender(const std::string& from) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in a = Address(from, 0);
  ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &a.sin_addr, sizeof a.sin_addr);
}

UdpSender::~UdpSender() { ::close(fd_); }

void UdpSender::SendTo(const std::string& to, int port, const std::string& data) {
  const sockaddr_in a = Address(to, port);
  ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

UdpListener::UdpListener() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in a = Address("127.0.0.1", 0);
  ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  port_ = BoundPort(fd_);
}

UdpListener::~UdpListener() { ::close(fd_); }

std::vector<std::string> UdpListener::Take() {
  std::vector<std::string> out;
  std::string buf(70000, '\0');
  for (ssize_t n; (n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT)) >= 0;) out.emplace_back(buf.data(), static_cast<size_t>(n));
  return out;
}

int FreeUdpPort() {
  UdpListener probe;
  return probe.Port();
}

int FreeTcpPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}
