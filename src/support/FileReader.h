#pragma once
// Replays a recorded feed (a raw dump written with record headers) into the
// parsers as if it arrived from a feed connection, paced by a timer: a fixed
// amount of the file per tick, so an operator can replay slowly, fast or
// step by step.
#include <array>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <functional>
#include <string>

#include "support/Component.h"
#include "support/DataCallback.h"
#include "support/Timer.h"
#include "support/UtilsDump.h"

class TFormFileReader : public Component {
 public:
  static constexpr size_t kDecoderCapacity = 8192;

  explicit TFormFileReader(boost::asio::io_context& io);
  ~TFormFileReader() override;

  // remember: keep the file, source and pacing as the operator's settings
  // for the next run (a command-line replay leaves them as they were).
  void Start(bool remember = true);
  void Stop();
  void Pause();  // toggles: pauses a running replay, resumes a paused one
  bool Running() const { return started_; }
  bool Paused() const { return started_ && !timer_.Enabled(); }
  bool Open() const { return fd_ >= 0; }

  // Leaving the interval field: never below 100 ms.
  void SetIntervalField(int ms);
  // The source field keeps what is typed in capitals.
  void SetSource(const std::string& source);

  // Every decoded block: ("file." + source, 1, recorded time, block).
  DataCallback OnBlock;
  // How a run ended or why a Start was refused, as the log view says it.
  std::function<void(const std::string&)> OnEnded;

  // Operator fields and switches.
  std::string file_name = "\\";
  std::string source = "FILE";
  int32_t rate = 1000;  // "CPS"
  int32_t interval_ms = 1000;
  bool fixed_packet = false;
  int32_t packet_size = 512;
  int64_t start_offset = 0;
  int64_t pause_after = 10000;
  bool decode_time = false;
  bool ignore = false;

  int32_t Reads() const { return reads_; }
  int64_t Total() const { return total_; }
  int64_t Rate() const { return rate_now_; }
  int64_t Blocks() const { return blocks_; }
  int64_t Position() const { return position_; }
  uint32_t RejectBytes() const { return decoder_ ? decoder_->SkippedBytes() : 0; }
  const std::string& LastBlockTime() const { return last_time_; }
  std::string SourceName() const;

  // One pacing step, as the timer runs it (tests drive it directly).
  void TimerTick();

 private:
  void Deliver(const uint8_t* data, size_t count);
  void DecodedBlock(const std::string& name, int32_t number, TDateTime time, const uint8_t* data, int32_t length);
  size_t Amount() const;
  void CloseFile();
  void SaveFields();
  void LoadFields();
  // What the reader is doing, in words, with the figures that say how far it is.
  std::string Status() const;
  std::string Percent() const;
  std::string Where() const;  // "15,000 of 2,600,000 bytes (0.6%)"
  // Why blocks read are not handed on ("" when they are).
  std::string HeldBack() const;
  // Ends a replay: at the end of the file, or by the operator.
  void Finish(bool at_end);
  void RefuseStart(std::string why);

  boost::asio::io_context& io_;
  TTimer timer_;
  std::unique_ptr<TDumpDecoder> decoder_;
  int fd_ = -1;
  bool started_ = false;
  TDateTime start_time_ = 0;
  int32_t reads_ = 0;
  int64_t total_ = 0;
  int64_t rate_now_ = 0;
  int64_t blocks_ = 0;
  int64_t position_ = 0;
  int64_t file_size_ = 0;
  size_t waiting_ = 0;  // bytes of a block still waiting for its tail
  std::string last_time_;
  std::string real_path_;
  std::string start_error_;  // why the last Start did not start
  std::string ended_;        // how the last replay ended, or why it did not start
};

// Replayed blocks go to the parser of their file kind: the kinds are tested
// as case-insensitive prefixes in this order, the first match wins, and any
// other kind is dropped.
class TFileBlockRoutes {
 public:
  enum Kind { kNseCash, kNseFO, kNseCurrency, kMcx, kBse, kNcdex, kKinds };
  static constexpr std::array<const char*, kKinds> kPrefixes = {"file.nse", "file.nfo", "file.ncf",
                                                                "file.mcx", "file.bse", "file.ncx"};

  DataCallback& Parser(Kind kind) { return parsers_.at(kind); }
  // The kind a source name routes to; kKinds when none.
  static Kind KindOf(const std::string& source);
  void Route(const std::string& source, int32_t number, TDateTime time, std::span<const uint8_t> data) const;
  void Clear();

 private:
  std::array<DataCallback, kKinds> parsers_;
};
