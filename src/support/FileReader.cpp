#include "support/FileReader.h"

#include <fcntl.h>
#include <fmt/printf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <vector>

#include "support/Clock.h"
#include "support/UtilsDir.h"
#include "support/UtilsRegistry.h"

namespace {

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

int64_t ParseCount(const std::string& text, int64_t least) {
  size_t used = 0;
  const long long v = std::stoll(Trim(text), &used);
  if (used != Trim(text).size()) throw std::invalid_argument("not a whole number: " + text);
  return std::max<int64_t>(least, v);
}

int32_t Setting32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, 0, INT32_MAX)); }

// 2600000 -> "2,600,000": the status is read by people.
std::string Grouped(int64_t n) {
  const std::string digits = std::to_string(n);
  const size_t sign = n < 0 ? 1 : 0;
  std::string out = digits.substr(0, sign);
  for (size_t i = sign; i < digits.size(); ++i) {
    if (i > sign && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

TFormFileReader::TFormFileReader(boost::asio::io_context& io)
    : Component("FileReader", "Feed File Reader"), io_(io), timer_(io, 1000) {
  SetMenu("File", "Read Feed File");
  SetMetricRole("replay");
  timer_.OnTimer.Set([this] { TimerTick(); });
  LoadFields();
  AddField("File Name", [this] { return file_name; }, [this](const std::string& v) {
    std::string real, error;
    if (!MapPathUnderRoot(v, real, &error)) throw std::runtime_error(error + " (a path like \\zelvane\\rawdata\\day.raw)");
    file_name = v;
  });
  AddField("Source", [this] { return source; }, [this](const std::string& v) { SetSource(v); });
  const auto number = [this](const char* name, auto& value, int64_t least) {
    AddField(name, [&value] { return std::to_string(value); },
             [this, &value, least](const std::string& v) {
               value = static_cast<std::remove_reference_t<decltype(value)>>(ParseCount(v, least));
               SaveFields();
             });
  };
  number("CPS", rate, 0);
  AddField("Interval", [this] { return std::to_string(interval_ms); },
           [this](const std::string& v) { SetIntervalField(static_cast<int>(std::min<int64_t>(ParseCount(v, 0), INT32_MAX))); });
  number("Packet Size", packet_size, 1);
  number("Start Offset", start_offset, 0);
  number("Pause after", pause_after, 0);
  AddSwitch("Fixed Packet", fixed_packet, [this](bool) { SaveFields(); });
  AddSwitch("Decode Time ?", decode_time, [this](bool) { SaveFields(); });
  AddSwitch("Ignore ?", ignore, [this](bool) { SaveFields(); });
  AddField("Status", [this] { return Status(); });
  AddField("Progress", [this] { return Open() ? Where() : std::string(); });
  AddField("Block Time", [this] { return last_time_; });
  AddCounter("Reads", reads_, Metric::Total("reads_total"));
  AddCounter("Total", total_, Metric::Total("read_bytes_total"));
  AddCounter("Rate", rate_now_, Metric::PanelOnly());  // the server's own per-second figure; rate() does better
  AddCounter("Blocks", blocks_, Metric::Total("blocks_total"));
  AddCounter("RejectBytes", [this] { return static_cast<double>(RejectBytes()); }, Metric::Total("rejected_bytes_total"));
  AddCommand("Start", [this] {
    Start();
    if (!started_) throw std::runtime_error(start_error_);  // the page shows why
  }, {}, [this] { return !started_; });
  AddCommand("Stop", [this] { Stop(); }, {}, [this] { return started_; });
  AddCommand("Pause", [this] { Pause(); }, {}, [this] { return started_ && timer_.Enabled(); });
  AddCommand("Resume", [this] { Pause(); }, {}, [this] { return Paused(); });
}

TFormFileReader::~TFormFileReader() {
  timer_.SetEnabled(false);
  CloseFile();
}

std::string TFormFileReader::SourceName() const { return "file." + Trim(source); }

void TFormFileReader::SetSource(const std::string& s) {
  source = s;
  std::transform(source.begin(), source.end(), source.begin(), [](unsigned char c) { return std::toupper(c); });
}

void TFormFileReader::SetIntervalField(int ms) {
  interval_ms = std::max(100, ms);
  if (started_) timer_.SetInterval(interval_ms);
  SaveFields();
}

void TFormFileReader::Start(bool remember) {
  if (started_) return;
  if (remember) {
    try {
      WriteSettingString("ReaderFileName", file_name);
      WriteSettingString("ReaderFileSrc", source);
    } catch (const std::exception& e) {
      Log().AddStamped(e.what());
    }
    SaveFields();
  }
  std::string why;
  if (!MapPathUnderRoot(file_name, real_path_, &why)) {
    RefuseStart(why);
    return;
  }
  if (fd_ < 0) {
    // Without O_NONBLOCK a named pipe would hold the event loop in open()
    // until something writes to it; reads of a regular file never wait.
    fd_ = ::open(real_path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) {
      // Nothing to replay: say why and stay stopped.
      RefuseStart(fmt::sprintf("Cannot open %s: %s", file_name, std::strerror(errno)));
      return;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      CloseFile();
      RefuseStart(fmt::sprintf("Cannot open %s: not a regular file", file_name));
      return;
    }
    file_size_ = st.st_size;
  }
  started_ = true;
  start_time_ = Now();
  reads_ = 0;
  total_ = 0;
  rate_now_ = 0;
  blocks_ = 0;
  waiting_ = 0;
  decoder_ = std::make_unique<TDumpDecoder>(kDecoderCapacity);
  decoder_->OnBlock.Set(this, &TFormFileReader::DecodedBlock);
  position_ = std::min<int64_t>(start_offset, file_size_);
  ended_.clear();
  Log().AddStamped(fmt::sprintf("Replaying %s as %s from byte %s", file_name, SourceName(), Grouped(position_)));
  // The switch keeps its meaning, but a replay that hands nothing on says so.
  if (const std::string held = HeldBack(); !held.empty()) Log().AddStamped(held);
  timer_.SetInterval(std::max(1, interval_ms));
  timer_.SetEnabled(true);
}

// Why a Start stays stopped: in the log, in the status and for the page.
void TFormFileReader::RefuseStart(std::string why) {
  Log().AddStamped(why);
  ended_ = "Not started: " + why;
  start_error_ = std::move(why);
  if (OnEnded) OnEnded(ended_);
}

void TFormFileReader::Stop() { Finish(false); }

void TFormFileReader::Finish(bool at_end) {
  if (!started_) return;
  std::string text = at_end ? fmt::sprintf("Finished: %s bytes read", Grouped(position_))
                            : "Stopped at byte " + Where();
  text += fmt::sprintf(", %s blocks delivered", Grouped(blocks_));
  // A file that is not a dump (or a damaged one) says so, not only in a counter.
  if (RejectBytes() > 0) text += fmt::sprintf(", %s bytes skipped as not a dump record", Grouped(RejectBytes()));
  if (waiting_ > 0) text += fmt::sprintf(", %s bytes of a cut-off block not delivered", Grouped(static_cast<int64_t>(waiting_)));
  if (const std::string held = HeldBack(); !held.empty()) text += " (" + held + ")";
  started_ = false;
  timer_.SetEnabled(false);
  CloseFile();
  ended_ = text;
  Log().AddStamped(text);
  if (OnEnded) OnEnded(text);
}

void TFormFileReader::Pause() {
  if (!started_) return;
  timer_.SetEnabled(!timer_.Enabled());
  Log().AddStamped(timer_.Enabled() ? "Resumed at byte " + Grouped(position_) : Status());
}

size_t TFormFileReader::Amount() const {
  if (fixed_packet) return static_cast<size_t>(std::max(1, packet_size));
  const double n = std::round(static_cast<double>(rate) * 1000.0 / std::max(1, interval_ms));
  return static_cast<size_t>(std::clamp(n, 0.0, 64.0 * 1024 * 1024));
}

void TFormFileReader::TimerTick() {
  if (fd_ < 0) return;
  try {
    const size_t n = Amount();
    std::vector<uint8_t> bytes(n);
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd_, bytes.data() + got, n - got, static_cast<off_t>(position_ + static_cast<int64_t>(got)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        Log().AddStamped(fmt::sprintf("Cannot read %s: %s", file_name, std::strerror(errno)));
        break;
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    position_ += static_cast<int64_t>(got);
    // A file that grows while it is replayed is read on to its new end.
    file_size_ = std::max(file_size_, position_);
    if (struct stat st {}; ::fstat(fd_, &st) == 0) file_size_ = std::max<int64_t>(file_size_, st.st_size);
    Deliver(bytes.data(), got);
    if (got < n) {
      Finish(true);
    } else if (total_ > pause_after) {
      Pause();
    }
  } catch (const std::exception& e) {
    Log().AddStamped(std::string("Replay: ") + e.what());
  }
}

void TFormFileReader::Deliver(const uint8_t* data, size_t count) {
  ++reads_;
  total_ += static_cast<int64_t>(count);
  const double seconds = std::floor((Now() - start_time_) * 86400.0 + 1e-6);
  rate_now_ = seconds >= 1 ? static_cast<int64_t>(static_cast<double>(total_) / seconds) : 0;
  if (decode_time) {
    decoder_->source_name = SourceName();
    decoder_->source_number = 1;
    waiting_ = decoder_->Decode(data, count);
  }
}

void TFormFileReader::DecodedBlock(const std::string& name, int32_t number, TDateTime time, const uint8_t* data,
                                   int32_t length) {
  last_time_ = FormatDateTime("hh:nn:ss", time);
  if (ignore) return;
  ++blocks_;
  try {
    OnBlock(name, number, time, std::span<const uint8_t>(data, static_cast<size_t>(std::max(0, length))));
  } catch (const std::exception& e) {
    Log().AddStamped(std::string("Block: ") + e.what());
  }
}

void TFormFileReader::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string TFormFileReader::Percent() const {
  const double pct = file_size_ > 0 ? 100.0 * static_cast<double>(position_) / static_cast<double>(file_size_) : 100.0;
  return fmt::sprintf("%.1f%%", pct);
}

std::string TFormFileReader::Where() const {
  return fmt::sprintf("%s of %s bytes (%s)", Grouped(position_), Grouped(file_size_), Percent());
}

std::string TFormFileReader::HeldBack() const {
  if (!decode_time) return "Decode Time ? is off: blocks are read but not delivered";
  if (ignore) return "Ignore ? is on: blocks are decoded but not delivered";
  return "";
}

std::string TFormFileReader::Status() const {
  if (!started_) return ended_.empty() ? "Idle: not replaying" : ended_;
  const std::string where = Where();
  std::string text = Paused() ? fmt::sprintf("Paused at byte %s, %s blocks delivered", where, Grouped(blocks_))
                              : fmt::sprintf("Running: %s, %s bytes/s, %s blocks delivered", where, Grouped(rate_now_),
                                             Grouped(blocks_));
  if (const std::string held = HeldBack(); !held.empty()) text += " (" + held + ")";
  return text;
}

void TFormFileReader::LoadFields() {
  try {
    file_name = ReadSettingString("ReaderFileName", "\\");
    SetSource(ReadSettingString("ReaderFileSrc", "File"));
    rate = ReadSettingInteger("ReaderCPS", 1000);
    interval_ms = ReadSettingInteger("ReaderInterval", 1000);
    packet_size = std::max(1, ReadSettingInteger("ReaderPacketSize", 512));
    start_offset = ReadSettingInteger("ReaderStartOffset", 0);
    pause_after = ReadSettingInteger("ReaderPauseAfter", 10000);
    fixed_packet = ReadSettingInteger("ReaderFixedPacket", 0) != 0;
    decode_time = ReadSettingInteger("ReaderDecodeTime", 0) != 0;
    ignore = ReadSettingInteger("ReaderIgnore", 0) != 0;
  } catch (const std::exception& e) {
    Log().AddStamped(e.what());
  }
}

void TFormFileReader::SaveFields() {
  try {
    WriteSettingInteger("ReaderCPS", rate);
    WriteSettingInteger("ReaderInterval", interval_ms);
    WriteSettingInteger("ReaderPacketSize", packet_size);
    WriteSettingInteger("ReaderStartOffset", Setting32(start_offset));
    WriteSettingInteger("ReaderPauseAfter", Setting32(pause_after));
    WriteSettingInteger("ReaderFixedPacket", fixed_packet ? 1 : 0);
    WriteSettingInteger("ReaderDecodeTime", decode_time ? 1 : 0);
    WriteSettingInteger("ReaderIgnore", ignore ? 1 : 0);
  } catch (const std::exception& e) {
    Log().AddStamped(e.what());
  }
}

TFileBlockRoutes::Kind TFileBlockRoutes::KindOf(const std::string& source) {
  for (size_t k = 0; k < kKinds; ++k) {
    const std::string prefix = kPrefixes[k];
    if (source.size() >= prefix.size() && SameText(source.substr(0, prefix.size()), prefix)) return static_cast<Kind>(k);
  }
  return kKinds;
}

void TFileBlockRoutes::Route(const std::string& source, int32_t number, TDateTime time,
                             std::span<const uint8_t> data) const {
  const Kind k = KindOf(source);
  if (k != kKinds) parsers_[k](source, number, time, data);
}

void TFileBlockRoutes::Clear() {
  for (auto& p : parsers_) p.Clear();
}
