/*
 * Builds the fixtures the console tests drive: two sample components whose items are registered
 * through Component's API, and loopback HTTP, raw TCP and WebSocket clients. Each client starts an
 * asynchronous chain on the caller's io_context and then calls Pump. Pump runs that loop one
 * handler at a time until a done flag is set or a deadline passes, so the server under test, which
 * shares the loop, serves the request in the meantime. Per-call state lives in a shared_ptr that
 * each handler captures, which keeps the stream and buffers alive until the last completion runs.
 * ChangeOf picks one component's entry out of a parsed update message.
 */
#include "console/ConsoleTestKit.h"

#include <chrono>
#include <stdexcept>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

Machine::Machine(const std::string& name, const std::string& menu, const std::string& entry)
    : Component(name, "Machine " + name) {
  SetMenu(menu, entry);
  AddSwitch("Send 5 Bid/Offers ?", five_levels);
  AddSwitch("Locked", [this] { return locked; }, [this](bool v) { locked = v; }, [] { return false; });
  AddField("Port", [this] { return std::to_string(port); },
           [this](const std::string& v) {
             // std::stoi reads leading digits and stops, so "47a" gives 47 with used 2. Comparing
             // used with the size rejects the trailing text, and the throw leaves port unchanged.
             // stoi itself throws on text with no digits and on values outside int range.
             size_t used = 0;
             int value = std::stoi(v, &used);
             if (used != v.size()) throw std::invalid_argument("not a number: " + v);
             port = value;
           });
  AddField("Version", [] { return std::string("1.0"); });
  AddCounter("Ticks In", ticks);
  AddCommand("Reset", [this] { ++resets; });
  AddCommand("Restart", [this] { ++restarts; }, [] { return std::string("Do you want to restart ?"); });
  Log();
}

MainWindow::MainWindow() : Component("TFormW5TickoraMain", "Tickora server") {
  AddCounter("Last Sent", last_sent);
  Log().Add("started");
}

// Returns true once done() holds, and false when max_ms pass first. run_one_for waits at most 20
// ms per step, so the deadline and done() are checked again even when no handler is ready. The
// deadline is tested before each step, so with max_ms 0 and done() false it returns false without
// running anything.
bool Pump(net::io_context& io, const std::function<bool()>& done, int max_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // A context that ran out of work stays stopped, and further run calls return at once until
    // restart is called.
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Sends one HTTP/1.1 request to the loopback port. On success it returns status, body and content
// type; otherwise it returns the error text of the first step that failed, with status left at 0.
HttpReply Call(net::io_context& io, uint16_t port, const std::string& method, const std::string& target,
               const std::string& body, const Headers& headers) {
  struct State {
    explicit State(net::io_context& io) : stream(io) {}
    beast::tcp_stream stream;
    http::request<http::string_body> req;
    http::response<http::string_body> res;
    beast::flat_buffer buffer;
    bool done = false;
    HttpReply out;
  };
  auto st = std::make_shared<State>(io);
  st->req.method_string(method);
  st->req.target(target);
  st->req.version(11);
  st->req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  // Caller headers are applied after this line, and set replaces a field of the same name, so a
  // caller's Content-Type wins over the JSON default.
  if (method == "POST") st->req.set(http::field::content_type, "application/json");
  for (const auto& [name, value] : headers) st->req.set(name, value);
  st->req.body() = body;
  // Derives the length header from the body that was just assigned, so the body has to be in place
  // before this call.
  st->req.prepare_payload();
  // Marks done on the first failure so Pump stops, and the later steps in the chain are never
  // started.
  auto fail = [st](const beast::error_code& ec) {
    st->out.error = ec.message();
    st->done = true;
  };
  st->stream.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), [st, fail](beast::error_code ec) {
    if (ec) return fail(ec);
    http::async_write(st->stream, st->req, [st, fail](beast::error_code ec, size_t) {
      if (ec) return fail(ec);
      http::async_read(st->stream, st->buffer, st->res, [st, fail](beast::error_code ec, size_t) {
        if (ec) return fail(ec);
        st->out.status = st->res.result_int();
        st->out.body = st->res.body();
        st->out.content_type = std::string(st->res[http::field::content_type]);
        st->done = true;
      });
    });
  });
  // Pump's result is ignored. After a timeout, out keeps status 0 and an empty error.
  Pump(io, [st] { return st->done; });
  beast::error_code ignored;
  // Closing the socket cancels anything still pending, and those handlers hold st through their
  // captures.
  st->stream.socket().close(ignored);
  return st->out;
}

// Connects, writes the bytes unchanged and collects every read until any error, end of stream
// included. A failed connect returns an empty string.
std::string RawExchange(net::io_context& io, uint16_t port, const std::string& bytes) {
  struct State {
    explicit State(net::io_context& io) : socket(io) {}
    tcp::socket socket;
    std::string bytes, answer;
    char chunk[4096];
    bool done = false;
    void ReadMore(std::shared_ptr<State> self) {
      socket.async_read_some(net::buffer(chunk), [self](boost::system::error_code ec, size_t n) {
        // Appends before checking ec, so bytes delivered together with the final completion are
        // kept.
        self->answer.append(self->chunk, n);
        if (ec) self->done = true;
        else self->ReadMore(self);
      });
    }
  };
  auto st = std::make_shared<State>(io);
  st->bytes = bytes;
  st->socket.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), [st](boost::system::error_code ec) {
    if (ec) {
      st->done = true;
      return;
    }
    // The write's result is ignored, and reading starts right away instead of after it, so a reply
    // or close sent before the write finishes is still captured.
    net::async_write(st->socket, net::buffer(st->bytes), [st](boost::system::error_code, size_t) {});
    st->ReadMore(st);
  });
  Pump(io, [st] { return st->done; });
  boost::system::error_code ignored;
  st->socket.close(ignored);
  return st->answer;
}

WsClient::WsClient(net::io_context& io, uint16_t port) : io_(io), port_(port), ws_(io) {}

std::string WsClient::Connect(const std::string& target, const Headers& headers) {
  bool done = false;
  std::string error;
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  // The decorator copies the caller's headers into the upgrade request.
  ws_.set_option(beast::websocket::stream_base::decorator([headers](beast::websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  beast::get_lowest_layer(ws_).async_connect(
      tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), [&](beast::error_code ec) {
        if (ec) {
          error = ec.message();
          done = true;
          return;
        }
        ws_.async_handshake(host, target, [&](beast::error_code ec) {
          if (ec) error = ec.message();
          done = true;
        });
      });
  // A timeout is reported as fixed text rather than an error message, and it keeps Connect's
  // result non-empty.
  if (!Pump(io_, [&] { return done; })) return "handshake timed out";
  return error;
}

std::optional<nlohmann::json> WsClient::Next(int max_ms) {
  bool done = false;
  beast::error_code error;
  // Clearing the buffer leaves only this call's message in it.
  buffer_.clear();
  ws_.async_read(buffer_, [&](beast::error_code ec, size_t) {
    error = ec;
    done = true;
  });
  if (!Pump(io_, [&] { return done; }, max_ms)) {
    // After the timeout, cancelling the pending read and pumping again waits until its handler has
    // run before the method returns.
    beast::get_lowest_layer(ws_).cancel();
    Pump(io_, [&] { return done; });
    return std::nullopt;
  }
  if (error) return std::nullopt;
  // With exceptions off, text that is not valid JSON yields a discarded value rather than nullopt.
  return nlohmann::json::parse(beast::buffers_to_string(buffer_.data()), nullptr, false);
}

bool WsClient::Send(const std::string& text) {
  bool done = false;
  beast::error_code error;
  // Sends the frames with the text opcode.
  ws_.text(true);
  ws_.async_write(boost::asio::buffer(text), [&](beast::error_code ec, size_t) {
    error = ec;
    done = true;
  });
  // False both on timeout and on a write error.
  return Pump(io_, [&] { return done; }) && !error;
}

// Messages that fail want are consumed and dropped. Each Next uses its default 20 s wait, and the
// first closed or failed read ends the search.
std::optional<nlohmann::json> WsClient::NextWhere(const std::function<bool(const nlohmann::json&)>& want,
                                                  int max_messages) {
  for (int i = 0; i < max_messages; ++i) {
    auto message = Next();
    if (!message) return std::nullopt;
    if (want(*message)) return message;
  }
  return std::nullopt;
}

// Returns null when the type is not "update" or when no change carries the name. The first match
// wins.
nlohmann::json ChangeOf(const nlohmann::json& update, const std::string& component) {
  if (update.value("type", "") != "update") return nullptr;
  for (const auto& change : update["changes"])
    if (change.value("name", "") == component) return change;
  return nullptr;
}
