// Time stamps: "YYYY-MM-DD HH:MM:SS" wall-clock readings, all taken on one
// clock with no time zone conversion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vetrik {

// Seconds of a time stamp on its own wall clock (read as UTC); nothing when the
// text is not a valid time stamp.
std::optional<int64_t> parseTimeStamp(std::string_view text);

// The time stamp of the given seconds; empty when its year does not fit in
// four digits.
std::string formatTimeStamp(int64_t seconds);

// The current local time as a time stamp.
std::string nowTimeStamp();

}  // namespace vetrik
