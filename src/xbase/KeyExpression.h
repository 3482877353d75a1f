#pragma once
// Index key expressions of the FoxPro family, in the subset the tables use:
// a field name; character terms joined by "+"; STR(x), STR(x, width) and
// STR(x, width, decimals) of a numeric field. Names compare without case;
// blanks around terms (and at the end) do not count.
//
// Keys are byte strings ordered by plain byte comparison:
// - character keys are the field bytes (blank padded) and STR texts;
// - a lone I field gives 4 bytes: the value with its sign bit flipped,
//   most significant byte first (read also in the double form below, which
//   other engines write for it);
// - a lone F, N, Y or B field gives the 8 bytes of the value as an IEEE
//   double, most significant first, with the sign bit flipped for values
//   from 0 up and every bit flipped below 0.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "xbase/DbfFile.h"

enum class TKeyType { Character, Integer, Number };

class TKeyExpression {
 public:
  // Throws TTableFormatError naming what it cannot use.
  static TKeyExpression Compile(std::string_view text, const std::vector<TDbfField>& fields);

  const std::string& Text() const { return text_; }
  TKeyType Type() const { return type_; }
  uint32_t Length() const { return length_; }
  // The byte that blank tails of keys consist of (' ' or NUL).
  uint8_t PadByte() const { return type_ == TKeyType::Character ? ' ' : 0; }

  // Writes the record's key, Length() bytes.
  void Evaluate(const uint8_t* record, uint8_t* key) const;
  std::string Evaluate(const uint8_t* record) const;
  // The key of a number, for numeric expressions.
  std::string NumberKey(double value) const;
  // The same expression over a lone I field, keyed in the 8-byte double
  // form other engines write for it.
  TKeyExpression WithDoubleKeys() const;

 private:
  struct Term {
    bool str = false;      // STR(field ...) rather than the field itself
    TDbfField field;
    uint32_t width = 0;    // bytes the term adds to the key
    int decimals = 0;      // STR decimals
  };
  std::string text_;
  TKeyType type_ = TKeyType::Character;
  uint32_t length_ = 0;
  bool double_keys_ = false;  // an I field keyed as a double
  std::vector<Term> terms_;
};

std::string IntegerKey(int32_t value);
std::string DoubleKey(double value);
// The numeric value of a field of the record (I, F, N, Y, B); 0 for text
// that is not a number.
double FieldNumber(const TDbfField& field, const uint8_t* record);
// STR(): right-aligned in width with the decimals (rounded half away from
// zero); fewer decimals when the number does not fit, asterisks when even
// the whole part does not.
std::string FoxStr(double value, int width, int decimals);
