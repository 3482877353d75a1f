#pragma once
// The terminal side of the client protocol, for tools and tests: one TCP
// connection to a server, frames out with the end-of-message marker, frames
// in through the same marker splitting and frame reader the server uses.
// Calls wait on the socket with a time limit; nothing here runs on the
// server's loop.
#include <chrono>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>

#include "net/TCPServer.h"
#include "protocol/ClassProcessorMsg.h"
#include "protocol/MsgPacket.h"

class TClientLink {
 public:
  TClientLink();
  ~TClientLink();
  TClientLink(const TClientLink&) = delete;
  TClientLink& operator=(const TClientLink&) = delete;

  // receive_buffer > 0 sets the socket's receive buffer before connecting.
  bool Connect(const std::string& host, int port, std::string* error = nullptr, int receive_buffer = 0);
  void Close();
  bool Connected() const { return fd_ >= 0 && !closed_; }
  // The socket, for a caller that waits on many links at once (-1 when closed).
  int Handle() const { return fd_; }

  // One frame followed by the marker; false when the connection failed.
  bool Send(std::string_view name, SeqNo seq_no, std::span<const uint8_t> body, char flag = kFormatRaw);
  bool Send(std::string_view name, SeqNo seq_no, std::string_view text) { return Send(name, seq_no, AsBytes(text)); }
  // Raw bytes as they are (for tests of damaged input).
  bool SendRaw(std::span<const uint8_t> bytes);

  // The next message, waiting up to the timeout; false on timeout or close.
  bool Receive(TReceivedMsg& message, std::chrono::milliseconds timeout);
  // For a caller that waits on many sockets at once: what the socket holds
  // now, without waiting (false once the connection is closed), and then
  // the messages it completed, one per Take.
  bool ReadAvailable();
  bool Take(TReceivedMsg& message);
  // "L" bodies are restored unless turned off (to see the wire's flag).
  void SetDecompress(bool on) { reader_.decompress = on; }
  // Messages already read and not yet taken.
  size_t Pending() const { return inbox_.size(); }
  int64_t BytesIn() const { return bytes_in_; }

 private:
  bool ReadOnce(std::chrono::milliseconds timeout);
  bool ReadChunk(int recv_flags);

  int fd_ = -1;
  bool closed_ = false;
  TMarkerSplitter splitter_;
  TProcessorPacket reader_;
  TMsgPacket packet_;
  Bytes frame_;
  std::deque<TReceivedMsg> inbox_;
  int64_t bytes_in_ = 0;
};
