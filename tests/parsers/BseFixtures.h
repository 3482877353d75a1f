/*
 * Builds BSE broadcast messages as byte vectors so the parser tests can concatenate them into one
 * block. Each builder writes only the bytes from offset 12 with a WireWriter and passes them to
 * Msg, which prepends the 12-byte header and works out the length field from the body. The record
 * structs hold the raw wire integers. The optional count and reserved arguments let a test write a
 * header or count that does not match what follows.
 */
#pragma once
// BSE broadcast messages built from the documented layouts (offsets from
// the start of the message, header included).
#include <cstdint>
#include <string>
#include <vector>

#include "parsers/WireWriter.h"

namespace bse {

// Header (reserved 0, L = bytes after offset 8, code) and the bytes from offset 12.
inline std::vector<uint8_t> Msg(int32_t code, const WireWriter& rest, int32_t reserved = 0) {
  WireWriter w;
  // The length counts the 4-byte code plus the body. A 2-byte Session body gives 6, and the whole
  // message is 14 bytes.
  w.I32(reserved).I32(static_cast<int32_t>(rest.Size()) + 4).I32(code).Raw(rest.Bytes());
  return w.Bytes();
}

struct Trade {
  int32_t code, bid, bid_qty, offer, offer_qty, last, qty;
};
inline std::vector<uint8_t> Trades(const std::vector<Trade>& records, int count = -1) {
  WireWriter w;
  // A negative count writes records.size(). A count of zero or more is written as given, so a test
  // can promise more records than follow.
  w.Zeros(2).U16(static_cast<uint16_t>(count < 0 ? records.size() : count));
  // The count sits at offset 14 and each record is 32 bytes from offset 16. The fourth field is
  // always written as zero.
  for (const Trade& t : records) w.I32(t.code).I32(t.bid).I32(t.bid_qty).I32(0).I32(t.offer).I32(t.offer_qty).I32(t.last).I32(t.qty);
  return Msg(1901, w);
}

struct Level {
  int32_t bid, bid_qty, offer, offer_qty;
};
struct Picture {
  int32_t code = 500001, open = 0, close = 0, high = 0, low = 0, trades = 0, qty = 0, turnover = 0, carried = 0,
          last = 0, buy = 0, sell = 0;
  char unit = 'R', flag = ' ';
  int32_t lower = 0, upper = 0, avg = 0;
  Level depth[5] = {};
};
inline void PictureRecord(WireWriter& w, const Picture& p, bool nfcast) {
  w.I32(p.code).I32(p.open).I32(p.close).I32(p.high).I32(p.low).I32(p.trades).I32(p.qty).I32(p.turnover)
      .I32(p.carried).I32(p.last).I32(p.buy).I32(p.sell).Ch(p.unit).Ch(p.flag).Zeros(2).I32(p.lower).I32(p.upper)
      .I32(p.avg);
  // The 8 extra zero bytes before the depth are what take a record from 144 bytes to 152.
  if (nfcast) w.Zeros(8);
  for (const Level& l : p.depth) w.I32(l.bid).I32(l.bid_qty).I32(l.offer).I32(l.offer_qty);
}
// 1906: count at 16, records of 144 from 20. 2007: records of 152 from 36.
inline std::vector<uint8_t> Pictures(const std::vector<Picture>& records, bool nfcast) {
  WireWriter w;
  // The NFCast body carries no count at all, only 24 zero bytes ahead of the records.
  if (nfcast) w.Zeros(24);
  else w.Zeros(4).U16(static_cast<uint16_t>(records.size())).Zeros(2);
  for (const Picture& p : records) PictureRecord(w, p, nfcast);
  return Msg(nfcast ? 2007 : 1906, w);
}

struct Summary {
  int32_t index, high, low, open, close, value;
};
// 1947/1948: count at 14, records of 32 from 24. 2011/2012: count at 34, records of 40 from 36.
inline std::vector<uint8_t> Summaries(int32_t code, const std::vector<Summary>& records, bool nfcast) {
  WireWriter w;
  if (nfcast) w.Zeros(22).U16(static_cast<uint16_t>(records.size()));
  else w.Zeros(2).U16(static_cast<uint16_t>(records.size())).Zeros(8);
  for (const Summary& s : records) {
    w.I32(s.index).I32(s.high).I32(s.low).I32(s.open).I32(s.close).I32(s.value);
    // Each record is six fields and zero padding: 8 bytes in the standard layout, 16 in NFCast.
    w.Zeros(nfcast ? 16 : 8);
  }
  return Msg(code, w);
}

// 1907 (20 bytes) and 1911 (24 bytes): the value at 16.
inline std::vector<uint8_t> Index(int32_t value, int32_t code = 1907) {
  WireWriter w;
  w.Zeros(4).I32(value);
  // Any code other than 1911 gets the 8-byte body.
  if (code == 1911) w.Zeros(4);
  return Msg(code, w);
}
inline std::vector<uint8_t> Time(uint16_t hour, uint16_t minute) {
  WireWriter w;
  // The hour is at offset 14 and the minute at 16. The body is 6 bytes, so a 1908 message with a
  // shorter body is cut short.
  w.Zeros(2).U16(hour).U16(minute);
  return Msg(1908, w);
}
inline std::vector<uint8_t> Session(int32_t code, uint16_t session) {
  WireWriter w;
  // The body is only the 16-bit session value, which makes a 14-byte message. The caller picks the
  // code.
  w.U16(session);
  return Msg(code, w);
}
inline std::vector<uint8_t> News(uint16_t number, const std::string& text) {
  WireWriter w;
  // The number is at offset 16, and the text goes through Text with a width of 40.
  w.Zeros(4).U16(number).Zeros(2).I32(7).Text(text, 40);
  return Msg(1902, w);
}
struct Var {
  int32_t code, var1, var2;
};
inline std::vector<uint8_t> Vars(const std::vector<Var>& records) {
  WireWriter w;
  // Vars and Rates share one scheme: 2 zero bytes, the count at 14, and records from 16. The
  // records are 12 bytes for 4444 and 8 bytes for Rates.
  w.Zeros(2).U16(static_cast<uint16_t>(records.size()));
  for (const Var& v : records) w.I32(v.code).I32(v.var1).I32(v.var2);
  return Msg(4444, w);
}
inline std::vector<uint8_t> Rates(int32_t code, const std::vector<std::pair<int32_t, int32_t>>& records) {
  WireWriter w;
  w.Zeros(2).U16(static_cast<uint16_t>(records.size()));
  for (const auto& [scrip, rate] : records) w.I32(scrip).I32(rate);
  return Msg(code, w);
}

}  // namespace bse
