// The console page under load: a real tickora fed by the NSE cash simulator,
// 250 subscribed clients draining the broadcast, and a WebSocket client in
// place of the page. Prints, for spells with the page closed and open, the
// broadcast latency (from the server's own histogram) and the gaps between
// the page's updates. Nothing is asserted: the machine is shared.
//   bench_console_page_load [packets/s = 5000] [seconds per spell = 10]
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "Percentile.h"
#include "net/ClientLink.h"
#include "testing/Process.h"
#include "testing/ServerProcess.h"
#include "testing/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nlohmann::json;
constexpr int kClients = 250;

// Binds a loopback UDP socket to port 0 so the kernel picks a port, reads it back with getsockname
// and closes the socket before returning it; the result is 0 when socket, bind or getsockname
// fails.
int FreeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

// Returns true only when the program exits with status 0 within 120 s; otherwise its captured
// output goes to stderr so a failed setup step shows why.
bool Run(const std::string& program, const std::vector<std::string>& args, const std::string& log) {
  ChildProcess p(ProgramPath(program), args, log);
  const auto status = p.Wait(120s);
  if (status != 0) std::fprintf(stderr, "%s failed:\n%s\n", program.c_str(), p.Output().c_str());
  return status == 0;
}

// The server's broadcast latency histogram as the console gives it.
struct Latency {
  std::vector<int64_t> bounds, counts;  // per bucket, the last one above every bound
  int64_t count = 0;
  double sum = 0;
};

// The histogram's figures are totals since the server started, so a spell's figures are the
// difference of two readings. Returns an empty Latency when the component is not an object or has
// no "Broadcast latency" histogram.
Latency ReadLatency(TickoraProcess& server) {
  Latency l;
  const json c = server.Component("Main");
  if (!c.is_object()) return l;
  for (const auto& h : c["histograms"]) {
    if (h["name"] != "Broadcast latency") continue;
    for (const auto& b : h["buckets"]) {
      l.bounds.push_back(b["le_us"].get<int64_t>());
      l.counts.push_back(b["count"].get<int64_t>());
    }
    // The overflow bucket gets bound -1, which Bound prints as "> 1 s".
    l.bounds.push_back(-1);
    l.counts.push_back(h["over"].get<int64_t>());
    l.count = h["count"].get<int64_t>();
    l.sum = h["sum_seconds"].get<double>();
  }
  return l;
}

std::string Bound(int64_t us) { return us < 0 ? "> 1 s" : "<= " + std::to_string(us) + " us"; }

// The bucket holding the share q of what was observed between two readings.
std::string QuantileBetween(const Latency& a, const Latency& b, double q) {
  // Walks the per-bucket differences until their running sum reaches q·n. Example: 1000 broadcasts
  // and q = 0.99 stop at the first bucket where the sum reaches 990. Readings with different
  // bucket counts cannot be subtracted, so they give "-".
  const int64_t n = b.count - a.count;
  if (n <= 0 || a.counts.size() != b.counts.size()) return "-";
  int64_t seen = 0;
  for (size_t i = 0; i < b.counts.size(); ++i) {
    seen += b.counts[i] - a.counts[i];
    if (static_cast<double>(seen) >= q * static_cast<double>(n)) return Bound(b.bounds[i]);
  }
  // Reached only when the summed bucket differences stay below q·n.
  return "-";
}

// 250 subscribed clients, drained by two threads.
class Clients {
 public:
  // Stops at the first connection that fails, before any drain thread starts, so the destructor
  // then has no threads to join.
  bool Open(int port) {
    for (int i = 0; i < kClients; ++i) {
      auto link = std::make_unique<TClientLink>();
      if (!link->Connect("127.0.0.1", port)) return false;
      // The drain threads only count messages and never look inside them.
      link->SetDecompress(false);
      link->Send("client.info.", 0, "bench " + std::to_string(i + 1));
      link->Send("protocol.subscribe.add.", 0, "bcast.ticks.");
      links_.push_back(std::move(link));
    }
    // Thread t reads links t, t+2, t+4 and so on, so each link has exactly one reader. A zero
    // timeout empties each link without blocking, and a thread sleeps 1 ms only after a whole pass
    // finds nothing.
    for (int t = 0; t < 2; ++t)
      threads_.emplace_back([this, t] {
        TReceivedMsg m;
        while (!stop_) {
          bool any = false;
          for (size_t i = static_cast<size_t>(t); i < links_.size(); i += 2)
            while (links_[i]->Receive(m, 0ms)) {
              any = true;
              // Relaxed order is enough because only the running total is read.
              messages_.fetch_add(1, std::memory_order_relaxed);
            }
          if (!any) std::this_thread::sleep_for(1ms);
        }
      });
    return true;
  }
  // The threads are joined before the links are destroyed, since the members are destroyed only
  // after this body runs.
  ~Clients() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  int64_t Messages() const { return messages_.load(std::memory_order_relaxed); }

 private:
  std::vector<std::unique_ptr<TClientLink>> links_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> messages_{0};
};

// Stands in for the page: reads the WebSocket for a while and keeps when each
// message came and how long it was.
struct PageFigures {
  int messages = 0;
  size_t bytes = 0, snapshot_bytes = 0;
  std::vector<double> gaps_ms;
};

// Both the Beast read and asio connect throw on error. The read blocks, so the spell ends only
// with the first message after the deadline, and a quiet page makes it last longer.
PageFigures WatchPage(int console_port, std::chrono::seconds spell) {
  namespace net = boost::asio;
  namespace websocket = boost::beast::websocket;
  PageFigures f;
  net::io_context io;
  websocket::stream<net::ip::tcp::socket> ws(io);
  net::ip::tcp::resolver resolver(io);
  net::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(console_port)));
  ws.handshake("127.0.0.1:" + std::to_string(console_port), "/ws");
  boost::beast::flat_buffer buffer;
  const auto until = Clock::now() + spell;
  Clock::time_point last{};
  while (Clock::now() < until) {
    ws.read(buffer);
    const auto now = Clock::now();
    const std::string text = boost::beast::buffers_to_string(buffer.data());
    // The buffer is emptied so that each read leaves exactly one message in it.
    buffer.consume(buffer.size());
    // With exceptions turned off, a message that is not JSON yields a discarded value instead of
    // throwing.
    const json m = json::parse(text, nullptr, false);  // the page parses every message too
    // The first message is the page's snapshot, so its size is kept apart from the updates' byte
    // count.
    if (f.messages == 0) f.snapshot_bytes = text.size();
    else f.bytes += text.size();
    // n messages give n−1 gaps, because there is no gap before the first message.
    if (f.messages > 0) f.gaps_ms.push_back(std::chrono::duration<double, std::milli>(now - last).count());
    last = now;
    ++f.messages;
    (void)m;
  }
  boost::system::error_code ignored;
  // The error_code overload keeps a failed close from throwing.
  ws.close(websocket::close_code::normal, ignored);
  return f;
}


// The mean is the rise in summed seconds scaled to microseconds. Example: a sum that rises 0.5 s
// over 1000 broadcasts gives 500 us.
void PrintSpell(const char* name, const Latency& a, const Latency& b, int64_t delivered, double seconds) {
  const int64_t n = b.count - a.count;
  std::printf("%-12s broadcasts %7lld  mean %8.0f us  p50 %-12s p99 %-12s p99.9 %-12s  client messages/s %9.0f\n", name,
              static_cast<long long>(n), n > 0 ? (b.sum - a.sum) * 1e6 / static_cast<double>(n) : 0.0,
              QuantileBetween(a, b, 0.5).c_str(), QuantileBetween(a, b, 0.99).c_str(),
              QuantileBetween(a, b, 0.999).c_str(), static_cast<double>(delivered) / seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const int rate = argc > 1 ? std::atoi(argv[1]) : 5000;
  // Spells are at least 2 s long.
  const int seconds = argc > 2 ? std::max(2, std::atoi(argv[2])) : 10;
  TempDir root;
  const int feed_port = FreeUdpPort();
  const std::string r = root.Path();
  // Writes the masters, then the feed's port and open flag, into the temporary root. Each step
  // must succeed before the server starts, and any failure ends the bench.
  if (!Run("tickora-feedsim", {"masters", "--root", r}, r + "/masters.log") ||
      !Run("tickora", {"settings", "set", "NSE CashUdpRPort", std::to_string(feed_port), "--integer", "--root", r},
           r + "/set1.log") ||
      !Run("tickora", {"settings", "set", "NSE CashUdpROpen", "1", "--integer", "--root", r}, r + "/set2.log"))
    return 1;
  TickoraProcess server(r, {"--port", "0"});
  // Port 0 lets the server choose its client port; both that port and the console port must be
  // known.
  if (server.Port() == 0 || server.Console() == 0) {
    std::fprintf(stderr, "tickora did not start:\n%s\n", server.Process().Output().c_str());
    return 1;
  }
  Clients clients;
  if (!clients.Open(server.Port())) {
    std::fprintf(stderr, "could not connect %d clients\n", kClients);
    return 1;
  }
  // The simulator starts only after every client is subscribed, and it sends to the port stored in
  // the settings.
  ChildProcess feed(ProgramPath("tickora-feedsim"),
                    {"nse-cash", "--port", std::to_string(feed_port), "--rate", std::to_string(rate)}, r + "/feed.log");
  std::this_thread::sleep_for(3s);  // the books fill, every client is served
  std::printf("console page under load: %d clients, NSE cash feed at %d packets/s, %d s spells\n", kClients, rate,
              seconds);

  const auto spell = std::chrono::seconds(seconds);
  // Brackets one spell with two histogram readings and two message counts.
  auto closed = [&](const char* name) {
    const Latency a = ReadLatency(server);
    const int64_t m0 = clients.Messages();
    std::this_thread::sleep_for(spell);
    PrintSpell(name, a, ReadLatency(server), clients.Messages() - m0, seconds);
  };
  closed("page closed");
  {
    // WatchPage itself lasts the spell, so these readings bracket the time the page is open.
    const Latency a = ReadLatency(server);
    const int64_t m0 = clients.Messages();
    const PageFigures page = WatchPage(server.Console(), spell);
    PrintSpell("page open", a, ReadLatency(server), clients.Messages() - m0, seconds);
    std::printf("page updates: %d in %d s, gap p50 %.0f ms  p99 %.0f ms  max %.0f ms; snapshot %zu bytes, updates %.0f bytes/s\n",
                page.messages, seconds, Percentile(page.gaps_ms, 0.5), Percentile(page.gaps_ms, 0.99),
                page.gaps_ms.empty() ? 0.0 : *std::max_element(page.gaps_ms.begin(), page.gaps_ms.end()),
                page.snapshot_bytes, static_cast<double>(page.bytes) / seconds);
  }
  // A second closed spell after the open one shows whether the figures return to where they were.
  closed("page closed");
  std::printf("feed packets received: %.0f\n", server.Counter("NSE Cash", "ReceivedBlocks"));
  return 0;
}
