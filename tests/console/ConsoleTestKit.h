#pragma once
// Test components and loopback clients that run on the test's own event loop
// (the server under test shares it, as it shares the real server's).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "support/Component.h"

// A component with one item of every kind, as an exchange channel would have.
class Machine : public Component {
 public:
  Machine(const std::string& name, const std::string& menu, const std::string& entry);

  bool five_levels = false;
  bool locked = false;
  int port = 47005;  // only shown and edited, never bound
  uint64_t ticks = 0;
  int resets = 0, restarts = 0;
};

// The main window: outside every menu.
class MainWindow : public Component {
 public:
  MainWindow();
  uint64_t last_sent = 0;
};

// Runs the loop until done() or a generous deadline (a hang fails the test
// instead of blocking it).
bool Pump(boost::asio::io_context& io, const std::function<bool()>& done, int max_ms = 20000);

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  unsigned status = 0;  // 0: no answer
  std::string body;
  std::string content_type;
  std::string error;
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
};

HttpReply Call(boost::asio::io_context& io, uint16_t port, const std::string& method, const std::string& target,
               const std::string& body = "", const Headers& headers = {});

// Writes the bytes as they are and returns everything the server answers
// before it closes the connection.
std::string RawExchange(boost::asio::io_context& io, uint16_t port, const std::string& bytes);

class WsClient {
 public:
  WsClient(boost::asio::io_context& io, uint16_t port);
  // "" when the handshake succeeded, else why not.
  std::string Connect(const std::string& target = "/ws", const Headers& headers = {});
  // The next message; nullopt when the connection failed or closed.
  std::optional<nlohmann::json> Next(int max_ms = 20000);
  // Reads until a message satisfies want; nullopt when none did.
  std::optional<nlohmann::json> NextWhere(const std::function<bool(const nlohmann::json&)>& want, int max_messages = 200);
  // Sends one text message; false when the connection failed.
  bool Send(const std::string& text);
  // The reason the server gave in its close frame.
  std::string CloseReason() const { return std::string(ws_.reason().reason.c_str()); }

 private:
  boost::asio::io_context& io_;
  uint16_t port_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer buffer_;
};

// The change entry of the named component in an update message, or null.
nlohmann::json ChangeOf(const nlohmann::json& update, const std::string& component);
