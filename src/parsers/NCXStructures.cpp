/*
 * Decodes NCDEX broadcast records from big-endian bytes into host-order structs, and converts the
 * shared market-by-price record into the usable picture. The reader fills only the 38-byte fixed
 * part of the text messages. Their message text is copied straight from the raw bytes after that
 * part.
 */
#include "parsers/NCXStructures.h"

#include <cstring>

#include "parsers/NSECMStructuresConversions.h"
#include "parsers/NSEWireRead.h"

using nsewire::Chars;

namespace {

constexpr size_t kTextPart = 38;

// The rest of the message, at most 239 characters; zeros after it.
void Text(std::span<const uint8_t> bytes, char (&field)[239]) {
  std::memset(field, 0, sizeof field);
  if (bytes.size() <= kTextPart) return;
  const size_t n = std::min(bytes.size() - kTextPart, sizeof field);
  std::memcpy(field, bytes.data() + kTextPart, n);
}

float Rupees(int32_t paise) { return static_cast<float>(paise) / 100.0f; }

}  // namespace

bool Decode(std::span<const uint8_t> bytes, TNCXOpenInterestWire& out) {
  // The check needs the whole six-byte packed record. Only the token and the value are read from
  // it.
  if (bytes.size() < sizeof out) return false;
  TByteReader r(bytes);
  out.Token = r.BE16();
  out.OpenInterest = r.BE32s();
  return r.Ok();
}

bool Decode(std::span<const uint8_t> bytes, TNCXGeneralMessageWire& out) {
  // Only the 38-byte fixed part is required, so a message with no text still decodes, with an
  // all-zero Message.
  if (bytes.size() < kTextPart) return false;
  TByteReader r(bytes);
  out.BranchNumber = r.BE16();
  Chars(r, out.BrokerNumber);
  Chars(r, out.ActionCode);
  r.Skip(sizeof out.Reserved);
  // The reserved bytes are skipped on the wire and zeroed in the output, so the struct holds no
  // unread bytes.
  std::memset(out.Reserved, 0, sizeof out.Reserved);
  out.MessageLength = r.BE16();
  Text(bytes, out.Message);
  return r.Ok();
}

bool Decode(std::span<const uint8_t> bytes, TNCXMarketStatusWire& out) {
  if (bytes.size() < kTextPart) return false;
  TByteReader r(bytes);
  r.Skip(sizeof out.Reserved);
  std::memset(out.Reserved, 0, sizeof out.Reserved);
  Chars(r, out.Symbol);
  Chars(r, out.Series);
  out.Value1 = r.BE32s();
  out.Value2 = r.BE32s();
  r.Skip(sizeof out.Reserved2);
  std::memset(out.Reserved2, 0, sizeof out.Reserved2);
  out.MarketKind = r.BE16();
  out.Flag1 = r.U8();
  out.Flag2 = r.U8();
  out.MessageLength = r.BE16();
  Text(bytes, out.Message);
  return r.Ok();
}

void ConvertNCXMarketPicture(const TNCXMBPRecordWire& in, TDateTime exchange_time, TIMLUsableMarketPicture& out,
                             TNCXOrderCounts& counts) {
  // NCDEX rates are paise, and Rupees divides them by 100. For level n, the bid orders go to
  // counts[n] and the offer orders to counts[5 + n].
  ConvertMBPToUsable(in, 'C', exchange_time, Rupees, NSETradedValue(in.AveragePrice, in.Volume), out,
                     [&counts](int n, uint16_t bid, uint16_t offer) {
                       counts[static_cast<size_t>(n)] = bid;
                       counts[static_cast<size_t>(5 + n)] = offer;
                     });
}
