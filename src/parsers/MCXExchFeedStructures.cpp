/*
 * Reads the MCX feed's five-character text length fields and the little-endian body of a
 * market-by-price message. The reader advances field by field, and its skips keep it in step with
 * the offsets of the packed struct.
 */
#include "parsers/MCXExchFeedStructures.h"

namespace mcx {

// Example: " 0120" drops the blank and the '0', leaving "120", so it gives 120. "12 3 " keeps its
// inner blank and gives -1. Fields that are all blanks or all '0's give 0.
int32_t ReadLengthField(std::span<const uint8_t> five) {
  size_t end = 0;
  while (end < five.size() && end < kLengthChars && five[end] != 0) ++end;
  size_t a = 0;
  while (a < end && (five[a] == ' ' || five[a] == '0')) ++a;
  while (end > a && five[end - 1] == ' ') --end;
  int32_t v = 0;
  for (size_t i = a; i < end; ++i) {
    if (five[i] < '0' || five[i] > '9') return -1;
    v = v * 10 + (five[i] - '0');
  }
  return v;
}

TMarketByPrice ReadMarketByPrice(TByteReader& r) {
  TMarketByPrice m{};
  r.Skip(1);
  m.Token = r.LE32s();
  r.Skip(1);
  m.InstrumentKind = static_cast<char>(r.U8());
  m.TotalQty = r.LE32s();
  m.LastRate = r.LE32s();
  m.CarriedQty = r.LE32s();
  m.DataTime = r.LE32s();
  m.AvgRate = r.LE32s();
  // The ten 14-byte levels run from offset 27 to 167, bids first and then offers. Each level is a
  // quantity, a rate and six skipped bytes.
  for (TMbpLevel* side : {m.Bid, m.Offer}) {
    for (int l = 0; l < 5; ++l) {
      side[l].Qty = r.LE32s();
      side[l].Rate = r.LE32s();
      r.Skip(6);
    }
  }
  m.TotalBuy = r.LEF64();
  m.TotalSell = r.LEF64();
  r.Skip(2);
  m.PrevClose = r.LE32s();
  m.Open = r.LE32s();
  m.High = r.LE32s();
  m.Low = r.LE32s();
  r.Skip(2);
  m.OpenInterest = r.LE32s();
  m.Trades = r.LE32s();
  r.Skip(8);
  m.Turnover = r.LEF64();
  return m;
}

}  // namespace mcx
