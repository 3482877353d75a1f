/*
 * Turns a FoxPro-style key expression into byte keys that sort correctly under plain byte
 * comparison. Compile lexes the text, resolves each term to a field, and fixes the key type and
 * length once. Evaluate then builds each record's key from those terms, and NumberKey builds the
 * key for a number being sought. Binary values go through IntegerKey and DoubleKey, STR terms
 * through FoxStr and FixedText.
 */
#include "xbase/KeyExpression.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "xbase/TableFormat.h"

namespace {

struct Token {
  enum Kind { Name, Number, Open, Close, Comma, Plus, End } kind;
  std::string text;
};

// Works over a view, so the text must outlive the lexer; Compile lexes its own stored copy for
// that reason.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}
  // Digit runs carry no sign or point, so STR widths are plain non-negative integers. At the end
  // of the text it returns End on every further call, and any other character, such as '-' or a
  // quote, throws.
  Token Next() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    if (pos_ >= s_.size()) return {Token::End, ""};
    const char c = s_[pos_];
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      const size_t start = pos_;
      while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_')) ++pos_;
      return {Token::Name, std::string(s_.substr(start, pos_ - start))};
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      const size_t start = pos_;
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      return {Token::Number, std::string(s_.substr(start, pos_ - start))};
    }
    ++pos_;
    switch (c) {
      case '(': return {Token::Open, "("};
      case ')': return {Token::Close, ")"};
      case ',': return {Token::Comma, ","};
      case '+': return {Token::Plus, "+"};
      default: throw TTableFormatError(std::string("unexpected character '") + c + "' in key expression");
    }
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

bool IsNumericType(char t) { return t == 'I' || t == 'F' || t == 'N' || t == 'Y' || t == 'B'; }

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Fixed-point text of value with exactly d decimals, rounded half away from zero.
std::string FixedText(double value, int d) {
  // std::round rounds halves away from zero: 0.125 with d=2 scales exactly to 12.5 and becomes 13,
  // giving "0.13".
  const double scaled = std::round(value * std::pow(10.0, d));
  // Scaled values that are not finite or would not fit an int64 (limit about 9.22e18) are printed
  // by snprintf instead.
  if (!std::isfinite(scaled) || std::fabs(scaled) >= 9e18) {
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", d, value);
    return buf;
  }
  const int64_t r = static_cast<int64_t>(scaled);
  std::string digits = std::to_string(r < 0 ? -r : r);
  if (d > 0) {
    // Zero-pads so a digit precedes the point: 5 with d=2 becomes "005", then "0.05"; -0.001
    // rounds to 0 and loses its sign, giving "0.00".
    if (static_cast<int>(digits.size()) <= d) digits.insert(0, static_cast<size_t>(d + 1) - digits.size(), '0');
    const size_t point = digits.size() - static_cast<size_t>(d);
    digits = digits.substr(0, point) + '.' + digits.substr(point);
  }
  return r < 0 ? "-" + digits : digits;
}

}  // namespace

// The first text that fits wins, right-aligned, so the result is always exactly width characters:
// 123.456 at width 4 with 2 decimals rejects "123.46" and "123.5" and returns " 123"; 12345 at
// width 3 gives "***".
std::string FoxStr(double value, int width, int decimals) {
  if (width < 1) width = 1;
  if (decimals < 0) decimals = 0;
  for (int d = decimals;; --d) {
    std::string s = FixedText(value, d);
    if (static_cast<int>(s.size()) <= width) return std::string(static_cast<size_t>(width) - s.size(), ' ') + s;
    if (d == 0) break;
  }
  return std::string(static_cast<size_t>(width), '*');
}

// Flipping the sign bit and writing the most significant byte first makes byte order follow signed
// order: -1 gives 7F FF FF FF, 0 gives 80 00 00 00, and 1 gives 80 00 00 01.
std::string IntegerKey(int32_t value) {
  const uint32_t u = static_cast<uint32_t>(value) ^ 0x80000000u;
  std::string k(4, '\0');
  for (int i = 0; i < 4; ++i) k[i] = static_cast<char>(u >> (24 - 8 * i));
  return k;
}

// 1.0 (3FF0...) becomes BFF0..., and -1.0 (BFF0...) becomes 400F..., which sorts below it.
std::string DoubleKey(double value) {
  if (value == 0) value = 0;  // -0 sorts as 0
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  bits = (bits >> 63) ? ~bits : (bits ^ (1ULL << 63));
  std::string k(8, '\0');
  for (int i = 0; i < 8; ++i) k[i] = static_cast<char>(bits >> (56 - 8 * i));
  return k;
}

// Y is an int64 count of ten-thousandths, so a stored 12345 reads as 1.2345. F and N are parsed by
// strtod, where blank or non-numeric text gives 0.
double FieldNumber(const TDbfField& field, const uint8_t* record) {
  const TFileBytesReader in(record + field.offset, field.width);
  switch (field.type) {
    case 'I': return in.LE32s(0);
    case 'Y': return static_cast<double>(in.LE64s(0)) / 10000.0;
    case 'B': {
      const uint64_t bits = static_cast<uint64_t>(in.LE64s(0));
      double v;
      std::memcpy(&v, &bits, sizeof v);
      return v;
    }
    case 'F': case 'N': {
      const std::string text = in.String(0, field.width);
      const char* p = text.c_str();
      char* end = nullptr;
      const double v = std::strtod(p, &end);
      return end == p ? 0.0 : v;
    }
    default: return 0.0;
  }
}

// The grammar is term ('+' term)*. An empty text fails on its first token, so terms_ always holds
// at least one term.
TKeyExpression TKeyExpression::Compile(std::string_view text, const std::vector<TDbfField>& fields) {
  TKeyExpression e;
  e.text_ = std::string(text);
  while (!e.text_.empty() && e.text_.back() == ' ') e.text_.pop_back();
  Lexer lex(e.text_);
  // When two fields share a name, the first in the list wins.
  auto find_field = [&](const std::string& name) -> const TDbfField& {
    for (const TDbfField& f : fields)
      if (Upper(f.name) == Upper(name)) return f;
    throw TTableFormatError("key expression names an unknown field: " + name);
  };
  // Three digits at most, so atoi cannot overflow; only the width is range-checked afterwards.
  auto small_number = [&](const Token& n) {
    if (n.text.size() > 3) throw TTableFormatError("key expression: number too large");
    return std::atoi(n.text.c_str());
  };
  auto expect = [&](Token::Kind kind, const char* what) {
    Token t = lex.Next();
    if (t.kind != kind) throw TTableFormatError(std::string("key expression: expected ") + what);
    return t;
  };

  Token t = lex.Next();
  for (;;) {
    if (t.kind != Token::Name) throw TTableFormatError("key expression: expected a field or STR(): " + e.text_);
    Term term;
    Token after = lex.Next();
    if (after.kind == Token::Open) {
      if (Upper(t.text) != "STR") throw TTableFormatError("key expression: unsupported function " + t.text);
      term.str = true;
      term.field = find_field(expect(Token::Name, "a numeric field").text);
      if (!IsNumericType(term.field.type))
        throw TTableFormatError("key expression: STR() of a non-numeric field " + term.field.name);
      term.width = 10;
      Token n = lex.Next();
      if (n.kind == Token::Comma) {
        term.width = static_cast<uint32_t>(small_number(expect(Token::Number, "a width")));
        n = lex.Next();
        if (n.kind == Token::Comma) {
          term.decimals = small_number(expect(Token::Number, "decimals"));
          n = lex.Next();
        }
      }
      if (n.kind != Token::Close) throw TTableFormatError("key expression: expected )");
      if (term.width < 1 || term.width > static_cast<uint32_t>(kCdxMaxKeyLength))
        throw TTableFormatError("key expression: bad STR() width");
      after = lex.Next();
    } else {
      term.field = find_field(t.text);
      term.width = term.field.width;
    }
    e.terms_.push_back(term);
    e.length_ += term.width;
    if (after.kind == Token::End) break;
    if (after.kind != Token::Plus) throw TTableFormatError("key expression: expected + or the end: " + e.text_);
    t = lex.Next();
  }

  // A lone bare numeric field takes a binary length in place of its width: 4 bytes for I, 8 for
  // the rest. Otherwise each bare field must be of type C, so even a lone D or L field throws.
  const Term& first = e.terms_.front();
  if (e.terms_.size() == 1 && !first.str && IsNumericType(first.field.type)) {
    e.type_ = first.field.type == 'I' ? TKeyType::Integer : TKeyType::Number;
    e.length_ = first.field.type == 'I' ? 4 : 8;
  } else {
    for (const Term& term : e.terms_)
      if (!term.str && term.field.type != 'C')
        throw TTableFormatError("key expression: cannot join field " + term.field.name + " of type " +
                                term.field.type);
  }
  // Two C fields of 200 and 50 bytes (250 in all) throw here.
  if (e.length_ > static_cast<uint32_t>(kCdxMaxKeyLength)) throw TTableFormatError("key expression too long");
  return e;
}

// The key buffer must hold Length() bytes. STR text is always exactly the term's width, so each
// copy fills its slot.
void TKeyExpression::Evaluate(const uint8_t* record, uint8_t* key) const {
  if (type_ == TKeyType::Integer) {
    const int32_t v = TFileBytesReader(record + terms_[0].field.offset, 4).LE32s(0);
    const std::string k = double_keys_ ? DoubleKey(v) : IntegerKey(v);
    std::memcpy(key, k.data(), k.size());
    return;
  }
  if (type_ == TKeyType::Number) {
    const std::string k = DoubleKey(FieldNumber(terms_[0].field, record));
    std::memcpy(key, k.data(), 8);
    return;
  }
  for (const Term& term : terms_) {
    if (term.str) {
      const std::string s = FoxStr(FieldNumber(term.field, record), static_cast<int>(term.width), term.decimals);
      std::memcpy(key, s.data(), term.width);
    } else {
      std::memcpy(key, record + term.field.offset, term.width);
    }
    key += term.width;
  }
}

std::string TKeyExpression::Evaluate(const uint8_t* record) const {
  std::string key(length_, '\0');
  Evaluate(record, reinterpret_cast<uint8_t*>(key.data()));
  return key;
}

// An int32 key rounds and clamps the number, so 3.6 seeks 4 and 1e12 seeks 2147483647; the double
// form keeps the value unrounded.
std::string TKeyExpression::NumberKey(double value) const {
  if (type_ == TKeyType::Integer && double_keys_) return DoubleKey(value);
  if (type_ == TKeyType::Integer) {
    const double clamped = std::fmax(-2147483648.0, std::fmin(2147483647.0, std::round(value)));
    return IntegerKey(static_cast<int32_t>(clamped));
  }
  if (type_ == TKeyType::Number) return DoubleKey(value);
  throw TTableError("a number cannot be sought on a character key");
}

// Only Integer expressions change; any other type comes back as an unchanged copy.
TKeyExpression TKeyExpression::WithDoubleKeys() const {
  TKeyExpression e = *this;
  if (type_ == TKeyType::Integer) {
    e.double_keys_ = true;
    e.length_ = 8;
  }
  return e;
}
