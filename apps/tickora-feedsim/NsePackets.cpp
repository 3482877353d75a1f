/*
 * Turns message data into NSE-style broadcast bytes. Message puts a header in front of the data.
 * Packet frames the messages behind a network id and count; when asked, it tries LZO1Z-999 on
 * odd-indexed messages and falls back to plain when compression fails or exceeds 512 bytes.
 */
#include "NsePackets.h"

#include <lzo/lzo1z.h>
#include <lzo/lzoconf.h>

#include "support/Clock.h"

namespace {
constexpr size_t kMaxCompressed = 512;
}

TNsePacketWriter::TNsePacketWriter(Layout layout)
    : layout_(layout), ready_(lzo_init() == LZO_E_OK), work_(LZO1Z_999_MEM_COMPRESS) {}

int32_t TNsePacketWriter::ExchangeTime() {
  // Now() − EncodeDateTime gives a day count, which × 86400 turns into seconds.
  return static_cast<int32_t>((Now() - EncodeDateTime(1980, 1, 1)) * 86400.0);
}

std::vector<uint8_t> TNsePacketWriter::Message(int16_t code, const TBigEndianAppender& data) const {
  TBigEndianAppender m;
  // The header is header_size − 36 zero bytes (4 for 40, 2 for 38), then time, two spaces, code, a
  // zero, 24 zeros and the total length, so it is exactly header_size bytes.
  m.Zeros(layout_.header_size - 36).I32(ExchangeTime()).Text("  ", 2).U16(static_cast<uint16_t>(code)).U16(0);
  m.Zeros(24).U16(static_cast<uint16_t>(layout_.header_size + data.Size())).Raw(data.Bytes());
  return m.Bytes();
}

std::vector<uint8_t> TNsePacketWriter::Compress(const std::vector<uint8_t>& image) {
  if (!ready_) return {};
  // Gives room for LZO's worst-case growth on input it cannot shrink.
  std::vector<uint8_t> packed(image.size() + image.size() / 16 + 64 + 3);
  lzo_uint n = packed.size();
  if (lzo1z_999_compress(image.data(), image.size(), packed.data(), &n, work_.data()) != LZO_E_OK ||
      n > kMaxCompressed)
    return {};
  packed.resize(n);
  return packed;
}

std::vector<uint8_t> TNsePacketWriter::Packet(const std::vector<std::vector<uint8_t>>& messages, bool compress_odd) {
  TBigEndianAppender p;
  p.U8(layout_.network_id).U8(0).U16(static_cast<uint16_t>(messages.size()));
  for (size_t k = 0; k < messages.size(); ++k) {
    TBigEndianAppender image;
    image.U8(layout_.market_type).Zeros(7).Raw(messages[k]);
    // Only the second and fourth messages are compressed; a sub-packet length of 0 marks plain
    // data.
    const std::vector<uint8_t> packed = compress_odd && k % 2 == 1 ? Compress(image.Bytes()) : std::vector<uint8_t>();
    if (packed.empty()) p.U16(0).Raw(image.Bytes());
    else p.U16(static_cast<uint16_t>(packed.size())).Raw(packed);
  }
  return p.Bytes();
}
