#pragma once
// NCDEX broadcast packets built byte by byte from the documented layouts:
// the NSE packet scheme with a network id of 1, 38-byte message headers and
// plain records of market type 1. Record bodies reuse the NSE fixtures.
#include <cstdint>
#include <string>
#include <vector>

#include "NSEFixtures.h"

namespace ncxfix {

using nsefix::BE;
using nsefix::Bytes;

// The 38-byte header followed by the data.
inline Bytes Message(int16_t code, int32_t log_time, const Bytes& data, int length_override = -1) {
  BE m;
  m.zeros(2).i32(log_time).text("NC", 2).u16(static_cast<uint16_t>(code)).u16(0).zeros(24);
  m.u16(static_cast<uint16_t>(length_override >= 0 ? length_override : static_cast<int>(38 + data.size())));
  m.bytes(data);
  return m.b;
}

inline nsefix::SubPacket Plain(const Bytes& message, uint8_t market_type = 1) {
  return {false, nsefix::Image(market_type, message)};
}
// The market type of a compressed record is not looked at: 9 proves it.
inline nsefix::SubPacket Compressed(const Bytes& message, uint8_t market_type = 9) {
  return {true, nsefix::Lzo1z(nsefix::Image(market_type, message))};
}

struct Header {
  uint8_t network_id = 1;
  int records = -1;       // -1: the number of sub-packets
  int first_length = -1;  // -1: the first sub-packet's
};

inline Bytes Packet(const std::vector<nsefix::SubPacket>& subs, Header h = {}) {
  BE p;
  p.u8(h.network_id).u8(0x5A).u16(static_cast<uint16_t>(h.records >= 0 ? h.records : static_cast<int>(subs.size())));
  for (size_t k = 0; k < subs.size(); ++k) {
    const nsefix::SubPacket& s = subs[k];
    const int length = s.compressed ? static_cast<int>(s.body.size()) : 0;
    p.u16(static_cast<uint16_t>(k == 0 && h.first_length >= 0 ? h.first_length : length)).bytes(s.body);
  }
  return p.b;
}

// 6501: branch, broker, action code, 26 bytes, length at 36, text at 38.
inline Bytes GeneralData(const std::string& action, const std::string& text) {
  BE d;
  d.u16(7).text("12345", 5).text(action, 3).zeros(26).u16(static_cast<uint16_t>(text.size())).text(text, 239);
  return d.b;
}

// 6511, 6521, 6522, 6531, 6571.
inline Bytes StatusData(uint16_t market_kind, const std::string& text, uint8_t flag1 = 0, uint8_t flag2 = 0) {
  BE d;
  d.zeros(10).text("GUARSEED", 10).text("FU", 2).i32(11).i32(22).zeros(2).u16(market_kind).u8(flag1).u8(flag2);
  d.u16(static_cast<uint16_t>(text.size())).text(text, 239);
  return d.b;
}

// 7130: (token, open interest) records.
inline Bytes OpenInterestData(const std::vector<std::pair<uint16_t, int32_t>>& records, size_t tail = 0) {
  BE d;
  for (const auto& [token, oi] : records) d.u16(token).i32(oi);
  d.zeros(tail);
  return d.b;
}

}  // namespace ncxfix
