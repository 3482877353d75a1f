#include "console/ConsoleServer.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <unordered_set>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "console/ConsoleApi.h"
#include "console/ConsolePage.h"
#include "console/Health.h"
#include "console/HealthMetrics.h"
#include "console/Metrics.h"
#include "support/Clock.h"
#include "support/Component.h"
#include "support/Timer.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

namespace {

constexpr size_t kMaxBody = 64 * 1024;
constexpr size_t kMaxHeader = 16 * 1024;
constexpr size_t kMaxQueued = 8;  // WebSocket messages waiting for one client
// The page sends nothing but control frames; more messages than this in one
// window is a flood and ends the connection.
constexpr int kMaxIncoming = 50;
constexpr auto kIncomingWindow = std::chrono::seconds(10);
constexpr auto kRequestTimeout = std::chrono::seconds(30);
// A connection has this long for its first whole request: one that sends
// nothing holds no place for long.
constexpr auto kFirstRequestTimeout = std::chrono::seconds(5);
// Connections that have not yet shown the token (or, without one, sent a
// whole request) are held to this many; a new one replaces the oldest, so
// idle connections never keep the operator out.
constexpr size_t kMaxWaiting = 16;
constexpr auto kAcceptRetry = std::chrono::milliseconds(200);

// The server re-executes itself on restart; its sockets must not live on in the new process.
void SetCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Takes as long for a wrong token as for a right one of the same length.
bool SameSecret(std::string_view given, std::string_view expected) {
  volatile unsigned char diff = given.size() != expected.size();
  for (size_t i = 0; i < expected.size(); ++i)
    diff = diff | static_cast<unsigned char>(expected[i] ^ (i < given.size() ? given[i] : 0));
  return diff == 0;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// "127.0.0.1:8088" -> "127.0.0.1", "[::1]:8088" -> "::1".
std::string HostName(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t end = host.find(']');
    return std::string(host.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  return std::string(host.substr(0, host.find(':')));
}

bool IsLoopbackHost(std::string_view host) {
  std::string name = Lower(HostName(host));
  if (name == "localhost") return true;
  boost::system::error_code ec;
  auto address = net::ip::make_address(name, ec);
  return !ec && address.is_loopback();
}

Response MakeResponse(unsigned version, bool keep_alive, unsigned status, std::string_view type, std::string body) {
  Response res{static_cast<http::status>(status), version};
  res.set(http::field::server, "tickora");
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(keep_alive);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response ErrorResponse(const Request& req, unsigned status, const std::string& message) {
  return MakeResponse(req.version(), req.keep_alive(), status, "application/json", JsonText({{"error", message}}));
}

struct Target {
  std::string_view path, query;
};

Target SplitTarget(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

// The console's own counters and log, beside the components it serves.
class ConsoleComponent : public Component {
 public:
  ConsoleComponent() : Component("Console", "Operator console") {
    SetMenu("Software", "Console");
    SetMetricRole("console");
    AddCounter("Requests", requests, CounterKind::Total);
    AddCounter("Refused", refused, CounterKind::Total);
    AddCounter("Sessions", sessions);
    AddCounter("WebSocket clients", sockets, Metric::Level("websocket_clients"));
    AddCounter("WebSocket resyncs", resyncs, Metric::Total("websocket_resyncs_total"));
    AddCounter("WebSocket floods", floods, Metric::Total("websocket_floods_total"));
    Log();
  }
  uint64_t requests = 0, refused = 0, sessions = 0, sockets = 0, resyncs = 0, floods = 0;
};

// The health signal as the page's header reads it.
class HealthComponent : public Component {
 public:
  HealthComponent() : Component("Health", "Server health") {
    SetMenu("Software", "Health");
    AddField("State", [] { return std::string(HealthLevelName(CollectHealth().Overall())); });
    AddField("Reasons", [] {
      std::string text;
      for (const auto& r : CollectHealth().reasons) text += (text.empty() ? "" : "\n") + r.text;
      return text;
    });
    AddField("Server clock", [] { return FormatDateTime("hh:nn:ss", Now()); });
    AddField("Uptime", [] { return UptimeText(UptimeSeconds()); });
    AddField("Version", [] { return HealthVersion(); });
  }
};

class Session;
class WsSession;

}  // namespace

struct ConsoleServer::Hub {
  Hub(net::io_context& io, const ConsoleOptions& o)
      : options(o), feed(o.menus), acceptor(io), retry(io), timer(io, o.push_interval_ms > 0 ? o.push_interval_ms : 300),
        rates(io, 1000) {
    timer.OnTimer.Set([this] { Push(); });
    rates.OnTimer.Set([] { SampleRates(); });
  }

  static void SampleRates() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    Component::SampleRates(std::chrono::duration<double>(now).count());
  }

  void Accept(std::shared_ptr<Hub> self);
  void Push();
  void Resync(WsSession& s);
  std::optional<Response> Refusal(const Request& req, Target target);
  // The request carries the console's token (always, when there is none).
  bool TokenGiven(const Request& req, Target target) const;
  Response Respond(const Request& req);
  void Shutdown();

  ConsoleOptions options;
  ConsoleComponent component;  // before the feed, so the feed's first shape holds it
  HealthComponent health;
  ConsoleFeed feed;
  tcp::acceptor acceptor;
  net::steady_timer retry;
  TTimer timer;
  TTimer rates;  // the components' per-second rates, sampled here so the page need not
  uint16_t port = 0;
  bool stopped = false;
  std::unordered_set<Session*> sessions;
  std::deque<Session*> waiting;     // sessions not yet trusted, oldest first
  std::vector<WsSession*> sockets;  // open WebSockets, which receive the pushes
};

namespace {

// One connection; the hub knows every open one so Stop can close them all.
class Session {
 public:
  Session(std::shared_ptr<ConsoleServer::Hub> hub, bool trusted) : hub_(std::move(hub)), trusted_(trusted) {
    hub_->sessions.insert(this);
    hub_->component.sessions = hub_->sessions.size();
    if (!trusted_) hub_->waiting.push_back(this);
  }
  virtual ~Session() {
    Trust();
    hub_->sessions.erase(this);
    hub_->component.sessions = hub_->sessions.size();
  }
  virtual void Close() = 0;
  // Leaves the waiting sessions (trusted, replaced or gone).
  void Trust() {
    if (trusted_) return;
    trusted_ = true;
    auto& w = hub_->waiting;
    if (auto it = std::find(w.begin(), w.end(), this); it != w.end()) w.erase(it);
  }
  bool Trusted() const { return trusted_; }

 protected:
  std::shared_ptr<ConsoleServer::Hub> hub_;

 private:
  bool trusted_;
};

class WsSession : public Session, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket socket, std::shared_ptr<ConsoleServer::Hub> hub)
      : Session(std::move(hub), true), ws_(std::move(socket)) {}
  ~WsSession() override { Leave(); }

  void Start(const Request& req) {
    websocket::stream_base::timeout timeout;
    timeout.handshake_timeout = kRequestTimeout;
    // Pings find a client that stopped reading; it is dropped after this long.
    timeout.idle_timeout = std::chrono::seconds(60);
    timeout.keep_alive_pings = true;
    ws_.set_option(timeout);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "tickora"); }));
    ws_.read_message_max(kMaxBody);
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) { self->OnAccept(ec); });
  }

  void Close() override {
    Leave();
    beast::get_lowest_layer(ws_).close();
  }

  // A client whose queue is full misses updates; once its queue drains it
  // gets one fresh snapshot in their place, so memory per client stays bounded.
  void Deliver(const std::shared_ptr<const std::string>& message) {
    if (!open_ || resync_) return;
    if (queue_.size() >= kMaxQueued) {
      resync_ = true;
      ++hub_->component.resyncs;
      queue_.erase(queue_.begin() + (writing_ ? 1 : 0), queue_.end());
      return;
    }
    queue_.push_back(message);
    if (!writing_) WriteNext();
  }

  void SendSnapshot(std::string snapshot) {
    resync_ = false;
    Deliver(std::make_shared<const std::string>(std::move(snapshot)));
  }

 private:
  void OnAccept(beast::error_code ec) {
    if (ec || hub_->stopped) return Close();
    open_ = true;
    hub_->sockets.push_back(this);
    hub_->component.sockets = hub_->sockets.size();
    hub_->Resync(*this);
    Read();
  }

  // What the page sends is not used; reading keeps pings and close frames flowing.
  void Read() {
    ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec || self->hub_->stopped) return self->Close();
      self->in_.consume(self->in_.size());
      if (self->Flooded()) return self->Refuse("too many messages: the console accepts no commands over this socket");
      self->Read();
    });
  }

  bool Flooded() {
    const auto now = std::chrono::steady_clock::now();
    if (now - window_start_ > kIncomingWindow) {
      window_start_ = now;
      incoming_ = 0;
    }
    return ++incoming_ > kMaxIncoming;
  }

  // Ends the connection with the reason in the close frame, so the sender sees why.
  void Refuse(const std::string& why) {
    ++hub_->component.floods;
    hub_->component.Log().AddStamped("WebSocket closed: " + why);
    Leave();
    if (writing_) return Close();  // a close frame may not overtake a write in progress
    ws_.async_close(websocket::close_reason(websocket::close_code::policy_error, why),
                    [self = shared_from_this()](beast::error_code) { self->Close(); });
  }

  void WriteNext() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(net::buffer(*queue_.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->writing_ = false;
      if (ec || self->hub_->stopped) return self->Close();
      self->queue_.pop_front();
      if (!self->queue_.empty()) self->WriteNext();
      else if (self->resync_) self->hub_->Resync(*self);
    });
  }

  void Leave() {
    if (!open_) return;
    open_ = false;
    auto& list = hub_->sockets;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    hub_->component.sockets = list.size();
    // The message being written stays until its write completes.
    queue_.erase(queue_.begin() + (writing_ && !queue_.empty() ? 1 : 0), queue_.end());
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer in_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  bool open_ = false;
  std::chrono::steady_clock::time_point window_start_ = std::chrono::steady_clock::now();
  int incoming_ = 0;
  bool writing_ = false;
  bool resync_ = true;  // the first message is a snapshot
};

class HttpSession : public Session, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, std::shared_ptr<ConsoleServer::Hub> hub)
      : Session(std::move(hub), false), stream_(std::move(socket)) {}

  void Start() { Read(); }

  void Close() override {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

 private:
  void Read() {
    parser_.emplace();
    parser_->body_limit(kMaxBody);
    parser_->header_limit(kMaxHeader);
    stream_.expires_after(Trusted() ? kRequestTimeout : kFirstRequestTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (hub_->stopped) return;
    if (ec) return Refuse(ec);
    Request req = parser_->release();
    Target target = SplitTarget(req.target());
    if (hub_->TokenGiven(req, target)) Trust();
    if (websocket::is_upgrade(req)) {
      if (auto refusal = hub_->Refusal(req, target)) return Send(std::move(*refusal));
      if (target.path != "/ws") return Send(ErrorResponse(req, 404, "no WebSocket here; use /ws"));
      stream_.expires_never();
      std::make_shared<WsSession>(stream_.release_socket(), hub_)->Start(req);
      return;
    }
    Send(hub_->Respond(req));
  }

  // A broken or oversized request gets its answer and the connection closes;
  // other sessions go on.
  void Refuse(beast::error_code ec) {
    const bool http_error = ec.category() == http::make_error_code(http::error::bad_target).category();
    if (!http_error || ec == http::error::end_of_stream) return Close();
    ++hub_->component.refused;
    unsigned status = 400;
    std::string message = "malformed request: " + ec.message();
    if (ec == http::error::body_limit) status = 413, message = "request body over 64 KB";
    if (ec == http::error::header_limit) status = 431, message = "request header too large";
    Send(MakeResponse(11, false, status, "application/json", JsonText({{"error", message}})));
  }

  void Send(Response res) {
    auto message = std::make_shared<Response>(std::move(res));
    stream_.expires_after(kRequestTimeout);
    http::async_write(stream_, *message, [self = shared_from_this(), message](beast::error_code ec, size_t) {
      if (ec || message->need_eof() || self->hub_->stopped) return self->Close();
      self->Read();
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

void ConsoleServer::Hub::Accept(std::shared_ptr<Hub> self) {
  acceptor.async_accept([self](boost::system::error_code ec, tcp::socket socket) {
    if (self->stopped) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than spin.
      self->component.Log().AddStamped("accept failed: " + ec.message());
      self->retry.expires_after(kAcceptRetry);
      self->retry.async_wait([self](boost::system::error_code wait_ec) {
        if (!wait_ec && !self->stopped) self->Accept(self);
      });
      return;
    }
    SetCloseOnExec(socket.native_handle());
    // Only trusted sessions count against the cap; the waiting ones make
    // room for a newcomer, oldest first.
    if (self->sessions.size() - self->waiting.size() >= self->options.max_sessions) {
      ++self->component.refused;
      boost::system::error_code ignored;
      socket.close(ignored);
    } else {
      if (self->waiting.size() >= kMaxWaiting) {
        Session* oldest = self->waiting.front();
        oldest->Trust();  // out of the waiting list now; gone once its read ends
        ++self->component.refused;
        oldest->Close();
      }
      std::make_shared<HttpSession>(std::move(socket), self)->Start();
    }
    self->Accept(self);
  });
}

void ConsoleServer::Hub::Push() {
  if (sockets.empty()) return;
  try {
    auto update = feed.Poll();
    if (!update) return;
    auto message = std::make_shared<const std::string>(std::move(*update));
    for (WsSession* s : std::vector<WsSession*>(sockets)) s->Deliver(message);
  } catch (const std::exception& e) {
    component.Log().AddStamped(std::string("push failed: ") + e.what());
  }
}

void ConsoleServer::Hub::Resync(WsSession& s) {
  // The others get what changed up to now, so the snapshot and the feed's
  // baseline agree and the next update continues it exactly.
  Push();
  s.SendSnapshot(feed.Snapshot());
}

bool ConsoleServer::Hub::TokenGiven(const Request& req, Target target) const {
  if (options.token.empty()) return true;
  std::optional<std::string> given;
  std::string_view auth = req[http::field::authorization];
  if (auth.size() > 7 && Lower(auth.substr(0, 7)) == "bearer ") given = std::string(auth.substr(7));
  else given = QueryValue(target.query, "token");
  return given && SameSecret(*given, options.token);
}

std::optional<Response> ConsoleServer::Hub::Refusal(const Request& req, Target target) {
  if (!options.token.empty()) {
    if (!TokenGiven(req, target)) {
      ++component.refused;
      Response res = ErrorResponse(req, 401, "missing or wrong console token");
      res.set(http::field::www_authenticate, "Bearer realm=\"tickora\"");
      return res;
    }
  }
  std::string_view host = req[http::field::host];
  // Without a token only loopback is served; a foreign host name means a
  // page of another site reached us through its own DNS name.
  if (options.token.empty() && !host.empty() && !IsLoopbackHost(host)) {
    ++component.refused;
    return ErrorResponse(req, 403, "host not served without a token: " + std::string(host));
  }
  std::string_view origin = req[http::field::origin];
  if (!origin.empty() && Lower(origin) != "http://" + Lower(host) && Lower(origin) != "https://" + Lower(host)) {
    ++component.refused;
    return ErrorResponse(req, 403, "cross-site request refused");
  }
  return std::nullopt;
}

Response ConsoleServer::Hub::Respond(const Request& req) {
  ++component.requests;
  Target target = SplitTarget(req.target());
  if (auto refusal = Refusal(req, target)) return std::move(*refusal);
  const std::string_view method = req.method_string();
  const std::string_view path = target.path;
  try {
    if (path == "/" || path == "/index.html") {
      if (method != "GET") return ErrorResponse(req, 405, "use GET");
      Response res = MakeResponse(req.version(), req.keep_alive(), 200, "text/html; charset=utf-8",
                                  ConsolePageHtml(JsonText(ComponentsJson(options.menus))));
      res.set("Content-Security-Policy",
              "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
              "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
      return res;
    }
    if (path == "/metrics") {
      if (method != "GET") return ErrorResponse(req, 405, "use GET");
      const std::string body = MetricsText();
      return MakeResponse(req.version(), req.keep_alive(), 200, "text/plain; version=0.0.4; charset=utf-8",
                          body + HealthMetricsText());
    }
    if (path == "/health") {
      if (method != "GET" && method != "HEAD") return ErrorResponse(req, 405, "use GET");
      const HealthSample sample = CollectHealth();
      const unsigned status = sample.Overall() == HealthLevel::Healthy ? 200 : 503;
      return MakeResponse(req.version(), req.keep_alive(), status, "application/json", JsonText(HealthJson(sample)));
    }
    if (path.substr(0, 5) == "/api/") {
      // Browsers send a cross-site JSON body only after asking first, which we never allow.
      if (method == "POST" && Lower(req[http::field::content_type]).find("application/json") != 0)
        return ErrorResponse(req, 415, "send the body as application/json");
      ApiReply reply = HandleApiRequest(method, path, req.body(), options.menus);
      return MakeResponse(req.version(), req.keep_alive(), reply.status, reply.content_type, std::move(reply.body));
    }
    return ErrorResponse(req, 404, "no such path: " + std::string(path));
  } catch (const std::exception& e) {
    component.Log().AddStamped(std::string(path) + ": " + e.what());
    return ErrorResponse(req, 500, e.what());
  }
}

void ConsoleServer::Hub::Shutdown() {
  stopped = true;
  timer.SetEnabled(false);
  rates.SetEnabled(false);
  retry.cancel();
  boost::system::error_code ignored;
  acceptor.close(ignored);
  for (Session* s : std::vector<Session*>(sessions.begin(), sessions.end())) s->Close();
}

ConsoleServer::ConsoleServer(net::io_context& io, ConsoleOptions options) : io_(io), options_(std::move(options)) {}

ConsoleServer::~ConsoleServer() { Stop(); }

std::string ConsoleServer::Start() {
  Stop();
  const std::string where = options_.address + ":" + std::to_string(options_.port);
  boost::system::error_code ec;
  auto address = net::ip::make_address(Lower(options_.address) == "localhost" ? "127.0.0.1" : options_.address, ec);
  if (ec) return "console address is not an IP address: " + options_.address;
  if (!address.is_loopback() && options_.token.empty())
    return "console on " + options_.address + " needs a token: only loopback is served without one";

  auto hub = std::make_shared<Hub>(io_, options_);
  const tcp::endpoint endpoint(address, options_.port);
  auto& acceptor = hub->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return "console cannot open a socket: " + ec.message();
  SetCloseOnExec(acceptor.native_handle());
  // A restarted server binds again while the old connections linger in TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return "console cannot bind " + where + ": " + ec.message();
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return "console cannot listen on " + where + ": " + ec.message();
  hub->port = acceptor.local_endpoint(ec).port();
  hub->timer.SetEnabled(true);
  Hub::SampleRates();
  hub->rates.SetEnabled(true);
  hub->Accept(hub);
  hub_ = std::move(hub);
  return "";
}

uint16_t ConsoleServer::Port() const { return hub_ ? hub_->port : 0; }

void ConsoleServer::Stop() {
  if (!hub_) return;
  hub_->Shutdown();
  hub_.reset();
}

size_t ConsoleServer::Sessions() const { return hub_ ? hub_->sessions.size() : 0; }

void ConsoleServer::PushNow() {
  if (hub_) hub_->Push();
}
