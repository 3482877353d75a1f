#pragma once
// The BSE broadcast records, standard and NFCast layouts. All numbers are
// little-endian; rates are paise. Each record is read field by field through
// the bounds-checked reader: a short record leaves the reader failed.
#include <cstdint>
#include <string>

#include "support/ByteReader.h"

namespace iml {

// Message codes.
constexpr int32_t kTrade = 1901, kNews = 1902, kOpenRates = 1903, kCloseRates = 1904, kSession = 1905,
                  kMarketPicture = 1906, kIndex = 1907, kTime = 1908, kIndexI = 1911, kIndexSummary1 = 1947,
                  kIndexSummary2 = 1948, kMarketPictureNF = 2007, kIndexSummaryNF1 = 2011,
                  kIndexSummaryNF2 = 2012, kVar = 4444, kAuctionSession = 10901;

#pragma pack(push, 1)
struct THeader {  // the first 12 bytes of every message
  int32_t Reserved;  // must be 0
  int32_t Length;    // bytes after offset 8: the message is Length + 8 bytes
  int32_t Code;
};
struct TTradeRecord {  // 1901, 32 bytes each after a 16-byte block (count at 14)
  int32_t ScripCode;
  int32_t BidRate;
  int32_t BidQty;
  int32_t Unused;
  int32_t OfferRate;
  int32_t OfferQty;
  int32_t LastRate;
  int32_t TradedQty;
};
struct TRateRecord {  // 1903 and 1904, 8 bytes each after a 16-byte block
  int32_t ScripCode;
  int32_t Rate;
};
struct TDepthLevel {
  int32_t BidRate;
  int32_t BidQty;
  int32_t OfferRate;
  int32_t OfferQty;
};
struct TMarketPictureRecord {  // 1906: 144 bytes; 2007: 152 bytes (8 more before the depth)
  int32_t ScripCode;
  int32_t Open;
  int32_t PrevClose;
  int32_t High;
  int32_t Low;
  int32_t Trades;
  int32_t TotalQty;
  int32_t Turnover;
  int32_t CarriedQty;
  int32_t LastRate;
  int32_t TotalBuy;
  int32_t TotalSell;
  char TurnoverUnit;  // 'L' lakhs, 'C' crores, else rupees
  char Flag;
  uint8_t Unused[2];
  int32_t LowerLimit;
  int32_t UpperLimit;
  int32_t AvgRate;
  TDepthLevel Depth[5];
};
struct TIndexSummaryRecord {  // 1947/1948: 32 bytes; 2011/2012: 40 bytes; the rest not used
  int32_t IndexCode;
  int32_t High;
  int32_t Low;
  int32_t Open;
  int32_t PrevClose;
  int32_t Value;
};
struct TVarRecord {  // 4444, 12 bytes each after a 16-byte block
  int32_t ScripCode;
  int32_t Var1;  // hundredths of a percent
  int32_t Var2;
};
#pragma pack(pop)
static_assert(sizeof(THeader) == 12);
static_assert(sizeof(TTradeRecord) == 32);
static_assert(sizeof(TRateRecord) == 8);
static_assert(sizeof(TMarketPictureRecord) == 144);
static_assert(sizeof(TIndexSummaryRecord) == 24);
static_assert(sizeof(TVarRecord) == 12);

// Sizes of the fixed blocks ahead of the records, and of the records, by layout.
constexpr size_t kHeaderSize = 12;
constexpr size_t kCountBlock = 16;  // 1901, 1903, 1904, 4444: count at 14
constexpr size_t kNewsSize = 64, kSessionSize = 14, kIndexSize = 20, kIndexISize = 24, kTimeSize = 18;
constexpr size_t kPictureBlock = 20, kPictureRecord = 144;      // count at 16
constexpr size_t kPictureBlockNF = 36, kPictureRecordNF = 152;  // no count
constexpr size_t kSummaryBlock = 24, kSummaryRecord = 32;       // count at 14
constexpr size_t kSummaryBlockNF = 36, kSummaryRecordNF = 40;   // count at 34

inline THeader ReadHeader(TByteReader& r) {
  THeader h;
  h.Reserved = r.LE32s();
  h.Length = r.LE32s();
  h.Code = r.LE32s();
  return h;
}

inline TTradeRecord ReadTrade(TByteReader& r) {
  TTradeRecord t;
  t.ScripCode = r.LE32s();
  t.BidRate = r.LE32s();
  t.BidQty = r.LE32s();
  t.Unused = r.LE32s();
  t.OfferRate = r.LE32s();
  t.OfferQty = r.LE32s();
  t.LastRate = r.LE32s();
  t.TradedQty = r.LE32s();
  return t;
}

inline TRateRecord ReadRate(TByteReader& r) {
  TRateRecord t;
  t.ScripCode = r.LE32s();
  t.Rate = r.LE32s();
  return t;
}

// nfcast: the 8 unused bytes ahead of the depth.
inline TMarketPictureRecord ReadMarketPicture(TByteReader& r, bool nfcast) {
  TMarketPictureRecord m;
  m.ScripCode = r.LE32s();
  m.Open = r.LE32s();
  m.PrevClose = r.LE32s();
  m.High = r.LE32s();
  m.Low = r.LE32s();
  m.Trades = r.LE32s();
  m.TotalQty = r.LE32s();
  m.Turnover = r.LE32s();
  m.CarriedQty = r.LE32s();
  m.LastRate = r.LE32s();
  m.TotalBuy = r.LE32s();
  m.TotalSell = r.LE32s();
  m.TurnoverUnit = static_cast<char>(r.U8());
  m.Flag = static_cast<char>(r.U8());
  r.Skip(2);
  m.LowerLimit = r.LE32s();
  m.UpperLimit = r.LE32s();
  m.AvgRate = r.LE32s();
  if (nfcast) r.Skip(8);
  for (TDepthLevel& d : m.Depth) {
    d.BidRate = r.LE32s();
    d.BidQty = r.LE32s();
    d.OfferRate = r.LE32s();
    d.OfferQty = r.LE32s();
  }
  return m;
}

// Reads the six used fields and skips to the end of the record.
inline TIndexSummaryRecord ReadIndexSummary(TByteReader& r, size_t record_size) {
  TIndexSummaryRecord s;
  s.IndexCode = r.LE32s();
  s.High = r.LE32s();
  s.Low = r.LE32s();
  s.Open = r.LE32s();
  s.PrevClose = r.LE32s();
  s.Value = r.LE32s();
  r.Skip(record_size - sizeof(TIndexSummaryRecord));
  return s;
}

inline TVarRecord ReadVar(TByteReader& r) {
  TVarRecord v;
  v.ScripCode = r.LE32s();
  v.Var1 = r.LE32s();
  v.Var2 = r.LE32s();
  return v;
}

// A text field: up to n characters, ending at the first NUL.
inline std::string ReadText(TByteReader& r, size_t n) {
  const auto bytes = r.Bytes(n);
  std::string s(bytes.begin(), bytes.end());
  const size_t nul = s.find('\0');
  if (nul != std::string::npos) s.resize(nul);
  return s;
}

// A market picture's turnover for the usable record, from the value in its
// unit: 12 lakhs gives 120000000, 12 crores 12000000000, 12 rupees 1200.
int64_t BseTurnover(int32_t value, char unit);

// A message code's short name for the operator ("" when unknown).
const char* MessageName(int32_t code);

}  // namespace iml
