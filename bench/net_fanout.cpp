// Fan-out throughput of the client server: one broadcast frame queued to
// each of 250 loopback clients per round (QueueStream of the same bytes),
// against plain blocking sockets writing the same bytes to 250 clients.
// The clients are drained by a reader thread that counts what arrives.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/TCPServer.h"
#include "support/UtilsDir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kClients = 250;
constexpr auto kMeasure = std::chrono::milliseconds(1500);
constexpr int kRepeats = 3;  // alternating runs, the best of each kept: the machine is shared
constexpr int32_t kHoldBack = 524288;  // the core's limit for queuing more to a client

int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("connect failed");
  return fd;
}

// Drains every client socket and counts the bytes, until told to stop.
class Readers {
 public:
  explicit Readers(std::vector<int> fds) : fds_(std::move(fds)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Readers() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  uint64_t Bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  void Run() {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (int fd : fds_) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    std::vector<char> buf(1 << 18);
    epoll_event events[64];
    while (!stop_) {
      const int n = ::epoll_wait(ep, events, 64, 20);
      for (int i = 0; i < n; ++i) {
        const ssize_t got = ::recv(events[i].data.fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (got > 0) bytes_.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
        else if (got == 0) ::epoll_ctl(ep, EPOLL_CTL_DEL, events[i].data.fd, nullptr);
      }
    }
    ::close(ep);
  }

  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> bytes_{0};
  std::thread thread_;
};

double Rate(uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / std::chrono::duration<double>(d).count();
}

// The client server: one QueueStream of the shared frame per client per
// round, holding back a client as the core does while it is backed up.
double ServerRate(const std::string& frame) {
  boost::asio::io_context io;
  TFormTCPServer server(io);
  server.SetBindAddress("127.0.0.1");
  server.SetServerName("BenchFanout", 0);
  server.SetMarkerMode(true);
  if (!server.Start()) throw std::runtime_error("server did not start");

  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) fds.push_back(ConnectLoopback(server.BoundPort()));
  while (server.MUsers() < kClients) io.run_one();
  Readers readers(fds);

  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
  const uint64_t before = readers.Bytes();
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < kMeasure) {
    for (int slot = 1; slot <= kClients; ++slot) {
      if (!server.ReadyToSend(slot)) continue;
      if (server.OutputBytes(slot) >= kHoldBack) server.FlushConnection(slot);
      else server.QueueStream(slot, bytes);
    }
    io.poll();
  }
  return Rate(readers.Bytes() - before, Clock::now() - t0);
}

// The ceiling: blocking sockets set as the server sets them, the same bytes
// (frame and marker in one write), the same 250 clients and reader thread.
double PlainRate(const std::string& frame) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1024) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("listen failed");
  std::vector<int> clients, senders;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(ConnectLoopback(ntohs(a.sin_port)));
    senders.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    // As the server sets its client sockets: no Nagle delay.
    ::setsockopt(senders.back(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  Readers readers(clients);
  const std::string message = frame + TFormTCPServer::kMarker;
  const uint64_t before = readers.Bytes();
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < kMeasure) {
    for (int fd : senders) {
      for (size_t off = 0; off < message.size();) {
        const ssize_t n = ::send(fd, message.data() + off, message.size() - off, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        off += static_cast<size_t>(n);
      }
    }
  }
  const double rate = Rate(readers.Bytes() - before, Clock::now() - t0);
  for (int fd : senders) ::close(fd);
  ::close(listener);
  return rate;
}

}  // namespace

int main() {
  // Settings and statistics go to a scratch data root.
  std::string root = (std::filesystem::temp_directory_path() / "tickora-bench-XXXXXX").string();
  if (!mkdtemp(root.data())) return 1;
  SetDataRoot(root);

  std::printf("Fan-out to %d loopback clients, best of %d runs of %.1f s\n\n", kClients, kRepeats,
              std::chrono::duration<double>(kMeasure).count());
  std::printf("%12s %16s %16s %8s\n", "frame bytes", "server MB/s", "plain MB/s", "ratio");
  for (size_t size : {512, 8192, 65536}) {
    std::string frame(size, 0);
    for (size_t i = 0; i < size; ++i) frame[i] = static_cast<char>('A' + i % 26);
    double server = 0, plain = 0;
    for (int r = 0; r < kRepeats; ++r) {
      server = std::max(server, ServerRate(frame));
      plain = std::max(plain, PlainRate(frame));
    }
    std::printf("%12zu %16.1f %16.1f %8.2f\n", size, server / 1048576.0, plain / 1048576.0, server / plain);
    std::fflush(stdout);
  }
  std::filesystem::remove_all(root);
  return 0;
}
