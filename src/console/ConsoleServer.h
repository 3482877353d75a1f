#pragma once
// The operator console's listener: the page, the JSON API, /metrics and the
// live WebSocket, all on the server's own event loop.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

struct ConsoleOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 8088;  // 0: any free port (see Port())
  // Required for any address but loopback; every request must then carry it
  // ("Authorization: Bearer <token>" or "?token=<token>").
  std::string token;
  size_t max_sessions = 64;
  // The owner's menus in menu-bar order; a component's other menus follow.
  std::vector<std::string> menus;
  int push_interval_ms = 300;
};

class ConsoleServer {
 public:
  ConsoleServer(boost::asio::io_context& io, ConsoleOptions options);
  ~ConsoleServer();
  ConsoleServer(const ConsoleServer&) = delete;
  ConsoleServer& operator=(const ConsoleServer&) = delete;

  // Binds and starts listening: "" when done, else why not.
  std::string Start();
  uint16_t Port() const;
  // Closes the listener and every session at once.
  void Stop();

  size_t Sessions() const;
  // Pushes pending changes to the WebSocket clients now rather than at the next tick.
  void PushNow();

  struct Hub;  // the listener's state, shared with its sessions

 private:
  boost::asio::io_context& io_;
  ConsoleOptions options_;
  std::shared_ptr<Hub> hub_;
};
