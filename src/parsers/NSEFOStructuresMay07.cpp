/*
 * Decodes each F&O broadcast record from big-endian wire bytes into host-order structs. Every
 * Decode first rejects input shorter than its struct through Fits, then reads the fields in layout
 * order with one TByteReader. The result is the reader's Ok state, so an overrun the reader
 * reports fails the decode. Fields read before the overrun are already written to out. The
 * market-by-price record reads only its 32-bit token itself and leaves the rest to the shared
 * reader.
 */
#include "parsers/NSEFOStructuresMay07.h"

#include "parsers/NSEWireRead.h"

using namespace nsewire;

bool Decode(std::span<const uint8_t> bytes, TNSEFOMBPRecordWire& out) {
  if (!Fits<TNSEFOMBPRecordWire>(bytes)) return false;
  TByteReader r(bytes);
  out.Token = r.BE32s();
  // The token takes the first four bytes, so the shared reader carries on from offset 4.
  ReadMBPAfterToken(r, out);
  return r.Ok();
}

bool Decode(std::span<const uint8_t> bytes, TNSEFOOpenInterestWire& out) {
  if (!Fits<TNSEFOOpenInterestWire>(bytes)) return false;
  TByteReader r(bytes);
  out.Token = r.BE32s();
  out.OpenInterest = r.BE32s();
  return r.Ok();
}

bool Decode(std::span<const uint8_t> bytes, TNSEFOTickerWire& out) {
  if (!Fits<TNSEFOTickerWire>(bytes)) return false;
  TByteReader r(bytes);
  out.Token = r.BE32s();
  out.MarketType = r.BE16();
  out.FillPrice = r.BE32s();
  out.FillVolume = r.BE32s();
  out.OpenInterest = r.BE32s();
  out.DayHighOI = r.BE32s();
  out.DayLowOI = r.BE32s();
  return r.Ok();
}

bool Decode(std::span<const uint8_t> bytes, TNSEFOMarketWatchWire& out) {
  if (!Fits<TNSEFOMarketWatchWire>(bytes)) return false;
  TByteReader r(bytes);
  out.Token = r.BE32s();
  // The three levels are read in array order, which puts OpenInterest at offset 82.
  for (TNSEMarketWatchLevelWire& l : out.Level) ReadMarketWatchLevel(r, l);
  out.OpenInterest = r.BE32s();
  return r.Ok();
}

bool Decode(std::span<const uint8_t> bytes, TNSEFOGeneralMessageWire& out) {
  if (!Fits<TNSEFOGeneralMessageWire>(bytes)) return false;
  TByteReader r(bytes);
  out.BranchNumber = r.BE16();
  Chars(r, out.BrokerNumber);
  Chars(r, out.ActionCode);
  // Reserved is read through like the text fields, so MessageLength comes from offset 38.
  Chars(r, out.Reserved);
  out.MessageLength = r.BE16();
  Chars(r, out.Message);
  return r.Ok();
}

bool Decode(std::span<const uint8_t> bytes, TNSEFOMarketStatusWire& out) {
  if (!Fits<TNSEFOMarketStatusWire>(bytes)) return false;
  TByteReader r(bytes);
  out.Token = r.BE32s();
  Chars(r, out.InstrumentName);
  Chars(r, out.Symbol);
  Chars(r, out.Series);
  out.ExpiryDate = r.BE32s();
  out.StrikePrice = r.BE32s();
  Chars(r, out.OptionType);
  out.CALevel = r.BE16();
  out.MarketType = r.BE16();
  Chars(r, out.Destination);
  // MessageLength is only stored; nothing here uses it to limit how much of Message is read.
  out.MessageLength = r.BE16();
  Chars(r, out.Message);
  return r.Ok();
}
