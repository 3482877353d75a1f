#pragma once
// NSE F&O and currency broadcast messages built byte by byte from the
// documented layouts: 40- or 38-byte headers, 214-byte market by price,
// open interest, ticker, market watch, the 279-byte general and status
// messages. Packets and compression come from the cash fixtures.
#include <string>
#include <vector>

#include "parsers/NSEFixtures.h"

namespace derivfix {

using nsefix::BE;
using nsefix::Bytes;

// The header of header_size bytes (40 or 38) and the data.
inline Bytes Message(size_t header_size, int16_t code, int32_t log_time, const Bytes& data, int length_override = -1) {
  BE m;
  m.zeros(header_size - 36).i32(log_time).text("AB", 2).u16(static_cast<uint16_t>(code)).u16(0).zeros(24);
  m.u16(static_cast<uint16_t>(length_override >= 0 ? length_override : static_cast<int>(header_size + data.size())));
  m.bytes(data);
  return m.b;
}

struct Mbp {
  int32_t token = 35001;
  uint32_t volume = 0;
  int32_t ltp = 0, ltq = 0, ltt = 0, avg = 0;
  nsefix::Depth bid[5], offer[5];
  double total_buy = 0, total_sell = 0;
  int32_t close = 0, open = 0, high = 0, low = 0;
};

inline Bytes MbpRecord(const Mbp& m) {
  BE r;
  r.i32(m.token).u16(1).u16(2).u32(m.volume).i32(m.ltp).u8('+').u8(0).i32(0).i32(m.ltq).i32(m.ltt).i32(m.avg);
  // The auction block: three 2-byte and four 4-byte fields, 22 bytes; filled
  // so that a decoder reading the wrong width sees it in the depth.
  r.u16(0x7777).u16(0x7777).u16(0x7777).i32(0x77777777).i32(0x77777777).i32(0x77777777).i32(0x77777777);
  nsefix::MbpBookAndDay(r, m);
  return r.b;
}

inline Bytes MbpData(const std::vector<Mbp>& records, int count_override = -1) {
  return nsefix::Counted(records, count_override, [](const Mbp& m) { return MbpRecord(m); });
}

// 7130: (token, open interest) pairs, no count.
inline Bytes OIData(const std::vector<std::pair<int32_t, int32_t>>& records) {
  BE d;
  for (const auto& [token, oi] : records) d.i32(token).i32(oi);
  return d.b;
}

struct Ticker {
  int32_t token = 35001, fill_price = 0, fill_volume = 0, oi = 0, oi_high = 0, oi_low = 0;
};
inline Bytes TickerData(const std::vector<Ticker>& records) {
  BE d;
  d.u16(static_cast<uint16_t>(records.size()));
  for (const Ticker& t : records)
    d.i32(t.token).u16(2).i32(t.fill_price).i32(t.fill_volume).i32(t.oi).i32(t.oi_high).i32(t.oi_low);
  return d.b;
}

struct Watch {
  int32_t token = 35001;
  int32_t ltt[3] = {0, 0, 0};
  int32_t oi = 0;
};
inline Bytes WatchData(const std::vector<Watch>& records, int count_override = -1) {
  BE d;
  d.u16(static_cast<uint16_t>(count_override >= 0 ? count_override : static_cast<int>(records.size())));
  for (const Watch& w : records) {
    d.i32(w.token);
    for (int level = 0; level < 3; ++level)
      d.u16(1).i32(10 * (level + 1)).i32(1000 + level).i32(20 * (level + 1)).i32(1100 + level).i32(1050).i32(w.ltt[level]);
    d.i32(w.oi);
  }
  return d.b;
}

// 6501, 279 bytes.
inline Bytes GeneralData(const std::string& action, const std::string& text) {
  BE d;
  d.u16(7).text("12345", 5).text(action, 3).zeros(28).u16(static_cast<uint16_t>(text.size())).text(text, 239);
  return d.b;
}

// 6511, 6521, 6522, 6531, 6571, 279 bytes.
inline Bytes StatusData(uint16_t market_type, const std::string& text) {
  BE d;
  d.i32(35001).text("FUTIDX", 6).text("NIFTY", 10).text("  ", 2).i32(0).i32(0).text("XX", 2).u16(0);
  d.u16(market_type).zeros(2).u16(static_cast<uint16_t>(text.size())).text(text, 239);
  return d.b;
}

}  // namespace derivfix
