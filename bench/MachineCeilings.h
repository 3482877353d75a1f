// What the machine itself manages on loopback, measured beside the server in
// the same run so a server's figure can be printed as a share of it: a plain
// UDP receive loop under a sender, and the same bytes written to many TCP
// sockets read by one epoll thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace ceiling {

using Clock = std::chrono::steady_clock;
constexpr size_t kDatagram = 512;

inline double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

inline int UdpSocket(uint16_t port = 0) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

inline uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Sends datagrams to the port: as fast as it can (rate 0) or paced at `rate`
// per second, up to 32 at a time with one sendmmsg so the pace holds.
inline void Blast(uint16_t port, double seconds, double rate, std::atomic<int64_t>& sent) {
  const int fd = UdpSocket();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  std::vector<char> payload(kDatagram, 'x');
  constexpr int kBatch = 32;
  iovec iov{payload.data(), payload.size()};
  mmsghdr msgs[kBatch] = {};
  for (auto& m : msgs) {
    m.msg_hdr.msg_name = &to;
    m.msg_hdr.msg_namelen = sizeof to;
    m.msg_hdr.msg_iov = &iov;
    m.msg_hdr.msg_iovlen = 1;
  }
  const auto start = Clock::now();
  int64_t n = 0;
  while (Seconds(start) < seconds) {
    int64_t want = kBatch;
    if (rate > 0) {
      want = std::min<int64_t>(kBatch, static_cast<int64_t>(Seconds(start) * rate) - n);
      if (want <= 0) continue;  // spin: the pace needs sub-sleep precision
    }
    const int done = ::sendmmsg(fd, msgs, static_cast<unsigned>(want), 0);
    if (done > 0) n += done;
  }
  sent = n;
  ::close(fd);
}

// Datagrams/s a plain blocking recv loop takes from a sender at full speed.
inline double PlainUdpReceive(double seconds) {
  const int fd = UdpSocket();
  int size = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::atomic<int64_t> sent{0};
  std::thread sender(Blast, PortOf(fd), seconds, 0.0, std::ref(sent));
  char buf[2048];
  int64_t got = 0;
  const auto start = Clock::now();
  while (Seconds(start) < seconds + 0.3)
    if (::recv(fd, buf, sizeof buf, 0) > 0) ++got;
  sender.join();
  ::close(fd);
  return static_cast<double>(got) / seconds;
}

// Bytes/s delivered in all when one thread writes the same chunk to each of
// `sockets` loopback TCP connections in turn and another reads them all with
// epoll: the fan-out with nothing of a server in it.
inline double LoopbackFanOut(int sockets, double seconds, size_t chunk = 16384) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listener, sockets);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> writers, readers;
  for (int i = 0; i < sockets; ++i) {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(c);
      break;
    }
    readers.push_back(c);
    writers.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    const int one = 1;
    ::setsockopt(writers.back(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ::close(listener);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const std::vector<char> bytes(chunk, 'f');
    while (!stop)
      for (const int w : writers) ::send(w, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  });
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = 0; i < readers.size(); ++i) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, readers[i], &e);
  }
  std::vector<char> buf(1 << 16);
  int64_t got = 0;
  const auto start = Clock::now();
  while (Seconds(start) < seconds) {
    epoll_event ready[256];
    const int n = ::epoll_wait(ep, ready, 256, 100);
    for (int k = 0; k < n; ++k)
      for (ssize_t r; (r = ::recv(readers[ready[k].data.u64], buf.data(), buf.size(), MSG_DONTWAIT)) > 0;) got += r;
  }
  const double rate = static_cast<double>(got) / Seconds(start);
  stop = true;
  for (const int r : readers) ::shutdown(r, SHUT_RDWR);  // a writer blocked on a full socket wakes
  writer.join();
  for (const int fd : writers) ::close(fd);
  for (const int fd : readers) ::close(fd);
  ::close(ep);
  return rate;
}

}  // namespace ceiling
