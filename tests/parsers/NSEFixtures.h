#pragma once
// NSE broadcast packets built byte by byte from the documented layouts:
// big-endian fields, 40-byte message headers, plain and LZO1Z sub-packets.
#include <lzo/lzo1z.h>
#include <lzo/lzoconf.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/DateTime.h"

namespace nsefix {

using Bytes = std::vector<uint8_t>;

struct BE {
  Bytes b;
  BE& u8(uint8_t v) { b.push_back(v); return *this; }
  BE& u16(uint16_t v) { return u8(static_cast<uint8_t>(v >> 8)).u8(static_cast<uint8_t>(v)); }
  BE& u32(uint32_t v) { return u16(static_cast<uint16_t>(v >> 16)).u16(static_cast<uint16_t>(v)); }
  BE& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
  BE& f64(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return u32(static_cast<uint32_t>(bits >> 32)).u32(static_cast<uint32_t>(bits));
  }
  BE& text(const std::string& s, size_t width) {
    for (size_t i = 0; i < width; ++i) b.push_back(i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
    return *this;
  }
  BE& zeros(size_t n) { b.insert(b.end(), n, 0); return *this; }
  BE& bytes(const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); return *this; }
};

// Seconds since 1980-01-01 of a local moment.
inline int32_t NseTime(int y, int mo, int d, int h, int mi, int s) {
  return static_cast<int32_t>((EncodeDateTime(y, mo, d, h, mi, s) - EncodeDateTime(1980, 1, 1)) * 86400.0 + 0.5);
}

// The 40-byte header followed by the data.
inline Bytes Message(int16_t code, int32_t log_time, const Bytes& data, int length_override = -1) {
  BE m;
  m.zeros(4).i32(log_time).text("AB", 2).u16(static_cast<uint16_t>(code)).u16(0).zeros(24);
  m.u16(static_cast<uint16_t>(length_override >= 0 ? length_override : static_cast<int>(40 + data.size())));
  m.bytes(data);
  return m.b;
}

struct SubPacket {
  bool compressed = false;
  Bytes body;  // plain: market type + 7 bytes + message; compressed: the compressed image
};

// Market type byte, 7 ignored bytes, then the message.
inline Bytes Image(uint8_t market_type, const Bytes& message) {
  BE i;
  i.u8(market_type).zeros(7).bytes(message);
  return i.b;
}

inline Bytes Lzo1z(const Bytes& in) {
  static const bool ready = lzo_init() == LZO_E_OK;
  (void)ready;
  Bytes out(in.size() + in.size() / 16 + 64 + 3);
  std::vector<uint8_t> work(LZO1Z_999_MEM_COMPRESS);
  lzo_uint n = out.size();
  lzo1z_999_compress(in.data(), in.size(), out.data(), &n, work.data());
  out.resize(n);
  return out;
}

inline SubPacket Plain(const Bytes& message, uint8_t market_type = 4) { return {false, Image(market_type, message)}; }
inline SubPacket Compressed(const Bytes& message, uint8_t market_type = 4) {
  return {true, Lzo1z(Image(market_type, message))};
}

// Network id, count, first length and the sub-packets.
inline Bytes Packet(const std::vector<SubPacket>& subs) {
  BE p;
  p.u16(0).u16(static_cast<uint16_t>(subs.size()));
  for (const SubPacket& s : subs) p.u16(static_cast<uint16_t>(s.compressed ? s.body.size() : 0)).bytes(s.body);
  return p.b;
}

struct Depth {
  int32_t qty = 0, price = 0;
  int16_t orders = 0;
};

// From the best bids on, the market-by-price record is the same in every
// NSE-family feed; only what comes before differs.
template <typename Record>
void MbpBookAndDay(BE& r, const Record& m) {
  for (const Depth& d : m.bid) r.i32(d.qty).i32(d.price).u16(static_cast<uint16_t>(d.orders)).u16('B');
  for (const Depth& d : m.offer) r.i32(d.qty).i32(d.price).u16(static_cast<uint16_t>(d.orders)).u16('S');
  r.u16(0).u16(0).f64(m.total_buy).f64(m.total_sell).u16(0).i32(m.close).i32(m.open).i32(m.high).i32(m.low);
}

// A 16-bit record count (count_override: one that does not match) and the records.
template <typename Record, typename Encode>
Bytes Counted(const std::vector<Record>& records, int count_override, Encode encode) {
  BE d;
  d.u16(static_cast<uint16_t>(count_override >= 0 ? count_override : static_cast<int>(records.size())));
  for (const Record& r : records) d.bytes(encode(r));
  return d.b;
}

struct Mbp {
  uint16_t token = 1001;
  uint32_t volume = 0;
  int32_t ltp = 0, ltq = 0, ltt = 0, avg = 0;
  Depth bid[5], offer[5];
  double total_buy = 0, total_sell = 0;
  int32_t close = 0, open = 0, high = 0, low = 0;
};

inline Bytes MbpRecord(const Mbp& m) {
  BE r;
  r.u16(m.token).u16(1).u16(2).u32(m.volume).i32(m.ltp).u8('+').u8(0).i32(0).i32(m.ltq).i32(m.ltt).i32(m.avg);
  r.u16(0).u16(0).u16(0).i32(0).i32(0).i32(0).i32(0);
  MbpBookAndDay(r, m);
  return r.b;
}

inline Bytes MbpData(const std::vector<Mbp>& records, int count_override = -1) {
  return Counted(records, count_override, [](const Mbp& m) { return MbpRecord(m); });
}

struct Index {
  std::string name;
  int32_t value = 0, high = 0, low = 0, open = 0, close = 0, yearly_high = 0, yearly_low = 0;
  uint32_t market_cap = 0;
};

inline Bytes IndexData(const std::vector<Index>& records, int count_override = -1) {
  BE d;
  d.u16(static_cast<uint16_t>(count_override >= 0 ? count_override : static_cast<int>(records.size())));
  for (const Index& x : records) {
    d.text(x.name, 22).i32(x.value).i32(x.high).i32(x.low).i32(x.open).i32(x.close).i32(0);
    d.i32(x.yearly_high).i32(x.yearly_low).i32(0).i32(0).u32(x.market_cap).u32(0).zeros(2);
  }
  return d.b;
}

// 6511, 6521, 6531, 6571.
inline Bytes StatusData(uint16_t market_type, const std::string& text) {
  BE d;
  d.text("SYMBOL", 10).text("EQ", 2).u16(market_type).zeros(2).u16(static_cast<uint16_t>(text.size())).text(text, 239);
  return d.b;
}

// 6501.
inline Bytes GeneralData(const std::string& action, const std::string& text) {
  BE d;
  d.u16(7).text("12345", 5).text(action, 3).zeros(4).zeros(2).u16(static_cast<uint16_t>(text.size())).text(text, 239);
  return d.b;
}

// 6581.
inline Bytes AuctionData(const std::string& text) {
  BE d;
  d.text("SYMBOL", 10).text("EQ", 2).zeros(6).zeros(2).u16(static_cast<uint16_t>(text.size())).text(text, 239);
  return d.b;
}

// ---------------------------------------------------------------- what the parser tests share

// One transaction code's message body and what its parser must report for it.
template <typename Harness>
struct TransCodeCase {
  const char* name;
  int16_t code;
  std::function<Bytes()> data;
  std::function<void(Harness&)> check;
};

template <typename Harness>
std::ostream& operator<<(std::ostream& os, const TransCodeCase<Harness>& c) {
  return os << c.name;
}

// What a parser hands to its market-status listener.
struct StatusCall {
  char exch;
  std::string name;
  int64_t value;
};

template <typename Parser>
void RecordStatuses(Parser& parser, std::vector<StatusCall>& out) {
  parser.OnMarketStatus.Set([&out](char e, const std::string& name, const void*, TDateTime, int64_t v) {
    out.push_back({e, name, v});
  });
}

// How many lines of a parser's log contain text.
template <typename Lines>
int LinesWith(const Lines& lines, const std::string& text) {
  int n = 0;
  for (const auto& line : lines) n += line.find(text) != std::string::npos;
  return n;
}

}  // namespace nsefix
