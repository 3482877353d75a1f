/*
 * Client side of the marker-delimited frame protocol over one blocking TCP socket. Send packs a
 * frame and appends the marker. Reads pass each chunk through the marker splitter into the frame
 * reader, whose callback queues finished messages in inbox_. Receive polls until a message is
 * queued or the time runs out, while ReadAvailable and Take serve callers that wait on many
 * sockets. A failed send or read marks the link closed until the next Connect.
 */
#include "net/ClientLink.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

TClientLink::TClientLink() : splitter_(TFormTCPServer::kMarker) {
  reader_.decompress = true;
  reader_.connection_id = 0;
  reader_.SetMaxDataLength(kMaxDataLength);
  reader_.OnMessage.Set([this](int32_t, const TReceivedMsg& m) { inbox_.push_back(m); });
}

TClientLink::~TClientLink() { Close(); }

bool TClientLink::Connect(const std::string& host, int port, std::string* error, int receive_buffer) {
  Close();
  // Close sets closed_, so it is cleared here for the new connection.
  closed_ = false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    if (error) *error = std::string("cannot resolve ") + host + ": " + ::gai_strerror(rc);
    return false;
  }
  int last_errno = 0;
  // Resolved addresses are tried in order and the first that connects is kept. On total failure,
  // the error shows the errno of the last attempt.
  for (addrinfo* a = found; a; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // The buffer is set before connect, so the size is in place when the connection is set up.
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fd_ = fd;
      break;
    }
    last_errno = errno;
    ::close(fd);
  }
  ::freeaddrinfo(found);
  if (fd_ < 0 && error) *error = "cannot connect to " + host + ":" + std::to_string(port) + ": " + std::strerror(last_errno);
  return fd_ >= 0;
}

void TClientLink::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  closed_ = true;
}

bool TClientLink::Send(std::string_view name, SeqNo seq_no, std::span<const uint8_t> body, char flag) {
  packet_.Pack(flag, name, seq_no, frame_, body);
  const std::string_view marker = TFormTCPServer::kMarker;
  frame_.insert(frame_.end(), marker.begin(), marker.end());
  return SendRaw(frame_);
}

bool TClientLink::SendRaw(std::span<const uint8_t> bytes) {
  size_t done = 0;
  // Loops until every byte is sent. EINTR is retried, while a zero or failed send marks the link
  // closed and ends the loop. The result tells whether all bytes went out.
  while (Connected() && done < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      closed_ = true;
    }
  }
  return done == bytes.size();
}

bool TClientLink::ReadOnce(std::chrono::milliseconds timeout) {
  if (!Connected()) return false;
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  // A timeout or a poll error returns false but leaves the link open.
  if (ready <= 0) return false;
  return ReadChunk(0);
}

bool TClientLink::ReadAvailable() { return Connected() && ReadChunk(MSG_DONTWAIT); }

bool TClientLink::ReadChunk(int flags) {
  uint8_t chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, flags);
  if (n <= 0) {
    // A would-block or interrupted read returns true without marking the link closed. A
    // zero-length read means the peer closed.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    closed_ = true;
    return false;
  }
  bytes_in_ += n;
  splitter_.Feed(std::span<const uint8_t>(chunk, static_cast<size_t>(n)), [this](std::span<const uint8_t> piece, bool) {
    reader_.Receive(piece);
    return true;
  });
  return true;
}

bool TClientLink::Take(TReceivedMsg& message) {
  if (inbox_.empty()) return false;
  message = std::move(inbox_.front());
  inbox_.pop_front();
  return true;
}

bool TClientLink::Receive(TReceivedMsg& message, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (inbox_.empty()) {
    // A zero timeout still takes what has already arrived.
    const auto left = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                 until - std::chrono::steady_clock::now()));
    // Each pass polls for the time still left, so the total wait stays within the timeout.
    if (!ReadOnce(left) && inbox_.empty()) return false;
  }
  return Take(message);
}
