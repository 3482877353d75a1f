/*
 * Sends a feed's blocks and records them. Open picks a dump file (each block behind a dump record
 * header) or a connected UDP socket and starts the clock. Send waits until each block's due time,
 * writes it, then writes stamps for the trades noted for it. Finish flushes stamps and writes the
 * JSON and a summary. The global open_output lets NoteSimTrade reach the output from code that has
 * no handle to it. Open must come before More and Send, and Finish comes last.
 */
#include "SimOutput.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "SimStamps.h"
#include "support/Clock.h"
#include "support/FrameDumpFile.h"

namespace {
// Set by Open; the destructor clears it only if it still points at that object.
SimOutput* open_output = nullptr;  // one feed per process
}  // namespace

void AddSimOptions(CLI::App* command, TSimOptions& o) {
  command->add_option("--host", o.host, "UDP destination host (default 127.0.0.1)");
  command->add_option("--port", o.port, "UDP destination port")->check(CLI::Range(1, 65535));
  command->add_option("--out", o.out, "write a raw dump file (a dump record header per block) instead of sending");
  // The help text shows whatever rate the feed put in options before this call.
  command->add_option("--rate", o.rate, "blocks per second (default " + std::to_string(static_cast<int>(o.rate)) +
                                            "; 0: as fast as possible)")
      ->check(CLI::NonNegativeNumber);
  command->add_flag("--fast", o.fast, "send as fast as possible");
  command->add_option("--count", o.count, "blocks to send, then stop (default 0: run until stopped)");
  command->add_option("--seconds", o.seconds, "stop after this many seconds (default 0: no limit)")
      ->check(CLI::NonNegativeNumber);
  command->add_option("--seed", o.seed, "random seed of the price walk");
  command->add_option("--json", o.json,
                      "after a counted run, write what was sent last per instrument as JSON (- for stdout)");
  command->add_option("--stamps", o.stamps,
                      "write each trade's scrip, volume, and due and making times of its block (24-byte records) to FILE");
}

SimOutput::~SimOutput() {
  if (fd_ >= 0) ::close(fd_);
  if (stamps_) std::fclose(stamps_);
  if (open_output == this) open_output = nullptr;
}

// Trades are kept only while a stamps file is open.
void SimOutput::NoteTrade(int32_t scrip, uint32_t volume) {
  if (stamps_) block_trades_.emplace_back(scrip, volume);
}

void SimOutput::WriteStamps(std::chrono::steady_clock::time_point due) {
  using namespace std::chrono;
  // Microseconds since the steady clock's epoch, the same clock for due and sent.
  const auto micros = [](steady_clock::time_point t) { return duration_cast<microseconds>(t.time_since_epoch()).count(); };
  const int64_t sent = micros(steady_clock::now());
  // Writes one 24-byte record per trade, then clears the list so the next block starts empty.
  for (const auto& [scrip, volume] : block_trades_) {
    const TSimStamp s{scrip, volume, micros(due), sent};
    std::fwrite(&s, sizeof s, 1, stamps_);
  }
  block_trades_.clear();
}

void NoteSimTrade(int32_t scrip, uint32_t volume) {
  if (open_output) open_output->NoteTrade(scrip, volume);
}

int SimOutput::Fail(const std::string& why) const {
  std::fprintf(stderr, "tickora-feedsim %s: %s\n", feed_.c_str(), why.c_str());
  return 1;
}

bool SimOutput::Refuse(const std::string& why) const {
  Fail(why);
  return false;
}

bool SimOutput::Open() {
  start_ = std::chrono::steady_clock::now();
  // Set before any check can fail, so trades noted later still reach this output.
  open_output = this;
  if (!o_.stamps.empty() && !(stamps_ = std::fopen(o_.stamps.c_str(), "wb")))
    return Refuse("cannot write " + o_.stamps + ": " + std::strerror(errno));
  // Only one of --out and --port may be given.
  if (!o_.out.empty() && o_.port > 0) return Refuse("give --port (UDP) or --out FILE (raw dump), not both");
  if (!o_.out.empty()) {
    // The dump's folder is made as the server makes its own.
    const std::filesystem::path folder = std::filesystem::path(o_.out).parent_path();
    std::error_code ec;
    // An empty folder means the current directory; the error goes to ec instead of being thrown.
    if (!folder.empty()) std::filesystem::create_directories(folder, ec);
    if (ec) return Refuse("cannot make the folder " + folder.string() + ": " + ec.message());
    // An existing dump file is truncated.
    fd_ = ::open(o_.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return Refuse("cannot write " + o_.out + ": " + std::strerror(errno));
    to_file_ = true;
    return true;
  }
  if (o_.port <= 0) return Refuse("give --port (UDP) or --out FILE (raw dump)");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(o_.host.c_str(), std::to_string(o_.port).c_str(), &hints, &found);
  if (rc != 0 || !found) return Refuse(o_.host + ": " + gai_strerror(rc));
  // Only the first address found is tried. Connecting the datagram socket fixes the destination,
  // so send needs no address.
  fd_ = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0);
  const bool ok = fd_ >= 0 && ::connect(fd_, found->ai_addr, found->ai_addrlen) == 0;
  ::freeaddrinfo(found);
  // errno comes from whichever of socket or connect failed.
  if (!ok) return Refuse(std::string("cannot open the UDP socket: ") + std::strerror(errno));
  return true;
}

bool SimOutput::WriteAll(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  // Loops over partial writes and retries after EINTR.
  while (n > 0) {
    const ssize_t w = ::write(fd_, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Refuse(std::string("write failed: ") + std::strerror(errno));
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool SimOutput::Send(const std::vector<uint8_t>& block) {
  const bool paced = !o_.fast && o_.rate > 0;
  // Due time = start + sent / rate: at rate 100, block 250 is due 2.5 s after Open. A sender that
  // falls behind sends without sleeping until it catches up.
  const auto due = paced ? start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(static_cast<double>(sent_) / o_.rate))
                         : std::chrono::steady_clock::now();
  if (paced) std::this_thread::sleep_until(due);
  if (to_file_) {
    // The record header's length field holds only the low 16 bits of the block size.
    const TDumpRecordHeader h = MakeDumpRecordHeader(Now(), static_cast<uint16_t>(block.size() & 0xFFFF));
    if (!WriteAll(&h, sizeof h) || !WriteAll(block.data(), block.size())) return false;
  } else {
    // A full socket buffer on loopback only delays; nobody listening loses
    // the datagram, as on a real feed; anything else ends the run.
    while (::send(fd_, block.data(), block.size(), 0) < 0) {
      // Refused datagrams count as sent.
      if (errno == ECONNREFUSED) break;
      if (errno == ENOBUFS || errno == EAGAIN || errno == EINTR) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      return Refuse(std::string("send failed: ") + std::strerror(errno));
    }
  }
  // Written after the send, so sent_us is taken once send has returned.
  if (stamps_) WriteStamps(due);
  ++sent_;
  bytes_ += block.size();
  return true;
}

int SimOutput::Finish(nlohmann::json last_values) {
  if (stamps_ && std::fflush(stamps_) != 0) return Fail("cannot write " + o_.stamps);
  if (!o_.json.empty()) {
    last_values["feed"] = feed_;
    last_values["packets"] = sent_;
    // "-" prints compact JSON to stdout; any other value writes an indented file.
    if (o_.json == "-") {
      std::cout << last_values.dump() << std::endl;
    } else if (!(std::ofstream(o_.json) << last_values.dump(1) << "\n")) {
      return Fail("cannot write " + o_.json);
    }
  }
  std::fprintf(stderr, "tickora-feedsim %s: %llu packets, %llu bytes sent\n", feed_.c_str(),
               static_cast<unsigned long long>(sent_), static_cast<unsigned long long>(bytes_));
  return 0;
}

// make receives the number of blocks sent so far, starting at 0. The loop ends on the count or
// time limit, or on a failed send.
int RunBlocks(const char* feed, const TSimOptions& options, const std::function<std::vector<uint8_t>(uint64_t n)>& make,
              const std::function<nlohmann::json()>& last_values) {
  SimOutput out(feed, options);
  if (!out.Open()) return 1;
  while (out.More())
    if (!out.Send(make(out.Sent()))) return 1;
  return out.Finish(last_values());
}
