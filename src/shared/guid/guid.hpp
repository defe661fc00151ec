// Row identifiers: lowercase hexadecimal text whose text order follows the
// second in which they were made.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vetrik::guid {

// The Unix time in seconds (modulo 2^32) in lowercase hexadecimal without
// leading zeros, followed by four secure random bytes as eight hexadecimal
// digits: 16 characters for any time from 1978-07-04 21:24:16 UTC on.
// Aborts the process when the secure random source fails.
std::string CreateGuid();

// n identifiers made one after the other, sorted ascending; empty for n <= 0.
std::vector<std::string> CreateGuidList(int n);

// The identifier for a clock reading and four random bytes.
std::string formatGuid(int64_t unixSeconds, const std::array<uint8_t, 4>& random);

}  // namespace vetrik::guid
