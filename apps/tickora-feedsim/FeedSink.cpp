/*
 * Sends the blocks of a simulated feed to one destination at a steady rate, for a set count or
 * without end. The destination is either a connected UDP socket or a file in which each block
 * follows a dump record header. RunFeed first checks that exactly one destination was given, then
 * opens a Sink. It then loops, asking the block maker for block n, passing it to Sink::Send and,
 * with --json, printing the maker's description. The file also holds the shared helpers that pick
 * the demo instruments of one exchange letter and move a TSimQuote by a bounded random walk.
 */
#include "FeedSink.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "support/Clock.h"
#include "support/FrameDumpFile.h"

namespace {

// Sink owns one descriptor, either a file or a connected datagram socket. to_file_ chooses between
// header-framed writes and send, and the destructor closes the descriptor.
class Sink {
 public:
  ~Sink() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Open(const TFeedOptions& o, std::string* error) {
    // A file path takes precedence over --to here. RunFeed has already rejected giving both.
    if (!o.file.empty()) {
      fd_ = ::open(o.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd_ < 0) return Fail(error, "cannot open " + o.file + ": " + std::strerror(errno));
      to_file_ = true;
      return true;
    }
    // rfind splits at the last colon, so the host may itself hold colons: "::1:9000" becomes "::1"
    // and "9000".
    const size_t colon = o.to.rfind(':');
    if (colon == std::string::npos) return Fail(error, "--to wants host:port");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(o.to.substr(0, colon).c_str(), o.to.substr(colon + 1).c_str(), &hints, &found);
    if (rc != 0) return Fail(error, o.to + ": " + gai_strerror(rc));
    // Only the first address getaddrinfo returns is tried.
    fd_ = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0);
    // Connecting a UDP socket fixes its destination, so send needs no address and a refused port
    // shows up as ECONNREFUSED on a later send.
    const bool ok = fd_ >= 0 && ::connect(fd_, found->ai_addr, found->ai_addrlen) == 0;
    ::freeaddrinfo(found);
    if (!ok) return Fail(error, o.to + ": " + std::strerror(errno));
    return true;
  }
  bool Send(const std::vector<uint8_t>& block, std::string* error) {
    if (to_file_) {
      // The header's length field is 16 bits, so only the low 16 bits of the block size are kept.
      // For example, 70000 bytes are recorded as 4464.
      const TDumpRecordHeader h = MakeDumpRecordHeader(Now(), static_cast<uint16_t>(block.size() & 0xFFFF));
      return WriteAll(&h, sizeof h, error) && WriteAll(block.data(), block.size(), error);
    }
    // Each block goes out as one datagram.
    if (::send(fd_, block.data(), block.size(), 0) < 0) {
      // Nobody listening yet is not a reason to stop a simulator.
      if (errno == ECONNREFUSED) return true;
      return Fail(error, std::string("send: ") + std::strerror(errno));
    }
    return true;
  }

 private:
  static bool Fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
  }
  // Loops over partial writes and retries a write that EINTR interrupted.
  bool WriteAll(const void* data, size_t n, std::string* error) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
      const ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Fail(error, std::string("write: ") + std::strerror(errno));
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  int fd_ = -1;
  bool to_file_ = false;
};

}  // namespace

void AddFeedOptions(CLI::App* command, TFeedOptions& o) {
  command->add_option("--to", o.to, "send UDP datagrams to host:port");
  command->add_option("--file", o.file, "write a raw dump file (dump record header per block) instead");
  command->add_option("--rate", o.rate, "blocks per second (0: as fast as possible)")->check(CLI::NonNegativeNumber);
  command->add_option("--count", o.count, "blocks to send (0: until stopped)")->check(CLI::NonNegativeNumber);
  command->add_flag("--json", o.json, "print every block sent as one JSON line");
  command->add_option("--seed", o.seed, "seed of the price moves");
}

int RunFeed(const char* feed, const TFeedOptions& o, const TBlockMaker& make) {
  // Equal emptiness means both destinations or neither were given, which is an option error with
  // exit code 2.
  if (o.to.empty() == o.file.empty()) {
    std::fprintf(stderr, "tickora-feedsim %s: give exactly one of --to host:port and --file PATH\n", feed);
    return 2;
  }
  Sink sink;
  std::string error;
  if (!sink.Open(o, &error)) {
    std::fprintf(stderr, "tickora-feedsim %s: %s\n", feed, error.c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  int64_t bytes = 0;
  int64_t n = 0;
  // A count of 0 keeps the loop going until the process is stopped.
  for (; o.count == 0 || n < o.count; ++n) {
    // Sleeping until start plus n/rate, rather than for a fixed interval, keeps the time each
    // block takes to make from adding up. At rate 20, block 40 is due 2.0 s after start.
    if (o.rate > 0) std::this_thread::sleep_until(start + std::chrono::duration<double>(n / o.rate));
    nlohmann::json shown;
    // The maker gets somewhere to describe the block only when --json is on.
    const std::vector<uint8_t> block = make(n, o.json ? &shown : nullptr);
    if (!sink.Send(block, &error)) {
      std::fprintf(stderr, "tickora-feedsim %s: %s\n", feed, error.c_str());
      return 1;
    }
    bytes += static_cast<int64_t>(block.size());
    if (o.json) {
      // block and bytes are added after the maker's fields and overwrite any keys of the same
      // name.
      shown["block"] = n;
      shown["bytes"] = block.size();
      std::printf("%s\n", shown.dump().c_str());
      std::fflush(stdout);
    }
  }
  // When the loop ends, n equals the number of blocks sent.
  std::fprintf(stderr, "tickora-feedsim %s: %lld blocks, %lld bytes\n", feed, static_cast<long long>(n),
               static_cast<long long>(bytes));
  return 0;
}

// Builds the whole demo master set for today's trading day and keeps the instruments whose exch
// letter matches.
std::vector<demo::TInstrument> DemoInstruments(char exch) {
  std::vector<demo::TInstrument> out;
  for (const demo::TInstrument& in : demo::BuildMasterSet(Now()).instruments)
    if (in.exch == exch) out.push_back(in);
  return out;
}

void TSimQuote::Start(double rupees, int32_t step) {
  tick = step;
  // The close is the rupee price in paise rounded to the nearest multiple of step. For example,
  // 123.456 rupees with step 5 gives 12345.6 / 5 = 2469.12, rounded to 2469, so the close is
  // 12345.
  close = static_cast<int32_t>(std::lround(rupees * 100 / step)) * step;
  open = high = low = last = close;
}

void TSimQuote::Trade(TSimRandom& rnd) {
  // The price moves -3 to 3 ticks per trade but never drops below one tick.
  last = std::max(tick, last + rnd.Between(-3, 3) * tick);
  last_qty = rnd.Between(1, 50);
  volume += last_qty;
  ++trades;
  // The 64-bit sum of price times quantity is what Average divides by volume.
  value_paise += static_cast<int64_t>(last) * last_qty;
  if (last > high) high = last;
  if (last < low) low = last;
}
