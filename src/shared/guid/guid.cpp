#include "shared/guid/guid.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace vetrik::guid {

std::string formatGuid(int64_t unixSeconds, const std::array<uint8_t, 4>& random) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%x%02x%02x%02x%02x", static_cast<unsigned>(static_cast<uint32_t>(unixSeconds)),
                random[0], random[1], random[2], random[3]);
  return buf;
}

std::string CreateGuid() {
  std::array<uint8_t, 4> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    // An identifier from a weak source could repeat or be guessed; with no
    // error result to report it, stopping is the only safe answer.
    unsigned long code = ERR_get_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    std::fprintf(stderr, "CreateGuid: secure random source failed (%s), stopping\n",
                 reason != nullptr ? reason : "no reason given");
    std::abort();
  }
  return formatGuid(static_cast<int64_t>(std::time(nullptr)), random);
}

std::vector<std::string> CreateGuidList(int n) {
  std::vector<std::string> list;
  if (n <= 0) return list;
  list.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) list.push_back(CreateGuid());
  std::sort(list.begin(), list.end());
  return list;
}

}  // namespace vetrik::guid
