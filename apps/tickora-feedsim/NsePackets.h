#pragma once
// The sending side of the framing the NSE-family broadcasts share (NSE cash,
// F&O, currency, NCDEX): a packet of up to four sub-packets, each a length
// (0: plain) and the market type, seven spare bytes and one message behind
// its big-endian header, plain or LZO1Z-compressed.
#include <cstdint>
#include <vector>

#include "support/ByteAppender.h"

class TNsePacketWriter {
 public:
  struct Layout {
    uint8_t network_id;  // byte 0 of a packet: NSE 0, NCDEX 1
    uint8_t market_type;
    size_t header_size;  // 40, or 38 with two reserved bytes fewer
  };
  explicit TNsePacketWriter(Layout layout);

  // Whether the LZO library started; nothing is compressed until it has.
  bool Ready() const { return ready_; }
  // The message header (reserved lead, exchange time, code, length) and the data.
  std::vector<uint8_t> Message(int16_t code, const TBigEndianAppender& data) const;
  // One packet of up to four messages; with compress_odd, every second one
  // compressed when the result fits a sub-packet.
  std::vector<uint8_t> Packet(const std::vector<std::vector<uint8_t>>& messages, bool compress_odd);
  // Seconds since 1980-01-01, the exchanges' time.
  static int32_t ExchangeTime();

 private:
  // Empty when compression fails or does not fit.
  std::vector<uint8_t> Compress(const std::vector<uint8_t>& image);

  Layout layout_;
  bool ready_;
  std::vector<uint8_t> work_;
};
