#include "protocol/MsgPacket.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "support/ByteReader.h"

namespace {

// Data capacity kept between messages; a larger body's storage is given back.
constexpr size_t kKeepDataCapacity = 1 << 20;

// Skipped garbage moves no bytes until this much has been consumed.
constexpr int32_t kCompactRejectedAbove = 1024;

bool IsAcceptedKind(uint8_t kind) {
  return kind == kKindComplemented || kind == kKindPlain || kind == kKindInteger || kind == kKindNoIdN ||
         kind == kKindNoIdT;
}

void PutLE32(Bytes& out, int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

char ToLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Moves unread bytes down only when at least as many have been consumed
// before them, so every byte is moved a bounded number of times.
void CompactIfWorthIt(TBuffer& buffer, int32_t consumed_above) {
  const int32_t consumed = buffer.ReadPosition();
  if (consumed > consumed_above && consumed >= buffer.UnreadCount()) buffer.Compact();
}

}  // namespace

void TMsgPacket::Init() {
  start_marker = kFrameStart;
  kind = kKindInteger;
  name_length = 4;
  body_end_marker = kBodyEndMarker;
  end_marker = kFrameEndMarker;
}

void TMsgPacket::Pack(char body_format, std::string_view name, SeqNo seq_no, Bytes& target,
                      std::span<const uint8_t> data) {
  if (data.size() > static_cast<size_t>(INT32_MAX - kFrameOverhead - kMaxNameLength))
    throw std::length_error("frame body too long: " + std::to_string(data.size()) + " bytes");
  kind = kKindComplemented;
  name = name.substr(0, kMaxNameLength);
  name_length = static_cast<uint8_t>(name.size());

  target.clear();
  target.reserve(name.size() + data.size() + kFrameOverhead);
  target.push_back(start_marker);
  target.push_back(kind);
  target.push_back(name_length);
  for (char c : name) target.push_back(static_cast<uint8_t>(~static_cast<uint8_t>(c)));
  PutLE32(target, static_cast<int32_t>(data.size()));
  target.push_back(static_cast<uint8_t>(body_format));
  target.insert(target.end(), data.begin(), data.end());
  target.push_back(body_end_marker);
  PutLE32(target, seq_no);
  target.push_back(end_marker);
}

Bytes TMsgPacket::Pack(char body_format, std::string_view name, SeqNo seq_no, std::span<const uint8_t> data) {
  Bytes frame;
  Pack(body_format, name, seq_no, frame, data);
  return frame;
}

void TReceivedMsg::Clear() {
  source = 0;
  name_length = 0;
  data_length = 0;
  body_format = 0;
  bytes_still_needed = 0;
  raw_name.fill(0);
  name.clear();
  data.clear();
  seq_no = 0;
  undecodable = false;
  kind = ' ';
  number = 0;
}

bool NameMatches(std::string_view name, std::string_view pattern) {
  if (pattern.size() > name.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i)
    if (ToLowerAscii(name[i]) != ToLowerAscii(pattern[i])) return false;
  return true;
}

TDecompressResult RestoreBody(TReceivedMsg& message) {
  TDecompressResult result;
  if (message.body_format != kFormatLzo) return result;
  Bytes restored;
  result = Decompress(message.data, restored);
  if (result.Ok()) {
    message.data = std::move(restored);
  } else {
    message.undecodable = true;
    message.data.clear();
  }
  message.data_length = static_cast<int32_t>(message.data.size());
  message.body_format = kFormatRaw;
  return result;
}

TFrameHeadCheck CheckFrameHead(std::span<const uint8_t> unread, int32_t max_data_length) {
  using Result = TFrameHeadCheck::Result;
  TFrameHeadCheck c;
  if (unread.empty()) return c;
  if (unread[0] != kFrameStart) return {Result::NotAStart};
  if (unread.size() < 2) return c;
  if (!IsAcceptedKind(unread[1])) return {Result::NotAStart};
  if (unread.size() < 3) return c;
  const uint8_t name_length = unread[2];
  // The integer kind always carries a 4-byte name field; anything else is not a header.
  if (unread[1] == kKindInteger && name_length != 4) return {Result::NotAStart};
  const size_t head_length = sizeof(TFrameHead) + name_length + sizeof(TFrameBodyHead);
  if (unread.size() < head_length) return c;
  TByteReader reader(unread.first(head_length));
  reader.Skip(sizeof(TFrameHead) + name_length);
  const int32_t data_length = reader.LE32s();
  if (data_length < 0 || data_length > max_data_length) return {Result::NotAStart};
  return {Result::Frame, head_length, data_length};
}

void TFrameReceiver::Reset() {
  in_body_ = false;
  rejected_bytes_ = 0;
  frames_ = 0;
  message_.Clear();
  if (message_.data.capacity() > kKeepDataCapacity) Bytes().swap(message_.data);
}

void TFrameReceiver::Run(TBuffer& buffer) {
  if (running_) return;
  running_ = true;
  stop_ = false;
  while (!stop_) {
    const bool progressed = in_body_ ? ReadBody(buffer) : HuntHeader(buffer);
    if (!progressed) break;
  }
  running_ = false;
}

void TFrameReceiver::SkipRejected(TBuffer& buffer, int32_t n) {
  n = buffer.Skip(n);
  if (n <= 0) return;
  CompactIfWorthIt(buffer, kCompactRejectedAbove);
  rejected_bytes_ += n;
  Note(TReceiveNote::Kind::BytesRejected, n);
}

bool TFrameReceiver::HuntHeader(TBuffer& buffer) {
  const std::span<const uint8_t> unread = buffer.PeekPointer();
  if (unread.size() < static_cast<size_t>(kFrameOverhead)) return false;

  if (unread[0] != kFrameStart || !IsAcceptedKind(unread[1])) {
    // Slide to the next "#", but never below a whole frame's worth of bytes.
    const size_t may_discard = unread.size() - (kFrameOverhead - 1);
    const void* next = std::memchr(unread.data() + 1, kFrameStart, may_discard - 1);
    const size_t n = next ? static_cast<size_t>(static_cast<const uint8_t*>(next) - unread.data()) : may_discard;
    SkipRejected(buffer, static_cast<int32_t>(n));
    return true;
  }

  const TFrameHeadCheck head = CheckFrameHead(unread, max_data_length);
  if (head.result == TFrameHeadCheck::Result::NeedMore) return false;  // wait for the rest of the header
  if (head.result == TFrameHeadCheck::Result::NotAStart) {
    // Only the start byte is given up: a frame may begin inside this false header.
    SkipRejected(buffer, 1);
    return true;
  }
  const size_t head_length = head.head_length;
  const int32_t data_length = head.data_length;
  AcceptHeader(unread.first(head_length), data_length);
  buffer.Skip(static_cast<int32_t>(head_length));
  in_body_ = true;
  ++frames_;
  Note(TReceiveNote::Kind::HeaderAccepted);
  return true;
}

void TFrameReceiver::AcceptHeader(std::span<const uint8_t> head, int32_t data_length) {
  TByteReader reader(head);
  message_.Clear();
  message_.source = source;
  reader.U8();  // start marker
  message_.kind = static_cast<char>(reader.U8());
  message_.name_length = reader.U8();
  const std::span<const uint8_t> field = reader.Bytes(message_.name_length);
  switch (message_.kind) {
    case kKindInteger:
      message_.number = TByteReader(field).LE32s();
      message_.name = std::to_string(message_.number);
      break;
    case kKindComplemented:
      std::copy(field.begin(), field.end(), message_.raw_name.begin());
      for (uint8_t b : field) message_.name.push_back(static_cast<char>(static_cast<uint8_t>(~b)));
      break;
    case kKindPlain:
      std::copy(field.begin(), field.end(), message_.raw_name.begin());
      message_.name.assign(field.begin(), field.end());
      break;
    default:  // "N", "T"
      std::copy(field.begin(), field.end(), message_.raw_name.begin());
      message_.name = "NoId";
      break;
  }
  reader.LE32s();  // data length, already checked by the caller
  const uint8_t format = reader.U8();
  message_.data_length = data_length;
  message_.body_format = format == 0 ? kFormatRaw : static_cast<char>(format);
  message_.bytes_still_needed = static_cast<int64_t>(data_length) + static_cast<int64_t>(sizeof(TFrameTrailer));
}

bool TFrameReceiver::ReadBody(TBuffer& buffer) {
  const std::span<const uint8_t> unread = buffer.PeekPointer();
  if (static_cast<int64_t>(unread.size()) < message_.bytes_still_needed) return false;

  const size_t data_length = static_cast<size_t>(message_.data_length);
  TByteReader reader(unread.first(static_cast<size_t>(message_.bytes_still_needed)));
  const std::span<const uint8_t> data = reader.Bytes(data_length);
  message_.data.assign(data.begin(), data.end());
  const uint8_t body_end = reader.U8();
  message_.seq_no = reader.LE32s();
  const uint8_t end = reader.U8();
  buffer.Skip(static_cast<int32_t>(message_.bytes_still_needed));
  in_body_ = false;

  if (body_end == kBodyEndMarker && end == kFrameEndMarker) {
    Deliver();
  } else {
    Note(TReceiveNote::Kind::BadTrailer, 0, body_end, end);
    message_.data.clear();
  }
  CompactIfWorthIt(buffer, 0);
  return true;
}

void TFrameReceiver::Deliver() {
  try {
    OnMessage(message_);
  } catch (const std::exception& e) {
    Note(TReceiveNote::Kind::CompleteFailed, 0, 0, 0, e.what());
  } catch (...) {
    Note(TReceiveNote::Kind::CompleteFailed, 0, 0, 0, "unknown error");
  }
  message_.data.clear();
  if (message_.data.capacity() > kKeepDataCapacity) Bytes().swap(message_.data);
}

void TFrameReceiver::Note(TReceiveNote::Kind kind, int32_t count, uint8_t found_body_end, uint8_t found_end,
                          std::string_view error) {
  if (!OnNote) return;
  OnNote(TReceiveNote{kind, message_, count, found_body_end, found_end, error});
}
