#include "store/ScripForms.h"

#include <cctype>
#include <charconv>

#include "xbase/CBDatabase.h"

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string InvertText(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(255 - static_cast<unsigned char>(c));
  return out;
}

std::string SymbolKey(std::string_view symbol) {
  std::string s(TrimBlanks(symbol));
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return InvertText(s);
}

std::string ReadInvertedText(const TCbField& field, size_t max_length) {
  const std::string stored = field.Bytes();
  return InvertText(TrimBlanks(stored)).substr(0, max_length);
}

std::string ReadText(const TCbField& field, size_t max_length) {
  const std::string stored = field.Bytes();
  return std::string(TrimBlanks(stored).substr(0, max_length));
}

int32_t DayNumberFromExpiry(TDateTime expiry) { return DateOf(expiry) - kExpiryDayZero; }

int32_t DecimalOrZero(std::string_view text) {
  int32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}
