/*
 * Each Decode first checks that the span holds the whole packed record. It then reads the fields
 * in declaration order through a bounds-checked big-endian reader and returns the reader's Ok().
 * The read order must match the struct layout exactly. CountRecords reads the 16-bit count at the
 * front of a record array and limits it to the whole records the remaining bytes can hold.
 */
#include "parsers/NSECMStructures.h"

#include "parsers/NSEWireRead.h"

using namespace nsewire;

bool Decode(std::span<const uint8_t> bytes, TNSEMBPRecordWire& out) {
  if (!Fits<TNSEMBPRecordWire>(bytes)) return false;
  TByteReader r(bytes);
  out.Token = r.BE16();
  // Only the token is read here; ReadMBPAfterToken reads every field that follows it.
  ReadMBPAfterToken(r, out);
  return r.Ok();
}

bool Decode(std::span<const uint8_t> bytes, TNSEIndexWire& out) {
  if (!Fits<TNSEIndexWire>(bytes)) return false;
  TByteReader r(bytes);
  Chars(r, out.Name);
  out.Value = r.BE32s();
  out.High = r.BE32s();
  out.Low = r.BE32s();
  out.Open = r.BE32s();
  out.Close = r.BE32s();
  out.PercentChange = r.BE32s();
  out.YearlyHigh = r.BE32s();
  out.YearlyLow = r.BE32s();
  out.UpMoves = r.BE32s();
  out.DownMoves = r.BE32s();
  // The two market-cap halves are read as separate unsigned big-endian 32-bit words, not as one
  // 64-bit value.
  out.MarketCapHigh = r.BE32();
  out.MarketCapLow = r.BE32();
  Chars(r, out.Filler);
  return r.Ok();
}

bool Decode(std::span<const uint8_t> bytes, TNSEIndustryIndexWire& out) {
  if (!Fits<TNSEIndustryIndexWire>(bytes)) return false;
  TByteReader r(bytes);
  Chars(r, out.Name);
  out.Value = r.BE32s();
  return r.Ok();
}

bool Decode(std::span<const uint8_t> bytes, TNSETickerWire& out) {
  if (!Fits<TNSETickerWire>(bytes)) return false;
  TByteReader r(bytes);
  out.Token = r.BE16();
  out.MarketType = r.BE16();
  out.FillPrice = r.BE32s();
  out.FillVolume = r.BE32s();
  out.IndexValue = r.BE32s();
  return r.Ok();
}

bool Decode(std::span<const uint8_t> bytes, TNSEMarketWatchWire& out) {
  if (!Fits<TNSEMarketWatchWire>(bytes)) return false;
  TByteReader r(bytes);
  out.Token = r.BE16();
  for (TNSEMarketWatchLevelWire& l : out.Level) ReadMarketWatchLevel(r, l);
  return r.Ok();
}

bool Decode(std::span<const uint8_t> bytes, TNSEGeneralMessageWire& out) {
  if (!Fits<TNSEGeneralMessageWire>(bytes)) return false;
  TByteReader r(bytes);
  out.BranchNumber = r.BE16();
  Chars(r, out.BrokerNumber);
  Chars(r, out.ActionCode);
  Chars(r, out.Reserved);
  Chars(r, out.Destination);
  out.MessageLength = r.BE16();
  Chars(r, out.Message);
  return r.Ok();
}

bool Decode(std::span<const uint8_t> bytes, TNSEMarketStatusWire& out) {
  if (!Fits<TNSEMarketStatusWire>(bytes)) return false;
  TByteReader r(bytes);
  Chars(r, out.Symbol);
  Chars(r, out.Series);
  out.MarketType = r.BE16();
  Chars(r, out.Destination);
  out.MessageLength = r.BE16();
  Chars(r, out.Message);
  return r.Ok();
}

bool Decode(std::span<const uint8_t> bytes, TNSEAuctionStatusWire& out) {
  if (!Fits<TNSEAuctionStatusWire>(bytes)) return false;
  TByteReader r(bytes);
  Chars(r, out.Symbol);
  Chars(r, out.Series);
  Chars(r, out.Unused);
  Chars(r, out.Flags);
  out.MessageLength = r.BE16();
  Chars(r, out.Message);
  return r.Ok();
}

// Example: a count of 3 followed by 400 bytes of 212-byte records holds one whole record, so
// announced is 3 and present is 1. If the count cannot be read, or it is zero, present stays 0.
TNSERecordCount CountRecords(std::span<const uint8_t> data, size_t record_size) {
  TNSERecordCount c;
  TByteReader r(data);
  c.announced = r.BE16();
  c.has_count = r.Ok();
  if (!c.has_count || c.announced == 0) return c;
  const size_t whole = r.Remaining() / record_size;
  // present is the smaller of whole and announced, so trailing bytes beyond the announced count
  // never add records.
  c.present = static_cast<int>(whole < static_cast<size_t>(c.announced) ? whole : static_cast<size_t>(c.announced));
  return c;
}
