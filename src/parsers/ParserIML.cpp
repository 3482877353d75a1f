/*
 * Decodes the BSE broadcast feed into ticks, market pictures, index values, news lines and a VAR
 * file. ProcessBlock appends a whole block to buffer_, and ParseBuffer walks it message by
 * message, each message spanning its header's Length plus 8 bytes. ParseMessage counts the
 * message, picks a handler by code and by the NFCast switch, and gives it a TByteReader over the
 * whole message. Handlers throw when the fixed part is short; ParseBuffer then stops and counts
 * the remainder as rejected. previous_code_ links consecutive messages: it marks VAR runs as
 * started or over and ends every error line.
 */
#include "parsers/ParserIML.h"

#include <fmt/printf.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "support/Clock.h"
#include "support/CounterLabels.h"

namespace {

using namespace iml;

// The codes of the message table, each with its own counter.
constexpr int32_t kCountedCodes[] = {kTrade,          kNews,          kOpenRates,      kCloseRates,
                                     kSession,        kMarketPicture, kIndex,          kTime,
                                     kIndexI,         kIndexSummary1, kIndexSummary2,  kMarketPictureNF,
                                     kIndexSummaryNF1, kIndexSummaryNF2, kVar,          kAuctionSession};

// A fixed part of a message that is not all there.
void Need(const TByteReader& r) {
  // Handlers call this after reading their fixed fields, so a short message throws before anything
  // is emitted; ParseBuffer catches the exception, logs it and stops the block.
  if (!r.Ok()) throw std::runtime_error("message shorter than its layout");
}

// Records a message can hold after what has been read: never more than
// its count says, never more than its bytes carry.
size_t Records(const TByteReader& r, size_t count, size_t record_size) {
  // Bounds a loop by both the declared count and the bytes left. For example, a count of 10 with
  // 250 bytes left and 40-byte records gives min(10, 6) = 6.
  return std::min(count, r.Remaining() / record_size);
}

// Prices arrive as integer paise and are divided in double before narrowing, so 12345 becomes
// 123.45.
float Rupees(int32_t paise) { return static_cast<float>(paise / 100.0); }
float NotBelowZero(float v) { return v < 0 ? 0.0f : v; }
// Rounding as the system rounds: halves to even.
double Round(double v) { return std::nearbyint(v); }

// Strips spaces, tabs, CR and LF from both ends; a string of only these becomes empty, and "  ab
// \n" becomes "ab".
std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

// Takes the fractional part of the day and rounds it to whole seconds, so a time at 0.5 of a day
// gives 43200.
int32_t SecondsOfDay(TDateTime t) {
  return static_cast<int32_t>(std::lround((t - std::floor(t)) * 86400.0));
}

}  // namespace

// Multiplies by 10000000 for unit 'L', by 1000000000 for 'C' and by 100 otherwise. For example, 5
// in 'L' gives 50000000. Even the largest int32 times 10^9 stays below the int64 limit.
int64_t iml::BseTurnover(int32_t value, char unit) {
  // The value in its unit x 10000, then / 100: whole numbers all the way, so
  // integer steps keep every int32 exact (doubles lost the low digits of
  // large crore values).
  const int64_t factor = unit == 'L' ? 10000000 : unit == 'C' ? 1000000000 : 100;
  return int64_t{value} * factor;
}

// Asks the kernel for this process's capability sets (version 3 uses two 32-bit words) and tests
// the CAP_SYS_TIME bit in the effective set. It returns false when capget itself fails.
bool MaySetMachineClock() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_SYS_TIME / 32].effective & (1u << (CAP_SYS_TIME % 32))) != 0;
}

// Splits the Unix milliseconds into seconds and nanoseconds, so 1234 ms becomes 1 s and 234000000
// ns. The error text is written only when a string is given, and EPERM gets its own wording.
bool SetMachineClock(TDateTime local, std::string* error) {
  const int64_t ms = UnixMsFromLocal(local);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  if (::clock_settime(CLOCK_REALTIME, &ts) == 0) return true;
  if (error) {
    const int e = errno;
    *error = e == EPERM ? std::string("this process may not set the clock (it needs CAP_SYS_TIME): ") + std::strerror(e)
                        : std::string("clock_settime failed: ") + std::strerror(e);
  }
  return false;
}

namespace iml {
// Returns "" for codes outside the table; the constructor relies on that to label only known
// codes. Two code pairs share one name.
const char* MessageName(int32_t code) {
  switch (code) {
    case kTrade: return "trade";
    case kNews: return "news";
    case kOpenRates: return "open rates";
    case kCloseRates: return "close rates";
    case kSession: return "session change";
    case kMarketPicture: return "market picture";
    case kIndex: return "index";
    case kTime: return "time";
    case kIndexI: return "index (I)";
    case kIndexSummary1:
    case kIndexSummary2: return "index summary";
    case kMarketPictureNF: return "market picture (NFCast)";
    case kIndexSummaryNF1:
    case kIndexSummaryNF2: return "index summary (NFCast)";
    case kVar: return "VAR";
    case kAuctionSession: return "auction session change";
    default: return "";
  }
}
}  // namespace iml

// by_code_ must hold every counted code before the counter loop below, which registers one "Msg
// <code>" counter per map entry. set_clock is the hook TimeMessage calls, so it can be replaced
// without touching the system clock.
TFormParserBSE::TFormParserBSE() : Component("ParserBSE", "BSE Parser"), buffer_(kBufferSize) {
  set_clock = SetMachineClock;
  for (int32_t code : kCountedCodes) by_code_[code] = 0;
  Log();  // the component's own log view comes first
  flow_ = &AddLog("Message Flow");
  flow_->SetMaxLines(kFlowLines);
  error_dump_.date_pattern = "yymmdd.hhnn";
  error_dump_.file_name = "BSE.txt";
  news_dump_.date_pattern = "yymmdd.";
  news_dump_.file_name = "BSE.txt";
  var_file_.date_pattern = "yymmdd";
  var_file_.file_name = "BSEVAR.csv";

  AddSwitch("Process", process);
  AddSwitch("Show", show);
  AddSwitch("Flow Show", flow_show);
  // The capability check runs when the switch is turned on, so the operator learns at once that
  // the clock cannot be set.
  AddSwitch("Set system clock", set_system_clock, [this](bool on) {
    // Said at once, not only at the next time message.
    if (on && !MaySetMachineClock())
      Log().AddStamped("Set system clock: this process may not set the clock (it needs CAP_SYS_TIME); "
                       "time messages will be logged, the clock stays as it is");
  });
  AddCounter("Blocks", blocks_, CounterKind::Total);
  AddCounter("Bytes", bytes_, Metric::Total("received_bytes_total"));
  AddCounter("Rejected", rejected_, Metric::Total("rejected_bytes_total"));
  AddCounter("Messages", messages_, Metric::Total("decoded_messages_total"));
  AddCounter("UnknownIndex", [this] { return static_cast<double>(unknown_indices_.Count()); }, CounterKind::Total);
  AddCounter("Unknown codes", unknown_, CounterKind::Total);
  for (const auto& [code, n] : by_code_) {
    const std::string counter = fmt::sprintf("Msg %d", code);
    AddCounter(counter, n, Metric::Total("messages_total").Labelled("code", std::to_string(code)));
    if (*MessageName(code)) SetCounterLabel(Name(), counter, fmt::sprintf("%d %s", code, MessageName(code)));
  }
  AddCounter("Msg other", other_codes_, Metric::Total("messages_total").Labelled("code", "other"));
  AddCounter("LastMsgNo", last_msg_no_, Metric::Level("last_message_number"));
  AddField("Last message", [this] { return std::to_string(last_msg_name_); });
  AddField("Block size", [this] { return std::to_string(last_block_size_); });
  AddField("Block time", [this] { return FormatDateTime("hh:nn:ss", last_block_time_); });
  AddField("Layout", [this] { return std::string(use_nfcast ? "NFCast" : "standard"); });
  AddCommand("Reset", [this] { ResetBuffer(); });
  error_dump_.AttachTo(*this, "Error ");
  news_dump_.AttachTo(*this, "News ");
  AddSwitch("VAR Save?", var_file_.save);
  AddField("VAR File", [this] { return var_file_.FileNameField(); });
  AddCommand("Reset VAR File", [this] { Log().AddStamped(ResetVarFile()); },
             [this] { return "Do you want to reset " + var_file_.FileName(false) + " ?"; });
}

TFormParserBSE::~TFormParserBSE() = default;

// Runs only once; later calls return at once, so profiles are not reset a second time.
void TFormParserBSE::Init() {
  if (initialised_) return;
  initialised_ = true;
  for (const TParserProfile* p : {&prof_process_, &prof_sensex_, &prof_mp_, &prof_tl_, &prof_open_, &prof_close_})
    p->Reset();
  error_dump_.FileName(true);
  news_dump_.FileName(true);
  var_file_.FileName(true);
}

// Codes outside kCountedCodes have no entry and give 0; they are counted together in other_codes_.
int64_t TFormParserBSE::MessagesOf(int32_t code) const {
  const auto it = by_code_.find(code);
  return it == by_code_.end() ? 0 : it->second;
}

void TFormParserBSE::ResetBuffer() { buffer_.Clear(); }

std::string TFormParserBSE::ResetVarFile() {
  var_file_.Close();
  return var_file_.ResetFile();
}

// Empty or null blocks are ignored and not counted. Other blocks are counted even with Process
// off. The final Clear also runs after an exception, so each block is parsed on its own and
// nothing carries into the next one.
void TFormParserBSE::ProcessBlock(const std::string&, int32_t, TDateTime time, const uint8_t* data, int32_t length) {
  if (!data || length <= 0) return;
  bytes_ += length;
  ++blocks_;
  last_block_size_ = length;
  last_block_time_ = time;
  if (!process) return;
  TProfilePass pass(prof_process_);
  try {
    buffer_.Append(data, length);
    ParseBuffer(time);
  } catch (const std::exception& e) {
    Log().AddStamped(std::string("ProcessBlock: ") + e.what());
  }
  buffer_.Clear();
}

// Gives "code length reserved unread-bytes" for flow lines.
std::string TFormParserBSE::HeaderText(const THeader& h) const {
  return fmt::sprintf("%d %d %d %d", h.Code, h.Length, h.Reserved, buffer_.UnreadCount());
}

// h starts zeroed so that the closing "Removed" line has a header to print even when the loop
// never runs.
void TFormParserBSE::ParseBuffer(TDateTime time) {
  THeader h{};
  while (buffer_.UnreadCount() >= static_cast<int32_t>(kHeaderSize)) {
    const std::span<const uint8_t> bytes = buffer_.PeekPointer();
    TByteReader r(bytes);
    h = ReadHeader(r);
    // A length below 4 cannot hold the message's own code.
    const bool valid = h.Reserved == 0 && h.Length >= 4 && h.Length < kMaxLength && h.Code >= 1900 &&
                       h.Code <= kAuctionSession;
    // An invalid header with Reserved 0 and Length 0 is treated as filler: 8 bytes are dropped as
    // rejected and scanning goes on. Any other invalid header ends the block.
    if (!valid) {
      if (h.Reserved == 0 && h.Length == 0) {
        LogFlow("Removing", HeaderText(h));
        buffer_.Skip(8);
        rejected_ += 8;
        continue;
      }
      LogFlow("Less Data", HeaderText(h));
      break;
    }
    // Set only for headers that passed the checks.
    last_msg_no_ = h.Code;
    const size_t size = static_cast<size_t>(h.Length) + 8;
    // A message needs Length + 8 bytes in the buffer, so Length 100 needs 108. A message cut off
    // by the end of the block stops parsing.
    if (bytes.size() < size) {
      LogFlow("Bad Header", HeaderText(h));
      break;
    }
    try {
      ParseMessage(h, bytes.first(size), time);
    } catch (const std::exception& e) {
      LogError("Error ", e.what());
      break;
    }
    buffer_.Skip(static_cast<int32_t>(size));
  }
  // Whatever the loop left, whether a short tail, a bad header or the bytes after a failed
  // message, is counted as rejected before the buffer is emptied.
  if (buffer_.UnreadCount() > 0) {
    LogFlow("Removed", HeaderText(h));
    rejected_ += buffer_.UnreadCount();
  }
  buffer_.Clear();
}

void TFormParserBSE::CountCode(int32_t code) {
  const auto it = by_code_.find(code);
  if (it != by_code_.end()) ++it->second;
  else ++other_codes_;
}

// The message is counted before dispatch, so unknown codes still add to Messages and to their code
// or "other" counter.
void TFormParserBSE::ParseMessage(const THeader& h, std::span<const uint8_t> message, TDateTime time) {
  ++messages_;
  CountCode(h.Code);
  if (flow_show) LogFlow("Parse", fmt::sprintf("Msg %d size %d ", h.Code, h.Length));
  last_msg_name_ = h.Code;
  const bool nf = use_nfcast;
  // An out-of-range code for the current layout is logged but still dispatched; VAR is exempt.
  const bool in_range = nf ? (h.Code >= 2001 && h.Code <= 2099) : (h.Code >= 1901 && h.Code <= 1948);
  if (!in_range && h.Code != kVar) LogError("Parse", fmt::sprintf("Msg %d size %d ", h.Code, h.Length));
  // Closes a run of VAR messages that VarMessage opened; it relies on previous_code_ still holding
  // the code before this one.
  if (previous_code_ == kVar && h.Code != kVar) LogFlow("VAR % ", "Over");

  // The reader starts at the message's first byte, so each handler skips the header part itself
  // before reading its fields.
  TByteReader r(message);
  switch (h.Code) {
    case kTrade: Trades(r, time); break;
    case kNews: News(r); break;
    case kOpenRates: Rates(r, prof_open_); break;
    case kCloseRates: Rates(r, prof_close_); break;
    case kSession: Session(r, "Normal Session Changed to  : "); break;
    case kAuctionSession: Session(r, "Auction Session Changed to  : "); break;
    case kIndex: IndexValue(r, kIndexSize, 'C', time); break;
    case kIndexI: IndexValue(r, kIndexISize, 'I', time); break;
    case kTime: TimeMessage(r); break;
    case kVar: VarMessage(r); break;
    // Market picture and index summary have separate standard and NFCast codes. Only the set
    // matching use_nfcast is decoded; the other set is counted as unknown.
    case kMarketPicture:
      if (nf) Unknown(h);
      else MarketPictures(h, r, false, time);
      break;
    case kMarketPictureNF:
      if (nf) MarketPictures(h, r, true, time);
      else Unknown(h);
      break;
    case kIndexSummary1:
    case kIndexSummary2:
      if (nf) Unknown(h);
      else IndexSummaries(r, false, time);
      break;
    case kIndexSummaryNF1:
    case kIndexSummaryNF2:
      if (nf) IndexSummaries(r, true, time);
      else Unknown(h);
      break;
    default: Unknown(h); break;
  }
  // Not reached when a handler throws, so "Last" in later error lines names the last message that
  // was fully handled.
  previous_code_ = h.Code;
}

void TFormParserBSE::Unknown(const THeader& h) {
  ++unknown_;
  // Counts the whole message, Length plus 8 bytes, as rejected, although ParseBuffer still
  // consumes it.
  rejected_ += h.Length + 8;
  LogError("BSE", fmt::sprintf("Msg %d size %d not processed", h.Code, h.Length));
}

// Each record gets its own profile pass; the count comes after 14 skipped bytes.
void TFormParserBSE::Trades(TByteReader& r, TDateTime time) {
  r.Skip(14);
  const size_t count = r.LE16();
  Need(r);
  const size_t n = Records(r, count, sizeof(TTradeRecord));
  for (size_t i = 0; i < n; ++i) {
    TProfilePass pass(prof_tl_);
    Trade(ReadTrade(r), time);
  }
}

// Both ticks use the block's receive time. A zero traded quantity gives no trade tick. The quote
// tick is sent only when both quantities fit the 16-bit fields, that is, 65000 or less.
void TFormParserBSE::Trade(const TTradeRecord& t, TDateTime time) {
  const int32_t tick_time = DateTimeToTickTime(time);
  if (t.TradedQty != 0) {
    Tick2 k;
    InitTick2(k, exch::kBse);
    k.SetTickTime(tick_time);
    k.SetScripNo(t.ScripCode);
    k.Kind = 'T';
    k.SetF32(tick2::kTradePrice, Rupees(t.LastRate));
    k.SetI32(tick2::kTradeVolume, t.TradedQty);
    k.SetU8(tick2::kTradeFlag, 'T');
    OnTick(k);
  }
  if (t.BidQty <= 65000 && t.OfferQty <= 65000) {
    Tick2 k;
    InitTick2(k, exch::kBse);
    k.SetTickTime(tick_time);
    k.SetScripNo(t.ScripCode);
    k.Kind = '1';
    k.SetF32(tick2::kBidPrice, Rupees(t.BidRate));
    k.SetF32(tick2::kOfferPrice, Rupees(t.OfferRate));
    k.SetU16(tick2::kBidQty, static_cast<uint16_t>(t.BidQty));
    k.SetU16(tick2::kOfferQty, static_cast<uint16_t>(t.OfferQty));
    OnTick(k);
  }
}

// Need follows the 40-character text, so a message too short for the text is rejected before it
// reaches the news file.
void TFormParserBSE::News(TByteReader& r) {
  r.Skip(16);
  r.LE16();  // the news number
  r.Skip(6);
  const std::string text = ReadText(r, 40);
  Need(r);
  LogNews(text);
  LogFlow("BSE", text);
}

// The profile passed in separates open-rate timing from close-rate timing.
void TFormParserBSE::Rates(TByteReader& r, const TParserProfile& profile) {
  TProfilePass pass(profile);
  r.Skip(14);
  const size_t count = r.LE16();
  Need(r);
  const size_t n = Records(r, count, sizeof(TRateRecord));
  for (size_t i = 0; i < n; ++i) ReadRate(r);
}

// The session number is appended to the caller's prefix and goes both to the news file and to the
// flow view.
void TFormParserBSE::Session(TByteReader& r, const char* what) {
  r.Skip(12);
  const uint16_t session = r.LE16();
  Need(r);
  const std::string text = what + std::to_string(session);
  LogNews(text);
  LogFlow("BSE", text);
}

// NFCast derives the record count from Length alone, while the standard layout also caps it by the
// count field. Rounding is half to even: with 100-byte records, Length 250 gives 2.5, which rounds
// to 2. Records then caps the count by the bytes present.
void TFormParserBSE::MarketPictures(const THeader& h, TByteReader& r, bool nfcast, TDateTime time) {
  size_t n;
  size_t record_size;
  if (nfcast) {
    r.Skip(kPictureBlockNF);
    record_size = kPictureRecordNF;
    n = static_cast<size_t>(Round(h.Length / static_cast<double>(kPictureRecordNF)));
  } else {
    r.Skip(16);
    const size_t count = r.LE16();
    r.Skip(2);
    record_size = kPictureRecord;
    n = std::min(count, static_cast<size_t>(Round(h.Length / static_cast<double>(kPictureRecord))));
  }
  Need(r);
  n = Records(r, n, record_size);
  for (size_t i = 0; i < n; ++i) {
    TProfilePass pass(prof_mp_);
    const TMarketPictureRecord m = ReadMarketPicture(r, nfcast);
    TIMLUsableMarketPicture p = MakeUsableMarketPicture(exch::kBse);
    p.ScripCode = m.ScripCode;
    p.Time = time;
    p.PrevClose = Rupees(m.PrevClose);
    p.Open = Rupees(m.Open);
    // Negative highs and lows are clamped to zero; other prices pass through unchanged.
    p.High = NotBelowZero(Rupees(m.High));
    p.Low = NotBelowZero(Rupees(m.Low));
    p.LastRate = Rupees(m.LastRate);
    p.CarriedQty = m.CarriedQty;
    p.TotalQty = m.TotalQty;
    p.Turnover = BseTurnover(m.Turnover, m.TurnoverUnit);
    p.Trades = m.Trades;
    p.AvgRate = Rupees(m.AvgRate);
    p.TotalBuy = m.TotalBuy;
    p.TotalSell = m.TotalSell;
    p.LowerLimit = Rupees(m.LowerLimit);
    p.UpperLimit = Rupees(m.UpperLimit);
    p.Flag = m.Flag;
    for (int l = 0; l < 5; ++l) {
      p.BidQty[l] = m.Depth[l].BidQty;
      p.BidRate[l] = Rupees(m.Depth[l].BidRate);
      p.OfferRate[l] = Rupees(m.Depth[l].OfferRate);
      p.OfferQty[l] = m.Depth[l].OfferQty;
    }
    OnMarketPicture(p);
  }
  // Bytes left after the last record is read are counted as rejected.
  rejected_ += static_cast<int64_t>(r.Remaining());
}

// The 'C' and 'I' messages share last_index_. A repeated value is dropped. The first value, met
// while last_index_ is still 0 or below, is only logged and stored, so only later changes produce
// ticks.
void TFormParserBSE::IndexValue(TByteReader& r, size_t size, char source, TDateTime time) {
  r.Skip(16);
  const int32_t v = r.LE32s();
  r.Skip(size - 20);
  Need(r);
  if (v == last_index_) return;
  if (last_index_ <= 0) {
    LogError("sensex", "ignoring 1st value " + fmt::sprintf("%9.2f", v / 100.0));
  } else {
    TProfilePass pass(prof_sensex_);
    Tick2 k;
    InitTick2(k, exch::kBseIndex);
    k.SetTickTime(DateTimeToTickTime(time));
    k.SetScripNo(kSensexScrip);
    k.Kind = 'T';
    k.SetF32(tick2::kTradePrice, Rupees(v));
    // The volume field carries the seconds of day minus kSensexQtyFrom; 10:00:00 gives 36000 -
    // kSensexQtyFrom.
    k.SetI32(tick2::kTradeVolume, SecondsOfDay(time) - kSensexQtyFrom);
    k.SetU8(tick2::kTradeFlag, 'T');
    OnTick(k);
    AddFlowLine(fmt::sprintf("%s sensex %8.2f Src %s", FormatDateTime("hh:nn:ss:zzz ", Now()), v / 100.0,
                             std::string(1, source)));
  }
  last_index_ = v;
}

// The two layouts place the count differently: NFCast has it after 34 bytes, the standard layout
// after 14 bytes followed by 8 more skipped bytes.
void TFormParserBSE::IndexSummaries(TByteReader& r, bool nfcast, TDateTime time) {
  size_t count;
  if (nfcast) {
    r.Skip(34);
    count = r.LE16();
  } else {
    r.Skip(14);
    count = r.LE16();
    r.Skip(8);
  }
  Need(r);
  const size_t record_size = nfcast ? kSummaryRecordNF : kSummaryRecord;
  const size_t n = Records(r, count, record_size);
  for (size_t i = 0; i < n; ++i) {
    const TIndexSummaryRecord s = ReadIndexSummary(r, record_size);
    TIMLUsableIndex x{};
    x.Exchange = exch::kBse;
    x.ScripNo = BseIndexScripNo(s.IndexCode);
    // A code with no scrip number is skipped. It is logged only when unknown_indices_.Note returns
    // true, so repeats do not flood the log.
    if (x.ScripNo <= 0) {
      if (unknown_indices_.Note(std::to_string(s.IndexCode), time))
        Log().AddStamped("index code " + std::to_string(s.IndexCode) + " has no scrip number");
      continue;
    }
    x.Time = time;
    x.PrevClose = Rupees(s.PrevClose);
    x.Open = Rupees(s.Open);
    x.High = Rupees(s.High);
    x.Low = Rupees(s.Low);
    x.Value = Rupees(s.Value);
    OnIndex(x);
  }
}

void TFormParserBSE::TimeMessage(TByteReader& r) {
  r.Skip(14);
  const int hour = r.LE16();
  const int minute = r.LE16();
  Need(r);
  // The exception reaches ParseBuffer, which logs it and stops the block.
  if (hour > 23 || minute > 59) throw std::runtime_error(fmt::sprintf("Invalid time %d:%d", hour, minute));
  // The time is today's date plus minutes as a day fraction: 09:15 gives 555/1440, about 0.3854.
  const TDateTime broadcast = SystemClock().Today() + (hour * 60 + minute) / 1440.0;
  LogFlow("Time", fmt::sprintf("%02d:%02d", hour, minute));
  if (!set_system_clock) return;
  std::string error;
  // A null set_clock is reported as "no clock setter" instead of being called.
  if (set_clock && set_clock(broadcast, &error)) {
    Log().AddStamped(fmt::sprintf("System clock set to %02d:%02d", hour, minute));
  } else {
    Log().AddStamped(fmt::sprintf("Set system clock to %02d:%02d failed: %s", hour, minute,
                                  error.empty() ? std::string("no clock setter") : error));
  }
}

// Opens a VAR run, which ParseMessage closes when a different code follows. Each record becomes a
// CSV line with both values divided by 100 (1250 becomes 12.50) and the local time.
void TFormParserBSE::VarMessage(TByteReader& r) {
  if (previous_code_ != kVar) LogFlow("VAR % ", "Started");
  r.Skip(14);
  const size_t count = r.LE16();
  Need(r);
  const size_t n = Records(r, count, sizeof(TVarRecord));
  for (size_t i = 0; i < n; ++i) {
    const TVarRecord v = ReadVar(r);
    var_file_.WriteLine(fmt::sprintf("%d,%5.2f,%5.2f,", v.ScripCode, v.Var1 / 100.0, v.Var2 / 100.0) +
                        FormatDateTime("hh:nn:ss", Now()));
  }
}

void TFormParserBSE::AddFlowLine(const std::string& line) { flow_->Add(line); }

// Silent unless Flow Show is on. AddFlowLine itself is unconditional, so sensex and error lines
// always appear.
void TFormParserBSE::LogFlow(const std::string& text, const std::string& detail) {
  if (!flow_show) return;
  AddFlowLine(FormatDateTime("hh:nn:ss:zzz ", Now()) + text + "," + detail);
}

// Written to the flow view and to the error dump whatever Flow Show is set to. For example:
// "BSE,10:15:02 Msg 1999 size 40 not processed Last 1901".
void TFormParserBSE::LogError(const std::string& name, const std::string& text) {
  const std::string line =
      name + "," + FormatDateTime("hh:nn:ss", Now()) + fmt::sprintf(" %s Last %d", Trim(text), previous_code_);
  AddFlowLine(line);
  error_dump_.WriteLine(line);
}

void TFormParserBSE::LogNews(const std::string& text) {
  news_dump_.WriteLine(FormatDateTime("hh:nn:ss", Now()) + " " + text);
}
