#pragma once
// MCX feed packets built from the documented layouts: messages of a
// five-character length, a 16-byte header (code at 4) and a body; packets of
// a five-character length and one zlib stream.
#include <fmt/format.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "parsers/WireWriter.h"

namespace mcxfix {

struct Mbp {
  int32_t token = 220001;
  char kind = 'F';
  int32_t total_qty = 0, last = 0, carried = 0, seconds = 0, avg = 0;
  int32_t bid_qty[5] = {}, bid[5] = {}, offer_qty[5] = {}, offer[5] = {};
  double total_buy = 0, total_sell = 0;
  int32_t close = 0, open = 0, high = 0, low = 0, oi = 0, trades = 0;
  double turnover = 0;
};

inline std::vector<uint8_t> MbpBody(const Mbp& m, size_t extra = 0) {
  WireWriter w;
  w.U8(0).I32(m.token).U8(0).Ch(m.kind).I32(m.total_qty).I32(m.last).I32(m.carried).I32(m.seconds).I32(m.avg);
  for (int l = 0; l < 5; ++l) w.I32(m.bid_qty[l]).I32(m.bid[l]).Zeros(6);
  for (int l = 0; l < 5; ++l) w.I32(m.offer_qty[l]).I32(m.offer[l]).Zeros(6);
  w.F64(m.total_buy).F64(m.total_sell).Zeros(2).I32(m.close).I32(m.open).I32(m.high).I32(m.low).Zeros(2).I32(m.oi)
      .I32(m.trades).Zeros(8).F64(m.turnover).Zeros(extra);
  return w.Bytes();
}

inline std::vector<uint8_t> Message(uint16_t code, const std::vector<uint8_t>& body, const std::string& length = "") {
  WireWriter w;
  w.Raw(length.empty() ? fmt::format("{:5d}", body.size() + 16) : length);
  w.Zeros(4).U16(code).Zeros(10).Raw(body);
  return w.Bytes();
}

inline std::vector<uint8_t> Deflate(const std::vector<uint8_t>& plain) {
  uLongf n = compressBound(static_cast<uLong>(plain.size()));
  std::vector<uint8_t> out(n);
  compress2(out.data(), &n, plain.data(), static_cast<uLong>(plain.size()), 6);
  out.resize(n);
  return out;
}

// The length field and the compressed bytes as given.
inline std::vector<uint8_t> RawPacket(const std::string& length, const std::vector<uint8_t>& compressed) {
  WireWriter w;
  w.Raw(length).Raw(compressed);
  return w.Bytes();
}

inline std::vector<uint8_t> Packet(const std::vector<uint8_t>& messages) {
  const auto z = Deflate(messages);
  return RawPacket(fmt::format("{:05d}", z.size()), z);
}

}  // namespace mcxfix
