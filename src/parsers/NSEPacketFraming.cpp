/*
 * Frames NSE broadcast datagrams into messages. ProcessBlock appends each datagram to a buffer and
 * runs ParseBuffer. ParseBuffer checks each packet header and calls ParseData, which walks the
 * packet's one to four records. Each record is either plain (ParsePlain) or LZO-compressed
 * (ParseCompressed), and both decode the message header and pass the data to the subclass's
 * ParseMessage. The per-feed TNSEFramingRules set the pass counts, size thresholds, market-type
 * checks and the fate of leftover bytes. Counters, the log view, the raw and news dumps and the
 * profiling helpers hang off the same component.
 */
#include "parsers/NSEPacketFraming.h"

#include <lzo/lzo1z.h>
#include <lzo/lzoconf.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>

#include <fmt/printf.h>

#include "support/CounterLabels.h"

#include "parsers/NSECMStructures.h"
#include "parsers/NSEDispatch.h"
#include "store/CommonTablesCB.h"
#include "support/ByteReader.h"
#include "support/Clock.h"
#include "support/UtilsRegistry.h"

const TDateTime TNSEPacketParser::kBaseDate = EncodeDateTime(1980, 1, 1);

// lead is the number of bytes before log_time in the given header size. A header two bytes longer
// than the short struct therefore skips two more bytes at the front, and its fields line up with
// its end.
bool DecodeMessageHeader(std::span<const uint8_t> bytes, size_t header_size, TNSEMessageHeader& header) {
  // If the size is below the short struct or the input is shorter than the header, false is
  // returned and header is left as it was.
  if (header_size < sizeof(TNSEShortMessageHeaderWire) || bytes.size() < header_size) return false;
  // The 38-byte form lacks two of the reserved bytes; the fields keep their order.
  const size_t lead =
      header_size - (sizeof(TNSEShortMessageHeaderWire) - offsetof(TNSEShortMessageHeaderWire, log_time));
  // The reader is bounded to the header, so an overrunning layout makes Ok false instead of
  // reading message data.
  TByteReader r(bytes.first(header_size));
  r.Skip(lead);
  header.log_time = r.BE32s();
  r.Skip(2);
  header.transaction_code = static_cast<int16_t>(r.BE16());
  header.error_code = static_cast<int16_t>(r.BE16());
  r.Skip(24);
  header.message_length = static_cast<int16_t>(r.BE16());
  return r.Ok();
}

int32_t zUnCompsafe(std::span<const uint8_t> in, std::span<uint8_t> out, int32_t& error) {
  // lzo_init runs once, on the first call. If it failed, every call reports LZO_E_ERROR and
  // returns 0.
  static const bool ready = lzo_init() == LZO_E_OK;
  if (!ready) {
    error = LZO_E_ERROR;
    return 0;
  }
  // produced starts as the output capacity, which bounds the safe decompressor, and comes back as
  // the count of bytes written. Any LZO error returns 0 with the code left in error.
  lzo_uint produced = out.size();
  error = lzo1z_decompress_safe(in.data(), in.size(), out.data(), &produced, nullptr);
  if (error != LZO_E_OK) return 0;
  return static_cast<int32_t>(produced);
}

// ---------------------------------------------------------------- parser

TNSEPacketParser::TNSEPacketParser(std::string name, std::string title, TNSEFramingRules rules)
    : Component(std::move(name), std::move(title)), rules_(rules) {
  // The news dump is dated per day, has no headers, does not roll over and saves from the start.
  // The raw dump is dated to the minute, rolls over and stays off until SetUpDumps or SetSaveRaw
  // turn it on.
  news_dump_.date_pattern = "yymmdd.";
  news_dump_.write_headers = false;
  news_dump_.roll_over = false;
  news_dump_.save = true;
  raw_dump_.date_pattern = "yyyymmdd.hhnn";
  raw_dump_.file_name = ".dat";
  raw_dump_.write_headers = true;
  raw_dump_.roll_over = true;
  raw_dump_.save = false;
}

// Unknown codes get an empty string; DeclareSurface tests its first character to decide whether to
// label a counter.
const char* NseMessageName(int code) {
  switch (code) {
    case 6501: return "journal/market status";
    case 6511: return "market open";
    case 6521: return "market close";
    case 6522: return "post-close";
    case 6531: return "pre-open";
    case 6541: return "circuit check";
    case 6571: return "pre-open ended";
    case 6581: return "auction status";
    case 6582: return "auction message";
    case 7130: return "open interest";
    case 7200: return "MBO/MBP update";
    case 7201: return "market watch";
    case 7202: return "ticker";
    case 7203: return "industry indices";
    case 7207: return "indices";
    case 7208: return "market by price";
    case 7210: return "security status (pre-open)";
    case 7211: return "spread market by price";
    case 7305: return "security master change";
    case 7320: return "security status change";
    default: return "";
  }
}

// Registers the console surface and one counter per listed code. If codes holds a duplicate, it
// gets two counters, but CountMessage and MessagesWithCode only ever touch the first.
void TNSEPacketParser::DeclareSurface(const std::vector<int>& codes) {
  AddSwitch("Parse Market  By Price ?", parse_mbp);
  AddSwitch("Parse Round Robin  ?", parse_round_robin);
  AddSwitch("Parse Ticker ?", parse_ticker);
  AddSwitch("Show", show);
  // The clear switch is offered only when the feed's rules ask for it.
  if (rules_.clear_switch) AddSwitch("Clear Remaining Packet ?", clear_remaining);
  AddCounter("PacketNo", blocks_, Metric::Total("blocks_total"));
  AddCounter("BytesRecd", bytes_received_, Metric::Total("received_bytes_total"));
  AddCounter("Rejected", rejected_, Metric::Total("rejected_bytes_total"));
  AddCounter("MsgCount", messages_, Metric::Total("decoded_messages_total"));
  AddCounter("PCount", passes_, Metric::Total("passes_total"));
  AddCounter("MsgName", last_code_, Metric::Level("last_message_code"));
  AddCounter("DataSize", last_size_, Metric::Level("last_message_bytes"));
  AddCounter("UnknownCodes", unknown_codes_, CounterKind::Total);
  AddCounter("DecompressFailures", decompress_failures_, CounterKind::Total);
  AddCounter("ShortMessages", short_messages_, CounterKind::Total);
  AddCounter("ShortBlocks", short_blocks_, CounterKind::Total);
  AddField("DataTime", [this] { return last_time_ > 0 ? FormatDateTime("hh:nn:ss", last_time_) : std::string(); });
  code_counts_.reserve(codes.size());
  for (int code : codes) code_counts_.emplace_back(code, 0);
  // The vector is never resized again, so the counters may point into it.
  for (auto& entry : code_counts_) {
    const std::string counter = fmt::sprintf("Msg %d", entry.first);
    AddCounter(counter, entry.second, Metric::Total("messages_total").Labelled("code", std::to_string(entry.first)));
    // For example, 7208 is labelled "7208 market by price".
    if (*NseMessageName(entry.first))
      SetCounterLabel(Name(), counter, fmt::sprintf("%d %s", entry.first, NseMessageName(entry.first)));
  }
  AddCommand("Clear", [this] { Log().Clear(); });
  news_dump_.AttachTo(*this, "News ");
}

void TNSEPacketParser::SetUpDumps(const std::string& setting, const std::string& raw_prefix,
                                  const std::string& news_file) {
  // The raw folder is dated by the day of this call, not of each write.
  raw_dump_.directory = "\\zelvane\\rawdata\\" + FormatDateTime("yyyymmdd", Now()) + "\\" + raw_prefix;
  news_dump_.file_name = news_file;
  save_raw_setting_ = setting;
  // If the setting cannot be read, the error is logged and save_raw_ keeps its current value.
  try {
    save_raw_ = ReadSettingInteger(setting, 0) != 0;
  } catch (const std::exception& e) {
    LogLine(setting, e.what());
  }
  raw_dump_.save = save_raw_;
  // The switch writes through SetSaveRaw, so the stored setting and the open file follow it.
  AddSwitch("Save Raw ?", [this] { return save_raw_; }, [this](bool on) { SetSaveRaw(on); });
  AddField("Raw file", [this] { return raw_dump_.FileNameField(); });
}

// Turning saving off closes the current raw file. The choice is written back only when SetUpDumps
// named a setting.
void TNSEPacketParser::SetSaveRaw(bool on) {
  save_raw_ = on;
  raw_dump_.save = on;
  if (!on) raw_dump_.Close();
  if (!save_raw_setting_.empty()) WriteSettingInteger(save_raw_setting_, on ? 1 : 0);
}

// A linear search; 0 for any code that was not declared.
uint64_t TNSEPacketParser::MessagesWithCode(int code) const {
  for (const auto& [c, n] : code_counts_)
    if (c == code) return n;
  return 0;
}

void TNSEPacketParser::ProcessBlock(const std::string& /*source*/, int32_t /*source_no*/, TDateTime time,
                                    std::span<const uint8_t> block) {
  const uint8_t* data = block.data();
  // The buffer counts in int32, so a larger block is cut to INT32_MAX.
  const int32_t length = block.size() > INT32_MAX ? INT32_MAX : static_cast<int32_t>(block.size());
  last_time_ = time;
  last_size_ = length;
  ++blocks_;
  // A datagram too short to start a packet, with nothing buffered before it,
  // would wait in the buffer and spoil the next datagram's header: it goes alone.
  if (rules_.parse_while_bytes && length > 0 && length < rules_.parse_from && buffer_.UnreadCount() == 0) {
    // For example, with parse_from at 8, a 5-byte datagram arriving to an empty buffer is counted
    // as received and rejected and never buffered.
    bytes_received_ += static_cast<uint32_t>(length);
    rejected_ += static_cast<uint32_t>(length);
    ++short_blocks_;
    LogLine("ShortBlock", fmt::sprintf("%d bytes dropped", length));
  } else if (length > 0 && data) {
    bytes_received_ += static_cast<uint32_t>(length);
    buffer_.Append(data, length);
  }
  if (!rules_.parse_while_bytes) {
    // One run whatever the block holds: it ends with the buffer empty.
    if (buffer_.UnreadCount() >= rules_.parse_from) ParseBuffer(time);
  } else {
    // This runs again while a packet's worth of bytes remains, so one datagram holding several
    // packets is drained in this call.
    while (buffer_.UnreadCount() >= rules_.parse_from) {
      const int32_t before = buffer_.UnreadCount();
      ParseBuffer(time);
      // Every run consumes or drops something; the check only guards that.
      if (buffer_.UnreadCount() >= before) break;
    }
  }
  BlockDone();
  // The raw dump gets the datagram as received, after parsing, including a short block that was
  // dropped.
  if (save_raw_ && length > 0 && data) raw_dump_.Write(data, static_cast<size_t>(length));
}

void TNSEPacketParser::ParseBuffer(TDateTime receive_time) {
  // The number of packets one run may take depends on whether leftovers are cleared.
  // header_checked_ marks that the current packet's header passed, so it is not checked again
  // within the pass.
  const int passes = clear_remaining ? rules_.passes_when_clearing : rules_.passes_when_keeping;
  header_checked_ = false;
  for (int pass = 0; pass < passes; ++pass) {
    ++passes_;
    if (!header_checked_) {
      if (buffer_.UnreadCount() < rules_.check_bytes) break;
      // A failed check has already counted and cleared the whole buffer, so the run ends with
      // nothing left.
      if (!CheckHeader()) break;
      header_checked_ = true;
    }
    if (buffer_.UnreadCount() < rules_.packet_bytes) break;
    // Any negative result stops the run. Whatever that packet left unread is handled by
    // DropLeftovers.
    if (ParseData(receive_time) < 0) break;
    header_checked_ = false;
    if (buffer_.UnreadCount() == 0) break;
  }
  header_checked_ = false;
  // Every run ends here, so bytes the passes did not consume are logged, counted and dropped or
  // trimmed by the rules.
  DropLeftovers();
}

void TNSEPacketParser::DropLeftovers() {
  const int32_t left = buffer_.UnreadCount();
  if (left == 0) return;
  // With clearing off, leftovers are always logged and counted. With clearing on, the rules decide
  // whether they are.
  if (!clear_remaining || rules_.removed_logged_always) LogLine("Removed", std::to_string(left));
  if (!clear_remaining || rules_.removed_counted_always) rejected_ += static_cast<uint32_t>(left);
  // With keep_whole_units and more than 512 bytes left, only the odd remainder goes. For example,
  // 1300 left skips 1300 % 512 = 276 bytes and keeps 1024 for the next run.
  if (!rules_.keep_whole_units || left <= kNSEMaxCompressedLength) {
    buffer_.Clear();
    return;
  }
  // A whole number of 512-byte units stays for the next run.
  buffer_.Skip(left % kNSEMaxCompressedLength);
}

bool TNSEPacketParser::CheckHeader() {
  // The packet header holds a network id byte, one skipped byte, the record count and the first
  // record's compressed length, both big-endian.
  TByteReader r(buffer_.PeekPointer());
  const uint8_t network = r.U8();
  r.Skip(1);
  const int records = r.BE16();
  const int first_length = r.BE16();
  // A negative required_network_id accepts any network.
  const bool network_ok = rules_.required_network_id < 0 || network == rules_.required_network_id;
  if (r.Ok() && network_ok && records >= 1 && records <= 4 && first_length <= kNSEMaxCompressedLength) return true;
  LogLine("CheckHeader", fmt::sprintf("Records %d Length %d", records, first_length));
  // A bad header rejects the whole buffer, so framing starts again with the next datagram.
  rejected_ += static_cast<uint32_t>(buffer_.UnreadCount());
  buffer_.Clear();
  return false;
}

int TNSEPacketParser::ParseData(TDateTime receive_time) {
  try {
    // step_ and step_code_ track where parsing is, so an exception can be logged with its step and
    // code.
    step_ = "Top";
    step_code_ = -1;
    TByteReader head(buffer_.PeekPointer());
    head.Skip(2);
    const int records = head.BE16();
    const int32_t first_length = head.BE16();
    if (!head.Ok()) return -3;
    for (int k = 1; k <= records; ++k) {
      int32_t length = first_length;
      // The first record's bytes follow the packet header. Earlier records have already been
      // consumed, so each later one starts at the buffer front with its own 2-byte length.
      int32_t skip = static_cast<int32_t>(sizeof(TNSEPacketHeaderWire));
      if (k > 1) {
        TByteReader next(buffer_.PeekPointer());
        length = next.BE16();
        skip = 2;
        if (!next.Ok()) {
          LogLine(fmt::sprintf("Record%d", k),
                  fmt::sprintf("error complen %d DataSize %d", 0, buffer_.UnreadCount()));
          return -3;
        }
      }
      if (length > kNSEMaxCompressedLength) {
        LogLine(fmt::sprintf("Record%d", k), fmt::sprintf("Bad complen %d ", length));
        return -1;
      }
      // A length of 0 marks an uncompressed record; any other length is the compressed size.
      const int result = length == 0 ? ParsePlain(k, skip, receive_time)
                                     : ParseCompressed(k, length, skip, receive_time);
      if (result < 0) return result;
    }
    // The results are 0 for all records done, -1 for a bad length, -2 for a bad message length, -3
    // for short data, -4 for failed decompression and -5 for an exception.
    return 0;
  } catch (const std::exception& e) {
    const std::string step = step_code_ >= 0 ? fmt::sprintf("%s %d", step_, step_code_) : std::string(step_);
    LogLine("ParseData " + step, e.what());
    return -5;
  }
}

int TNSEPacketParser::ParsePlain(int k, int32_t skip, TDateTime receive_time) {
  step_ = "normalData";
  step_code_ = -1;
  const int32_t hs = static_cast<int32_t>(rules_.message_header_size);
  // A record is skip bytes, 8 bytes whose first is the market type, the message header, then the
  // data. For example, a later record with a 40-byte header has a lead of 2 + 8 + 40 = 50.
  const int32_t lead = skip + 8 + hs;
  if (buffer_.UnreadCount() < lead) {
    LogLine(fmt::sprintf("Record%d", k), fmt::sprintf("short data %d DataSize %d", lead, buffer_.UnreadCount()));
    return -3;
  }
  const std::span<const uint8_t> front = buffer_.PeekPointer();
  const int market_type = front[static_cast<size_t>(skip)];
  TNSEMessageHeader header;
  DecodeMessageHeader(front.subspan(static_cast<size_t>(skip) + 8), rules_.message_header_size, header);
  // message_length includes the header. On a length below it, the prefix and header are skipped
  // and -2 ends the run.
  if (header.message_length < hs) {
    buffer_.Skip(lead);
    LogLine(fmt::sprintf("Record%d", k), fmt::sprintf("wrong MessageHeader.Length %d", header.message_length));
    return -2;
  }
  // The message data must be there in full; a short packet is not read past
  // its end, and stays whole for the leftover rule.
  const int32_t data_length = header.message_length - hs;
  if (buffer_.UnreadCount() - lead < data_length) {
    LogLine(fmt::sprintf("Record%d", k),
            fmt::sprintf("short data %d DataSize %d", data_length, buffer_.UnreadCount() - lead));
    return -3;
  }
  buffer_.Skip(lead);
  // packet_ is reused, so the span handed to ParseMessage is valid only until the next plain
  // record.
  packet_.resize(static_cast<size_t>(data_length));
  buffer_.Read(packet_.data(), data_length);
  // A record of another market type is consumed but not parsed. Returning 0 lets the packet's
  // later records go on.
  if (rules_.plain_market_type >= 0 && market_type != rules_.plain_market_type) {
    if (rules_.log_plain_market_type)
      LogLine(fmt::sprintf("Record%d", k), fmt::sprintf("wrong markettype %d", market_type));
    return 0;
  }
  step_ = "ParseMessage";
  step_code_ = header.transaction_code;
  ParseMessage(header, packet_, receive_time);
  return 0;
}

int TNSEPacketParser::ParseCompressed(int k, int32_t length, int32_t skip, TDateTime receive_time) {
  step_ = "CompData";
  step_code_ = -1;
  // The record's length prefix and compressed bytes must both be buffered.
  if (buffer_.UnreadCount() < length + skip) {
    LogLine(fmt::sprintf("Record%d", k), fmt::sprintf("error complen %d DataSize %d", length, buffer_.UnreadCount()));
    return -3;
  }
  const std::span<const uint8_t> compressed =
      buffer_.PeekPointer().subspan(static_cast<size_t>(skip), static_cast<size_t>(length));
  step_ = "zUnCompsafe";
  // The output area is sized from the compressed length and zeroed before each expansion.
  decompressed_.assign(NSEDecompressArea(static_cast<size_t>(length)), 0);
  int32_t error = 0;
  const int32_t produced = zUnCompsafe(compressed, decompressed_, error);
  // The record is consumed right after expansion, whatever the outcome, so a failed record is
  // never tried again.
  buffer_.Skip(skip + length);
  const size_t hs = rules_.message_header_size;
  if (error != 0) {
    ++decompress_failures_;
    LogLine(fmt::sprintf("Record%d", k), fmt::sprintf("Error : %d Inbuffer length is :%d", error, length));
    return -4;
  }
  if (static_cast<size_t>(produced) < 8 + hs) {
    // Too short to hold the message header: as broken as a failed expansion.
    ++decompress_failures_;
    LogLine(fmt::sprintf("Record%d", k), fmt::sprintf("Error : short output %d Inbuffer length is :%d", produced, length));
    return -4;
  }
  step_ = "MoveData";
  // The expansion repeats the plain layout: market type at byte 0, then the message header at byte
  // 8.
  const std::span<const uint8_t> image(decompressed_.data(), static_cast<size_t>(produced));
  const int market_type = image[0];
  TNSEMessageHeader header;
  DecodeMessageHeader(image.subspan(8), hs, header);
  // Unlike the plain path, a mismatch here is always logged.
  if (rules_.compressed_market_type >= 0 && market_type != rules_.compressed_market_type) {
    LogLine("compData", fmt::sprintf("wrong markettype %d", market_type));
    return 0;
  }
  step_ = "ParseMessage";
  step_code_ = header.transaction_code;
  // The data handed on runs to the end of the expansion; message_length is not consulted here.
  ParseMessage(header, image.subspan(8 + hs), receive_time);
  return 0;
}

void TNSEPacketParser::CountMessage(int16_t code, bool note_last_code) {
  // messages_ counts every call. A per-code counter moves only for declared codes, and only the
  // first matching entry moves.
  if (note_last_code) last_code_ = code;
  ++messages_;
  for (auto& [c, n] : code_counts_)
    if (c == code) {
      ++n;
      return;
    }
}

void TNSEPacketParser::NoteLogTime(const TNSEMessageHeader& header) {
  // latest_log_time_ keeps the largest log time seen. A negative value is logged but still
  // compared.
  if (header.log_time > latest_log_time_) latest_log_time_ = header.log_time;
  if (header.log_time < 0) LogLine("Parse", fmt::sprintf("%d Bad LogTime", header.transaction_code));
}

void TNSEPacketParser::CountUnknown(const TNSEMessageHeader& header, size_t data_length) {
  ++unknown_codes_;
  LogLine("TransCode", fmt::sprintf("%d MS %d DS %d", header.transaction_code, header.message_length,
                                    static_cast<int>(data_length)));
}

void TNSEPacketParser::Dispatch(const TNSEDispatch& routes, const TNSEMessageHeader& header,
                                std::span<const uint8_t> data, TDateTime receive_time) {
  try {
    // A code with no route is counted as unknown. An exception from a handler is logged under its
    // code and goes no further, so the rest of the packet is still parsed.
    if (!routes.Run({header.transaction_code, data, receive_time})) CountUnknown(header, data.size());
  } catch (const std::exception& e) {
    LogLine(std::to_string(header.transaction_code), std::string("Exception ") + e.what());
  }
}

int TNSEPacketParser::RecordsPresent(int16_t code, std::span<const uint8_t> data, size_t record_size,
                                     int max_count) {
  // Messages here start with a 2-byte count followed by fixed-size records. Without room for the
  // count, the message is counted short and -1 returned.
  const TNSERecordCount c = CountRecords(data, record_size);
  if (!c.has_count) {
    ShortMessage(code, 2, data.size());
    return -1;
  }
  // Too many announced records is refused without being counted as a short message.
  if (c.announced > max_count) return -1;
  // The need is the count plus every announced record, e.g. 2 + 8 x 3 = 26 bytes. The records that
  // are present are still returned for parsing.
  if (c.present < c.announced) ShortMessage(code, 2 + record_size * static_cast<size_t>(c.announced), data.size());
  return c.present;
}

void TNSEPacketParser::ShortMessage(int16_t code, size_t need, size_t have, bool log) {
  ++short_messages_;
  if (!log) return;
  LogLine(std::to_string(code), fmt::sprintf("short message: %d bytes of %d", static_cast<int>(have),
                                             static_cast<int>(need)));
}

void TNSEPacketParser::LogLine(const std::string& name, const std::string& text) {
  TFrameMemo& log = Log();
  // The whole view is cleared once it holds more than kLogViewLines lines; the oldest lines are
  // not dropped one at a time.
  if (log.Lines().size() > kLogViewLines) log.Clear();
  std::string line = FormatDateTime("hh:nn:ss", Now()) + fmt::sprintf(" %s %s", name, TrimText(text));
  if (rules_.log_last_code) line += fmt::sprintf(" Last %d", last_code_);
  log.Add(line);
}

void TNSEPacketParser::LogNews(const std::string& name, const std::string& text) {
  // Time, name and trimmed text are each written as a quoted field.
  news_dump_.WriteLine("\"" + FormatDateTime("hh:nn:ss", Now()) + "\",\"" + name + "\",\"" + TrimText(text) + "\"");
}

// ---------------------------------------------------------------- helpers

namespace {

TProfileTable* Profiles() {
  TFormCommonTables* tables = CommonTables();
  // Returns null unless the common tables exist, profiles are open and profiling is enabled. Start
  // and stop are then no-ops.
  if (!tables || !tables->ProfilesOpened()) return nullptr;
  TProfileTable* p = tables->Profiles();
  return p && p->ProfilingEnabled() ? p : nullptr;
}

}  // namespace

void ProfileReset(const std::string& block) {
  TFormCommonTables* tables = CommonTables();
  // Resets even when profiling is disabled, unlike start and stop.
  if (tables && tables->ProfilesOpened() && tables->Profiles()) tables->Profiles()->ResetBlock(block);
}

void ProfileStart(const std::string& block) {
  if (TProfileTable* p = Profiles()) p->StartBlock(block);
}

void ProfileStop(const std::string& block) {
  if (TProfileTable* p = Profiles()) p->StopBlock(block);
}

std::string WireText(std::span<const uint8_t> field) {
  // The text stops at the first zero byte, or takes the whole field if there is none.
  const auto end = std::find(field.begin(), field.end(), uint8_t{0});
  return std::string(field.begin(), end);
}

// Bytes at or below a space are stripped from both ends; all-blank text gives an empty string.
std::string TrimText(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
  return text.substr(b, e - b);
}

std::string UpperTrim(const std::string& text) {
  std::string s = TrimText(text);
  // The cast to unsigned char keeps bytes above 127 valid for toupper.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
