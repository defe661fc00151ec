/*
 * Checks that an identifier is the time in seconds as hex followed by eight hex digits of random
 * bytes, and that lists of them come back sorted and distinct. The formatter takes time and bytes
 * as arguments, so it is compared with fixed texts; the generators read the clock themselves, so
 * their tests sample it around the call. The seconds lead the text, so text order follows time
 * order while their width stays the same.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>
#include <string>

#include "shared/guid/guid.hpp"

using vetrik::guid::CreateGuid;
using vetrik::guid::CreateGuidList;
using vetrik::guid::formatGuid;

namespace {
// Unpadded, and cut to the low 32 bits by the cast, to match the time group under test.
std::string hexSeconds(std::time_t t) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(t));
  return buf;
}
}  // namespace

TEST(Guid, PresentIdentifiersAreSixteenHexDigitsLedByTheSecond) {
  // The clock may tick during the call, so either reading may be the one in the identifier.
  std::time_t before = std::time(nullptr);
  std::string id = CreateGuid();
  std::time_t after = std::time(nullptr);
  ASSERT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  std::string head = id.substr(0, 8);
  EXPECT_TRUE(head == hexSeconds(before) || head == hexSeconds(after)) << id;
}

TEST(Guid, SameSecondSharesTheTimeGroupAndDiffersInTheRandomGroup) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::time_t before = std::time(nullptr);
    std::string a = CreateGuid(), b = CreateGuid();
    if (std::time(nullptr) != before) continue;  // a second boundary fell in between
    EXPECT_EQ(a.substr(0, 8), b.substr(0, 8));
    EXPECT_NE(a.substr(8), b.substr(8));
    return;
  }
  FAIL() << "never stayed within one second";
}

TEST(Guid, ListIsSortedDistinctAndEmptyForNoCount) {
  EXPECT_TRUE(CreateGuidList(0).empty());
  EXPECT_TRUE(CreateGuidList(-3).empty());
  auto three = CreateGuidList(3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_TRUE(std::is_sorted(three.begin(), three.end()));
  // A set drops duplicates, so a size of 3 proves the entries distinct.
  EXPECT_EQ(std::set<std::string>(three.begin(), three.end()).size(), 3u);
  auto many = CreateGuidList(500);
  EXPECT_TRUE(std::is_sorted(many.begin(), many.end()));
}

TEST(Guid, TimeGroupWidthAndOrder) {
  struct Case {
    int64_t seconds;
    std::array<uint8_t, 4> random;
    std::string want;
  };
  // Seconds are not padded but random bytes are: 0 with {1, 2, 3, 4} gives "0" and then
  // "01020304".
  const Case cases[] = {
      {0x10000000, {0x00, 0x0a, 0xff, 0x10}, "10000000000aff10"},  // 1978-07-04 21:24:16 UTC: first 8-digit second
      {0x0fffffff, {0xde, 0xad, 0xbe, 0xef}, "fffffffdeadbeef"},   // one second earlier: 7 digits
      {0, {1, 2, 3, 4}, "001020304"},
      {0xffffffff, {0, 0, 0, 0}, "ffffffff00000000"},
      {int64_t{1} << 32 | 5, {0, 0, 0, 1}, "500000001"},  // 2106-02-07 06:28:16 UTC wraps around
  };
  for (const Case& c : cases) EXPECT_EQ(formatGuid(c.seconds, c.random), c.want);

  // A later second sorts after an earlier one whatever the random bytes.
  EXPECT_LT(formatGuid(1700000000, {0xff, 0xff, 0xff, 0xff}), formatGuid(1700000001, {0, 0, 0, 0}));
}
