/*
 * Reads a signed decimal in one pass, gathering the digits as an unsigned magnitude and applying
 * the sign last.
 */
#include "services/templates/whole_number.hpp"

#include <cctype>
#include <limits>

namespace vetrik::services {

NumberRead readWholeNumber(const std::string& text, int64_t& out) {
  out = 0;
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return NumberRead::Syntax;
  uint64_t magnitude = 0;
  // The negative side reaches one further: 9223372036854775808 fits only after a minus.
  const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                  : uint64_t(std::numeric_limits<int64_t>::max());
  bool overflow = false;
  for (; i < text.size(); ++i) {
    unsigned char ch = static_cast<unsigned char>(text[i]);
    if (!std::isdigit(ch)) return NumberRead::Syntax;
    // After an overflow the scan goes on, since a later non-digit still makes the text Syntax, not
    // Range.
    if (!overflow) {
      uint64_t digit = ch - '0';
      // Tested before multiplying, so magnitude itself never wraps.
      if (magnitude > (limit - digit) / 10) overflow = true;
      else magnitude = magnitude * 10 + digit;
    }
  }
  if (overflow) {
    out = negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return NumberRead::Range;
  }
  out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return NumberRead::Ok;
}

}  // namespace vetrik::services
