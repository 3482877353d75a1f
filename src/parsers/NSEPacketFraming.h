#pragma once
// The packet framing every NSE-family broadcast shares (cash, F&O, currency,
// and NCDEX with its own values): packets of up to four sub-packets, each
// plain or LZO1Z-compressed, each holding one message behind a big-endian
// message header. One parser class per feed derives from TNSEPacketParser,
// states its framing rules and decodes the messages.
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "protocol/Bytes.h"
#include "protocol/Sockbuf.h"
#include "support/Component.h"
#include "support/DateTime.h"
#include "support/FrameDumpFile.h"

#pragma pack(push, 1)
// The first six bytes of a packet.
struct TNSEPacketHeaderWire {
  uint16_t network_id;    // NSE: ignored; NCDEX: byte 0 must be 1
  uint16_t records;       // sub-packets in the packet, 1..4
  uint16_t first_length;  // compressed length of sub-packet 1; 0 = plain
};
// The 40-byte message header of the NSE cash, F&O feeds.
struct TNSEMessageHeaderWire {
  uint8_t reserved[4];
  int32_t log_time;  // seconds since 1980-01-01, exchange time
  char alpha[2];
  int16_t transaction_code;
  int16_t error_code;
  uint8_t fillers[24];  // sequence number, time stamps
  int16_t message_length;  // header plus data
};
// The 38-byte header of the currency and NCDEX feeds: the same fields two
// bytes earlier.
struct TNSEShortMessageHeaderWire {
  uint8_t reserved[2];
  int32_t log_time;
  char alpha[2];
  int16_t transaction_code;
  int16_t error_code;
  uint8_t fillers[24];
  int16_t message_length;
};
#pragma pack(pop)
static_assert(sizeof(TNSEPacketHeaderWire) == 6);
static_assert(sizeof(TNSEMessageHeaderWire) == 40);
static_assert(sizeof(TNSEShortMessageHeaderWire) == 38);

// A message header in host order.
struct TNSEMessageHeader {
  int32_t log_time = 0;
  int16_t transaction_code = 0;
  int16_t error_code = 0;
  int16_t message_length = 0;
};

// Reads a 40- or 38-byte header; false when fewer bytes are given.
bool DecodeMessageHeader(std::span<const uint8_t> bytes, size_t header_size, TNSEMessageHeader& header);

// A broadcast transaction code's short name for the operator ("" when unknown);
// the NSE segments and NCDEX share the codes.
const char* NseMessageName(int code);

// A sub-packet's compressed bytes are at most this long.
constexpr int32_t kNSEMaxCompressedLength = 512;
// What a compressed sub-packet may expand into: max(4096, 10 x length).
constexpr size_t NSEDecompressArea(size_t compressed_length) {
  return compressed_length * 10 > 4096 ? compressed_length * 10 : 4096;
}
// The exchanges' LZO1Z decompression, bounded by the size of out (which the
// caller zero-fills). Returns the bytes produced; error 0 on success.
int32_t zUnCompsafe(std::span<const uint8_t> in, std::span<uint8_t> out, int32_t& error);

// What differs between the feeds that share the framing.
struct TNSEFramingRules {
  size_t message_header_size = 40;
  int32_t check_bytes = 48;    // buffered bytes needed before the header check
  int32_t packet_bytes = 48;   // ... and before a packet is parsed
  int32_t required_network_id = -1;  // byte 0 of the packet; -1: not checked
  int plain_market_type = -1;        // -1: not checked
  bool log_plain_market_type = true; // a wrong plain type logged, else skipped silently
  int compressed_market_type = -1;   // -1: not checked
  int passes_when_clearing = 1;      // "Clear Remaining Packet ?" on
  int passes_when_keeping = 2;       // ... off
  bool keep_whole_units = true;      // leftovers: keep whole 512-byte units, else drop all
  bool removed_logged_always = false;   // "Removed" logged even with clearing on
  bool removed_counted_always = false;  // ... and counted as rejected
  bool parse_while_bytes = true;     // ProcessBlock parses again while parse_from bytes remain
  int32_t parse_from = 8;            // bytes buffered before a block runs the packet loop
  bool clear_switch = true;          // "Clear Remaining Packet ?" offered to the operator
  bool log_last_code = false;        // log lines end with " Last <code>" of the message before
};

class TNSEDispatch;

class TNSEPacketParser : public Component {
 public:
  static constexpr int32_t kBufferCapacity = 5120;
  static constexpr size_t kLogViewLines = 20;
  // The base date of the exchange's times, 1980-01-01.
  static const TDateTime kBaseDate;

  TNSEPacketParser(std::string name, std::string title, TNSEFramingRules rules);

  // A connection's data callback: (source name, source number, receive time,
  // the block). The block belongs to the caller.
  void ProcessBlock(const std::string& source, int32_t source_no, TDateTime time, std::span<const uint8_t> block);
  void ParseBuffer(TDateTime receive_time);
  bool CheckHeader();
  int ParseData(TDateTime receive_time);

  // "hh:nn:ss name text" into the log view, emptied first above 20 lines.
  virtual void LogLine(const std::string& name, const std::string& text);
  // One quoted line into the news file.
  void LogNews(const std::string& name, const std::string& text);

  // Switches.
  bool parse_mbp = true;          // "Parse Market  By Price ?"
  bool parse_round_robin = false; // "Parse Round Robin  ?"
  bool parse_ticker = true;       // "Parse Ticker ?"
  bool show = false;              // "Show"
  bool clear_remaining = true;    // "Clear Remaining Packet ?"
  bool five_levels = false;       // set by the core

  // Counters.
  uint32_t Blocks() const { return blocks_; }
  uint32_t BytesReceived() const { return bytes_received_; }
  uint32_t Rejected() const { return rejected_; }
  uint32_t Messages() const { return messages_; }
  uint32_t Passes() const { return passes_; }
  int32_t LastCode() const { return last_code_; }
  uint64_t UnknownCodes() const { return unknown_codes_; }
  uint64_t DecompressFailures() const { return decompress_failures_; }
  uint64_t ShortMessages() const { return short_messages_; }
  uint64_t ShortBlocks() const { return short_blocks_; }
  uint64_t MessagesWithCode(int code) const;
  int32_t Buffered() const { return buffer_.UnreadCount(); }
  int32_t LatestLogTime() const { return latest_log_time_; }
  TFrameDumpFile& RawDump() { return raw_dump_; }
  // "Save Raw ?", kept in the feed's integer setting.
  bool SaveRaw() const { return save_raw_; }
  void SetSaveRaw(bool on);
  TFrameDumpFile& NewsDump() { return news_dump_; }

 protected:
  // The feed's messages: the header, the message data (its bytes only), the
  // receive time of the block.
  virtual void ParseMessage(const TNSEMessageHeader& header, std::span<const uint8_t> data,
                            TDateTime receive_time) = 0;
  // After every block, before the raw dump is written.
  virtual void BlockDone() {}

  // Called by ParseMessage: the message counters and the latest LogTime.
  // The code becomes the last transaction code at once, or later through
  // NoteLastCode when the feed logs the code of the message before.
  void CountMessage(int16_t code, bool note_last_code = true);
  void NoteLastCode(int16_t code) { last_code_ = code; }
  void NoteLogTime(const TNSEMessageHeader& header);
  void CountUnknown(const TNSEMessageHeader& header, size_t data_length);
  // The message through the feed's routes: a code none takes is counted
  // unknown, an exception becomes a log line under the code.
  void Dispatch(const TNSEDispatch& routes, const TNSEMessageHeader& header, std::span<const uint8_t> data,
                TDateTime receive_time);
  // A message shorter than its layout: counted, and logged under the code
  // unless the feed drops such messages silently.
  void ShortMessage(int16_t code, size_t need, size_t have, bool log = true);
  TDateTime MessageTime() const { return kBaseDate + latest_log_time_ / 86400.0; }
  // The whole records an array message holds after its 16-bit count (a short
  // one is logged and counted); -1 when the count is missing or above max_count.
  int RecordsPresent(int16_t code, std::span<const uint8_t> data, size_t record_size, int max_count = 65535);

  // Declares the counters "Msg <code>" of the codes the feed knows, and the
  // feed's dump files and switches on the surface.
  void DeclareSurface(const std::vector<int>& codes);
  // The feed's dumps: raw blocks under "\zelvane\rawdata\<start day>\" with
  // file names beginning raw_prefix, the news file, and "Save Raw ?" read
  // from (and stored in) the setting.
  void SetUpDumps(const std::string& setting, const std::string& raw_prefix, const std::string& news_file);

  TNSEFramingRules rules_;
  TFrameDumpFile raw_dump_;
  TFrameDumpFile news_dump_;
  bool save_raw_ = false;  // "Save Raw ?"
  std::string save_raw_setting_;

 private:
  int ParsePlain(int k, int32_t skip, TDateTime receive_time);
  int ParseCompressed(int k, int32_t length, int32_t skip, TDateTime receive_time);
  void DropLeftovers();

  TBuffer buffer_{kBufferCapacity};
  Bytes packet_;        // one plain message's bytes
  Bytes decompressed_;  // one compressed sub-packet's output area
  bool header_checked_ = false;
  int32_t latest_log_time_ = 0;
  uint32_t blocks_ = 0;
  uint32_t bytes_received_ = 0;
  uint32_t rejected_ = 0;
  uint32_t messages_ = 0;
  uint32_t passes_ = 0;
  int32_t last_code_ = 0;
  int32_t last_size_ = 0;
  TDateTime last_time_ = 0;
  uint64_t unknown_codes_ = 0;
  uint64_t decompress_failures_ = 0;
  uint64_t short_messages_ = 0;
  uint64_t short_blocks_ = 0;
  std::vector<std::pair<int, uint64_t>> code_counts_;
  // Where ParseData is, for its exception line; the code of the message
  // being parsed, -1 before one is.
  const char* step_ = "Top";
  int step_code_ = -1;
};

// Block profiling through the common tables' Profiles table, when open.
void ProfileReset(const std::string& block);
void ProfileStart(const std::string& block);
void ProfileStop(const std::string& block);
// Brackets one scope with ProfileStart/ProfileStop.
class ProfileScope {
 public:
  explicit ProfileScope(const char* block) : block_(block) { ProfileStart(block_); }
  ~ProfileScope() { ProfileStop(block_); }
  ProfileScope(const ProfileScope&) = delete;
  ProfileScope& operator=(const ProfileScope&) = delete;

 private:
  const char* block_;
};

// Character fields: the text up to the first NUL (or the field's end).
std::string WireText(std::span<const uint8_t> field);
std::string TrimText(const std::string& text);
std::string UpperTrim(const std::string& text);
