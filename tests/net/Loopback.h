#pragma once
// Real TCP clients on loopback for the client-server tests, driven from the
// test thread between turns of the server's event loop.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

// Runs the loop in short turns until the condition holds or the time is up.
bool RunUntil(boost::asio::io_context& io, const std::function<bool()>& done,
              std::chrono::milliseconds limit = std::chrono::seconds(20));
// Runs the loop for a while, whatever happens.
void RunFor(boost::asio::io_context& io, std::chrono::milliseconds span);

class TestClient {
 public:
  // Connects to 127.0.0.1:port; a receive buffer size > 0 is set before
  // connecting (a small one makes the client's window fill quickly).
  explicit TestClient(int port, int receive_buffer = 0);
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Offers the bytes once; returns how many the socket took.
  size_t SendSome(std::span<const uint8_t> data);
  // Sends everything, turning the loop while the socket is full.
  void SendAll(boost::asio::io_context& io, std::span<const uint8_t> data);
  void SendAll(boost::asio::io_context& io, const std::string& text);
  // Reads what has arrived (at most `limit` bytes); notes the peer's close.
  size_t Drain(size_t limit = SIZE_MAX);
  bool Closed() const { return closed_; }
  std::string& Received() { return received_; }
  // Ends the connection with a reset instead of an orderly close.
  void Abort();
  void Close();
  int LocalPort() const;

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::string received_;
};

inline std::span<const uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
