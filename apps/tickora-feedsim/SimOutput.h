#pragma once
// What every simulated feed shares: its options, where its blocks go (UDP
// datagrams to host:port, or a raw dump file whose blocks carry the dump
// record header the server's replay reads), how fast and for how long, and
// the JSON of the last values sent.
#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

struct TSimOptions {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string out;   // raw dump file instead of UDP
  double rate = 100; // blocks per second; 0 (or fast): no pacing
  bool fast = false;
  uint64_t count = 0;  // blocks to send; 0: until stopped
  double seconds = 0;  // stop after this long; 0: no limit
  uint32_t seed = 1;
  std::string json;    // after a counted run: the last values sent ("-": stdout)
  std::string stamps;  // a file of TSimStamp records, one per trade
};

// Adds --host, --port, --out, --rate, --fast, --count, --seconds, --seed, --json and --stamps to
// a feed's subcommand; options.rate holds the feed's default rate.
void AddSimOptions(CLI::App* command, TSimOptions& options);

class SimOutput {
 public:
  SimOutput(std::string feed, const TSimOptions& options) : feed_(std::move(feed)), o_(options) {}
  ~SimOutput();
  SimOutput(const SimOutput&) = delete;
  SimOutput& operator=(const SimOutput&) = delete;

  // The UDP socket or the dump file; false (reason printed) when neither opens.
  bool Open();
  // Whether the count and the time limit allow another block.
  bool More() const {
    return (o_.count == 0 || sent_ < o_.count) &&
           (o_.seconds <= 0 || std::chrono::steady_clock::now() - start_ < std::chrono::duration<double>(o_.seconds));
  }
  // Sends one block after waiting as the rate asks; false (reason printed)
  // when the run must end.
  bool Send(const std::vector<uint8_t>& block);
  // Sends make()'s block only while the count allows one, so that no block is
  // made (and no price moves) that will not go out and the JSON holds the
  // last values sent; false when the run must end.
  template <typename Make>
  bool Emit(Make make) {
    return !More() || Send(make());
  }
  uint64_t Sent() const { return sent_; }
  // With --stamps: a trade of the block being made (the next one sent),
  // written as that block goes out.
  void NoteTrade(int32_t scrip, uint32_t volume);
  // The end of a run: the last values go where --json asks (with the feed's
  // name and block count added), one summary line; the exit code.
  int Finish(nlohmann::json last_values);
  // A reason the run cannot go on, printed; exit code 1.
  int Fail(const std::string& why) const;

 private:
  bool Refuse(const std::string& why) const;
  bool WriteAll(const void* data, size_t n);
  void WriteStamps(std::chrono::steady_clock::time_point due);

  std::string feed_;
  TSimOptions o_;
  int fd_ = -1;
  bool to_file_ = false;
  uint64_t sent_ = 0;
  uint64_t bytes_ = 0;
  std::chrono::steady_clock::time_point start_{};
  std::FILE* stamps_ = nullptr;
  std::vector<std::pair<int32_t, uint32_t>> block_trades_;
};

// The trade noted with the open feed's SimOutput (the simple feeds' blocks
// are made where the output is out of reach); nothing without --stamps.
void NoteSimTrade(int32_t scrip, uint32_t volume);

// The simple feeds' loop: block n (from 0) from make, as long as the count
// allows; last_values gives the JSON at the end.
int RunBlocks(const char* feed, const TSimOptions& options, const std::function<std::vector<uint8_t>(uint64_t n)>& make,
              const std::function<nlohmann::json()>& last_values);
