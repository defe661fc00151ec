// The reading of a decimal whole number with an optional sign, as version
// numbers and the ordered numbers of task nodes are written.
#pragma once

#include <cstdint>
#include <string>

namespace vetrik::services {

enum class NumberRead { Ok, Syntax, Range };

// Reads text as a whole number into out, nothing else around it: Syntax (out
// 0) when it is none, Range (out the nearest limit) beyond the 64-bit range.
NumberRead readWholeNumber(const std::string& text, int64_t& out);

}  // namespace vetrik::services
