#pragma once
// Frames written out field by field from the documented layout, independent of
// TMsgPacket, and a processor that records what it delivers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/ClassProcessorMsg.h"

struct RawFrame {
  uint8_t start = '#';
  uint8_t kind = 'Z';
  std::optional<uint8_t> name_length;  // default: the name field's size
  Bytes name_field;
  std::optional<int32_t> data_length;  // default: the data's size
  uint8_t format = 'R';
  Bytes data;
  uint8_t body_end = '$';
  int32_t seq = 0;
  uint8_t end = 0x40;

  Bytes Encode() const {
    Bytes out{start, kind, name_length.value_or(static_cast<uint8_t>(name_field.size()))};
    out.insert(out.end(), name_field.begin(), name_field.end());
    PutLE32(out, data_length.value_or(static_cast<int32_t>(data.size())));
    out.push_back(format);
    out.insert(out.end(), data.begin(), data.end());
    out.push_back(body_end);
    PutLE32(out, seq);
    out.push_back(end);
    return out;
  }
  static void PutLE32(Bytes& out, int32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
  }
};

inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes Complemented(std::string_view name) {
  Bytes out;
  for (char c : name) out.push_back(static_cast<uint8_t>(~static_cast<uint8_t>(c)));
  return out;
}

// A "Z" frame as a server writes it.
inline RawFrame NamedFrame(std::string_view name, std::string_view body, int32_t seq = 0, uint8_t format = 'R') {
  RawFrame f;
  f.name_field = Complemented(name);
  f.data = ToBytes(body);
  f.seq = seq;
  f.format = format;
  return f;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// 24-byte records that differ in a few fields, as a batch of ticks does.
inline Bytes TickLike(size_t records) {
  Bytes out;
  for (size_t i = 0; i < records; ++i) {
    const uint32_t time = 800000000 + static_cast<uint32_t>(i / 10);
    const uint32_t scrip = 1000 + static_cast<uint32_t>(i % 37);
    Bytes r = {'N'};
    for (int k = 0; k < 4; ++k) r.push_back(static_cast<uint8_t>(time >> (8 * k)));
    r.push_back('E');
    for (int k = 0; k < 4; ++k) r.push_back(static_cast<uint8_t>(scrip >> (8 * k)));
    r.push_back("TQBS"[i % 4]);
    for (int k = 0; k < 13; ++k) r.push_back(static_cast<uint8_t>((i * 7 + k) % 11));
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

struct Delivered {
  int32_t connection = 0;
  int32_t source = 0;
  char kind = 0;
  std::string name;
  char format = 0;
  int32_t data_length = 0;
  Bytes data;
  SeqNo seq = 0;
  bool undecodable = false;
  int32_t number = 0;
};

// A slot's frame reader that keeps a copy of every message it delivers.
struct RecordingProcessor {
  TProcessorPacket processor;
  std::vector<Delivered> got;

  explicit RecordingProcessor(bool decompress = true, int32_t slot = 7, int32_t connection = 42) {
    processor.decompress = decompress;
    processor.SetSlotNumber(slot);
    processor.connection_id = connection;
    processor.OnMessage.Set([this](int32_t connection_id, const TReceivedMsg& m) {
      got.push_back({connection_id, m.source, m.kind, m.name, m.body_format, m.data_length, m.data, m.seq_no,
                     m.undecodable, m.number});
    });
  }
  void Receive(const Bytes& bytes) { processor.Receive(bytes); }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const Delivered& d : got) names.push_back(d.name);
    return names;
  }
};
