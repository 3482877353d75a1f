#include "SimOutput.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "support/Clock.h"
#include "support/FrameDumpFile.h"

SimOutput::~SimOutput() {
  if (fd_ >= 0) ::close(fd_);
  if (file_) std::fclose(file_);
}

bool SimOutput::Open(const std::string& host, int port, const std::string& file, std::string& error) {
  start_ = std::chrono::steady_clock::now();
  if (!file.empty()) {
    file_ = std::fopen(file.c_str(), "wb");
    if (!file_) error = "cannot write " + file + ": " + std::strerror(errno);
    return file_ != nullptr;
  }
  if (port <= 0 || port > 65535) {
    error = "a port (1-65535) or an output file is needed";
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
    error = "unknown host " + host;
    return false;
  }
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const bool ok = fd_ >= 0 && ::connect(fd_, found->ai_addr, found->ai_addrlen) == 0;
  if (!ok) error = std::string("cannot open the UDP socket: ") + std::strerror(errno);
  freeaddrinfo(found);
  return ok;
}

void SimOutput::Pace() {
  if (rate_ <= 0) return;
  const auto due = start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(static_cast<double>(sent_) / rate_));
  std::this_thread::sleep_until(due);
}

bool SimOutput::Send(const std::vector<uint8_t>& block, std::string& error) {
  Pace();
  if (file_) {
    const TDumpRecordHeader h = MakeDumpRecordHeader(Now(), static_cast<uint16_t>(block.size() & 0xFFFF));
    if (std::fwrite(&h, sizeof h, 1, file_) != 1 || std::fwrite(block.data(), 1, block.size(), file_) != block.size()) {
      error = std::string("write failed: ") + std::strerror(errno);
      return false;
    }
  } else {
    // A full socket buffer on loopback only delays; anything else ends the run.
    while (::send(fd_, block.data(), block.size(), 0) < 0) {
      if (errno == ENOBUFS || errno == EAGAIN || errno == EINTR || errno == ECONNREFUSED) {
        if (errno == ECONNREFUSED) break;  // nobody listening yet: the datagram is lost, as on a real feed
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      error = std::string("send failed: ") + std::strerror(errno);
      return false;
    }
  }
  ++sent_;
  return true;
}
