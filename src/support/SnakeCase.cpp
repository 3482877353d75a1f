#include "support/SnakeCase.h"

#include <cctype>

std::string SnakeCase(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char ch = static_cast<unsigned char>(text[i]);
    if (std::isalnum(ch)) {
      // A capital after a small letter or digit, or before a small letter
      // after capitals ("SeqNo", "OIRecords"), starts a word.
      const bool upper = std::isupper(ch);
      const bool after_lower = i > 0 && (std::islower(static_cast<unsigned char>(text[i - 1])) ||
                                         std::isdigit(static_cast<unsigned char>(text[i - 1])));
      const bool before_lower = i > 0 && std::isupper(static_cast<unsigned char>(text[i - 1])) &&
                                i + 1 < text.size() && std::islower(static_cast<unsigned char>(text[i + 1]));
      if (upper && (after_lower || before_lower) && !out.empty() && out.back() != '_') out += '_';
      out += static_cast<char>(std::tolower(ch));
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}
