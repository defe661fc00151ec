// Standard base64 (RFC 4648 alphabet "+/"), with line breaks ignored on reading.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vetrik::base64 {

std::string Encode(std::string_view bytes);  // with "=" padding

// Fails on characters outside the alphabet and on a length that no encoding
// has; "=" padding is required unless paddingOptional.
Result<std::string> Decode(std::string_view text, bool paddingOptional = false);

}  // namespace vetrik::base64
