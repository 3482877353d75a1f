#pragma once
// Where a simulated feed goes: UDP datagrams to host:port, or a raw dump
// file (each block behind a 16-byte dump record header, as the server's own
// raw dumps and replay expect), paced at a rate in packets per second.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class SimOutput {
 public:
  ~SimOutput();
  // One of host:port or file; false with the reason.
  bool Open(const std::string& host, int port, const std::string& file, std::string& error);
  // Sends one block, waiting first as the rate asks (0: no wait).
  bool Send(const std::vector<uint8_t>& block, std::string& error);
  void SetRate(double packets_per_second) { rate_ = packets_per_second; }
  uint64_t Sent() const { return sent_; }

 private:
  void Pace();

  int fd_ = -1;
  std::FILE* file_ = nullptr;
  double rate_ = 0;
  uint64_t sent_ = 0;
  std::chrono::steady_clock::time_point start_{};
};
