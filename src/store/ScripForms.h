#pragma once
// The stored forms of the scrip masters: texts kept as the complement of
// their bytes, exchange tokens kept with their byte order reversed, expiry
// dates kept as day numbers from 1925-01-01.
#include <cstdint>
#include <string>
#include <string_view>

#include "support/DateTime.h"

class TCbField;

// Every byte b as 255 - b; its own inverse.
std::string InvertText(std::string_view text);
// The stored form a symbol is sought by: trimmed, upper-cased, inverted.
std::string SymbolKey(std::string_view symbol);
// An inverted text field read back: blanks trimmed, bytes restored, cut to
// at most max_length characters.
std::string ReadInvertedText(const TCbField& field, size_t max_length);
// A plain text field: blanks trimmed, cut to at most max_length.
std::string ReadText(const TCbField& field, size_t max_length);

// The token with its four bytes reversed; its own inverse.
constexpr int32_t ReverseToken(int32_t token) {
  const uint32_t u = static_cast<uint32_t>(token);
  return static_cast<int32_t>((u >> 24) | ((u >> 8) & 0xFF00u) | ((u << 8) & 0xFF0000u) | (u << 24));
}

// Day 0 of the expiry numbers, 1925-01-01, as a date-time.
constexpr int32_t kExpiryDayZero = 9133;
constexpr TDateTime ExpiryFromDayNumber(int32_t day) { return static_cast<TDateTime>(day) + kExpiryDayZero; }
int32_t DayNumberFromExpiry(TDateTime expiry);

// A whole decimal number, or 0 when the text is not one.
int32_t DecimalOrZero(std::string_view text);
