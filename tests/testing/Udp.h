#pragma once
// Plain datagram sockets on loopback for the feed tests: a sender bound to
// a loopback address of the test's choice (multicast goes out on it too)
// and a listener on an ephemeral port.
#include <string>
#include <vector>

class UdpSender {
 public:
  explicit UdpSender(const std::string& from = "127.0.0.1");
  ~UdpSender();
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;
  void SendTo(const std::string& to, int port, const std::string& data);

 private:
  int fd_ = -1;
};

class UdpListener {
 public:
  UdpListener();
  ~UdpListener();
  UdpListener(const UdpListener&) = delete;
  UdpListener& operator=(const UdpListener&) = delete;
  int Port() const { return port_; }
  // Every datagram waiting now.
  std::vector<std::string> Take();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback UDP port free at the moment of asking.
int FreeUdpPort();

// A TCP port on loopback that nothing listened on a moment ago.
int FreeTcpPort();
