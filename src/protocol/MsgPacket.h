#pragma once
// The message frame shared by clients, upstream links and UDP copies:
//
//   "#" kind N name[N] D:int32 format data[D] "$" SeqNo:int32 0x40
//
// (little-endian; N + D + 14 bytes). TMsgPacket builds frames; TFrameReceiver
// cuts them out of a byte stream, skipping garbage byte by byte, and hands each
// complete message on as a TReceivedMsg.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "protocol/Bytes.h"
#include "protocol/Sockbuf.h"
#include "protocol/UtilsLZO.h"
#include "support/Slot.h"

using SeqNo = int32_t;

constexpr uint8_t kFrameStart = '#';
constexpr uint8_t kBodyEndMarker = '$';
constexpr uint8_t kFrameEndMarker = 0x40;
constexpr int32_t kFrameOverhead = 14;  // frame length with empty name and body
constexpr size_t kMaxNameLength = 255;
// The largest body a client or upstream reader takes; a header announcing
// more is garbage at that byte.
constexpr int32_t kMaxDataLength = 16 * 1024 * 1024;

// Frame kinds: what the name field holds.
constexpr char kKindComplemented = 'Z';  // every name byte inverted; all frames we write
constexpr char kKindPlain = 'S';
constexpr char kKindInteger = 'I';       // a 4-byte integer, shown in decimal
constexpr char kKindNoIdN = 'N';         // name ignored: "NoId"
constexpr char kKindNoIdT = 'T';

// Body formats.
constexpr char kFormatRaw = 'R';
constexpr char kFormatLzo = 'L';
constexpr char kFormatForeign = 'C';  // compressed in a way we do not decode

#pragma pack(push, 1)
struct TFrameHead {
  uint8_t start_marker;
  uint8_t kind;
  uint8_t name_length;
};
struct TFrameBodyHead {  // follows the name field
  int32_t data_length;
  uint8_t body_format;
};
struct TFrameTrailer {  // follows the data
  uint8_t body_end_marker;
  int32_t seq_no;
  uint8_t end_marker;
};
#pragma pack(pop)
static_assert(sizeof(TFrameHead) == 3);
static_assert(sizeof(TFrameBodyHead) == 5);
static_assert(sizeof(TFrameTrailer) == 6);
static_assert(sizeof(TFrameHead) + sizeof(TFrameBodyHead) + sizeof(TFrameTrailer) == kFrameOverhead);

// The frame builder; one per sending component, reused for every frame.
class TMsgPacket {
 public:
  TMsgPacket() { Init(); }
  void Init();

  // Replaces target with exactly one frame of kind "Z". The data are sent in
  // the form body_format names (Pack never compresses); a name longer than
  // 255 bytes is cut at 255. Throws std::length_error for data over 2 GiB.
  void Pack(char body_format, std::string_view name, SeqNo seq_no, Bytes& target,
            std::span<const uint8_t> data);
  Bytes Pack(char body_format, std::string_view name, SeqNo seq_no, std::span<const uint8_t> data);

  uint8_t start_marker = 0;
  uint8_t kind = 0;
  uint8_t name_length = 0;
  uint8_t body_end_marker = 0;
  uint8_t end_marker = 0;
};

inline std::span<const uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A message as a receiver hands it on.
struct TReceivedMsg {
  int32_t source = 0;              // the receiver's slot number
  uint16_t name_length = 0;
  int32_t data_length = 0;         // restored length after decompression; 0 when undecodable
  char body_format = 0;            // 0 on the wire is read as "R"
  int64_t bytes_still_needed = 0;  // data length + 6, awaited after the header
  std::array<uint8_t, 256> raw_name{};
  std::string name;
  Bytes data;
  SeqNo seq_no = 0;
  bool undecodable = false;
  char kind = ' ';
  int32_t number = 0;  // kind "I": the integer of the name field

  void Clear();
};

// Case-insensitive prefix test used by every dispatcher: the empty pattern
// matches everything, a pattern longer than the name never matches.
bool NameMatches(std::string_view name, std::string_view pattern);

// Restores an "L" body in place: data become the decompressed bytes, or are
// emptied with the undecodable mark; the format becomes "R" either way.
// Other formats are left alone (the result then reports code 0).
TDecompressResult RestoreBody(TReceivedMsg& message);

// What the bytes at a place where a frame may start are. Receivers and the
// end-of-message splitter judge headers by this one rule, so both agree on
// where every frame begins and ends.
struct TFrameHeadCheck {
  enum class Result {
    NeedMore,   // too few bytes to decide
    NotAStart,  // the first byte is garbage
    Frame,      // a header: the frame is head_length + data_length + 6 bytes
  };
  Result result = Result::NeedMore;
  size_t head_length = 0;
  int32_t data_length = 0;

  int64_t FrameLength() const {
    return static_cast<int64_t>(head_length) + data_length + static_cast<int64_t>(sizeof(TFrameTrailer));
  }
};
TFrameHeadCheck CheckFrameHead(std::span<const uint8_t> unread, int32_t max_data_length);

// What the receiving loop tells its owner's log.
struct TReceiveNote {
  enum class Kind {
    HeaderAccepted,  // message holds the header just read
    BytesRejected,   // count bytes skipped as garbage
    BadTrailer,      // message dropped: found_body_end / found_end hold the bytes read instead of the markers
    CompleteFailed,  // the message slot threw: error holds the reason
  };
  Kind kind;
  const TReceivedMsg& message;
  int32_t count = 0;
  uint8_t found_body_end = 0;
  uint8_t found_end = 0;
  std::string_view error;
};

// The receiving loop, shared by the packet processor (no length bound) and
// the upstream message handler (its own bound and log).
class TFrameReceiver {
 public:
  static constexpr int32_t kNoLengthBound = INT32_MAX;

  explicit TFrameReceiver(int32_t max_data_length = kNoLengthBound) : max_data_length(max_data_length) {}

  // Parses the buffered bytes until no step can proceed; the rest stays
  // buffered for the next call. A call from inside a callback returns at once
  // (the running pass picks the new bytes up). Callbacks must not destroy the
  // receiver.
  void Run(TBuffer& buffer);
  // Discards n bytes as garbage and counts them.
  void SkipRejected(TBuffer& buffer, int32_t n);
  // Gives up a frame whose bytes could not all be stored: its body is then
  // hunted through like garbage.
  void Abandon() { in_body_ = false; }
  // Ends the pass in progress after its current step (shut-down).
  void Stop() { stop_ = true; }
  // Clears in-body, the counters and the message.
  void Reset();

  bool InBody() const { return in_body_; }
  int64_t RejectedBytes() const { return rejected_bytes_; }
  int64_t Frames() const { return frames_; }
  TReceivedMsg& Message() { return message_; }
  const TReceivedMsg& Message() const { return message_; }

  int32_t source = 0;  // copied into each message
  int32_t max_data_length;
  // A complete frame with both markers right; data are emptied afterwards.
  Slot<void(TReceivedMsg&)> OnMessage;
  Slot<void(const TReceiveNote&)> OnNote;

 private:
  bool HuntHeader(TBuffer& buffer);
  bool ReadBody(TBuffer& buffer);
  void AcceptHeader(std::span<const uint8_t> head, int32_t data_length);
  void Deliver();
  void Note(TReceiveNote::Kind kind, int32_t count = 0, uint8_t found_body_end = 0, uint8_t found_end = 0,
            std::string_view error = {});

  TReceivedMsg message_;
  bool in_body_ = false;
  int64_t rejected_bytes_ = 0;
  int64_t frames_ = 0;
  bool running_ = false;
  bool stop_ = false;
};
