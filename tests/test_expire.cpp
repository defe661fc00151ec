#include <gtest/gtest.h>

#include <cmath>

#include "common/json.hpp"
#include "models/config.hpp"
#include "services/jobs/expire.hpp"
#include "store/claim.hpp"

using namespace vetrik;
using namespace vetrik::services;
using namespace vetrik::store;
using models::ExpireObj;

// An empty string is the answer to whatever can't be worked out: a result past year 9999, a day
// count that overflows, or a start that isn't exactly a valid "YYYY-MM-DD HH:MM:SS". Two bad rows,
// "2023-1-01 10:00:000" and "+023-01-01 10:00:00", have the right 19 characters, so a length check
// alone would let them through. The 36525 days are 100 years of 365 plus the 25 leap days from
// 2000 to 2096.
TEST(ExpireTime, AddsWholeDaysToTheWrittenClock) {
  struct Case {
    std::string start;
    int64_t days;
    std::string want;
  } cases[] = {
      {"2023-02-28 10:00:00", 1, "2023-03-01 10:00:00"},
      {"2024-02-28 10:00:00", 1, "2024-02-29 10:00:00"},
      {"2023-02-28 10:00:00", 0, "2023-02-28 10:00:00"},
      {"2023-03-01 00:00:00", -1, "2023-02-28 00:00:00"},
      {"2023-12-31 23:59:59", 1, "2024-01-01 23:59:59"},
      {"2023-03-25 01:30:00", 1, "2023-03-26 01:30:00"},  // a daylight-saving night elsewhere: same clock reading
      {"1969-12-31 12:00:00", 2, "1970-01-02 12:00:00"},
      {"2000-01-01 00:00:00", 36525, "2100-01-01 00:00:00"},
      {"9999-12-31 00:00:00", 1, ""},  // no four-digit year left
      {"2023-01-01 00:00:00", INT64_MAX, ""},
      {"2023-01-01 00:00:00", INT64_MIN, ""},
      {"", 1, ""},
      {"garbage", 1, ""},
      {"2023-02-29 10:00:00", 1, ""},
      {"2023-13-01 10:00:00", 1, ""},
      {"2023-01-01 24:00:00", 1, ""},
      {"2023-01-01 10:60:00", 1, ""},
      {"2023-01-01 10:00:60", 1, ""},
      {"2023-01-01T10:00:00", 1, ""},
      {"2023-01-01 10:00:00 ", 1, ""},
      {"2023-1-01 10:00:000", 1, ""},
      {"+023-01-01 10:00:00", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start + " + " + std::to_string(c.days));
    EXPECT_EQ(calcExpireTime(c.start, c.days), c.want);
  }
}

namespace {
ExpireObj measured(const std::string& report, const std::string& expire, const std::string& now) {
  ExpireObj e;
  e.reportTime = report;
  e.expireTime = expire;
  e.nowTime = now;
  calcExpireObj(e);
  return e;
}
}  // namespace

TEST(ExpireObj, RoundingTable) {
  struct Case {
    const char* name;
    std::string report, expire, now;
    double percent, totalDay, useDay, leftDay;
  } cases[] = {
      {"10 days, 2.5 in", "2024-01-01 00:00:00", "2024-01-11 00:00:00", "2024-01-03 12:00:00", 25, 10, 2.5, 7.5},
      {"3 days, 2 in: 66.67 rounds up", "2024-01-01 00:00:00", "2024-01-04 00:00:00", "2024-01-03 00:00:00", 67, 3, 2,
       1},
      {"past its expiry", "2024-01-01 00:00:00", "2024-01-11 00:00:00", "2024-01-13 00:00:00", 120, 10, 12, -2},
      {"12.5 per cent goes to the even 12", "2024-01-01 00:00:00", "2024-01-09 00:00:00", "2024-01-02 00:00:00", 12, 8,
       1, 7},
      {"37.5 per cent goes to the even 38", "2024-01-01 00:00:00", "2024-01-09 00:00:00", "2024-01-04 00:00:00", 38, 8,
       3, 5},
      {"before the start", "2024-01-02 00:00:00", "2024-01-12 00:00:00", "2024-01-01 00:00:00", -10, 10, -1, 11},
      // 1 hour is 0.041666... days, 20 hours 0.8333... days, 1 minute 0.000694... days
      {"days to three decimals", "2024-01-01 00:00:00", "2024-01-01 21:00:00", "2024-01-01 01:00:00", 5, 0.875,
       0.042, 0.833},
      {"a minute rounds to 0.001", "2024-01-01 00:00:00", "2024-01-02 00:00:00", "2024-01-01 00:01:00", 0, 1, 0.001,
       0.999},
      // 75.5 per cent: the first whole per cent above 75
      {"75.5 per cent goes to the even 76", "2024-01-01 00:00:00", "2024-01-01 20:00:00", "2024-01-01 15:06:00", 76,
       0.833, 0.629, 0.204},
      {"74.5 per cent goes to the even 74", "2024-01-01 00:00:00", "2024-01-01 20:00:00", "2024-01-01 14:54:00", 74,
       0.833, 0.621, 0.212},  // 0.2125 days lies just below the half in binary
      {"zero span before the expiry", "2024-01-05 00:00:00", "2024-01-05 00:00:00", "2024-01-04 00:00:00", 0, 0, -1,
       1},
      {"zero span at the expiry", "2024-01-05 00:00:00", "2024-01-05 00:00:00", "2024-01-05 00:00:00", 100, 0, 0, 0},
      {"zero span after the expiry", "2024-01-05 00:00:00", "2024-01-05 00:00:00", "2024-01-06 12:00:00", 100, 0, 1.5,
       -1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpireObj e = measured(c.report, c.expire, c.now);
    // EXPECT_EQ compares doubles exactly, so a rounded value must be the very double that a
    // literal such as 0.042 stands for.
    EXPECT_EQ(e.percent, c.percent);
    EXPECT_EQ(e.totalDay, c.totalDay);
    EXPECT_EQ(e.useDay, c.useDay);
    EXPECT_EQ(e.leftDay, c.leftDay);
    EXPECT_TRUE(std::isfinite(e.percent));
  }
}

// Whole doubles must appear as 5 and 100, with no exponent form such as 1E2. The text is compared
// as a whole, so the order of the keys counts too.
TEST(ExpireObj, WritesPlainNumbers) {
  ExpireObj e = measured("2024-01-01 00:00:00", "2024-01-01 21:00:00", "2024-01-01 01:00:00");
  EXPECT_EQ(json::encode(e),
            R"({"percent":5,"reportTime":"2024-01-01 00:00:00","expireTime":"2024-01-01 21:00:00",)"
            R"("nowTime":"2024-01-01 01:00:00","totalDay":0.875,"leftDay":0.833,"useDay":0.042})");
  e = measured("2024-01-05 00:00:00", "2024-01-05 00:00:00", "2024-01-05 00:00:00");
  // The first 14 characters run from the opening brace to the last digit of 100.
  EXPECT_EQ(json::encode(e).substr(0, 14), R"({"percent":100)");
}

// Empty or unreadable times leave the numbers as they were.
TEST(ExpireObj, EmptyOrGarbageTimesChangeNothing) {
  struct Case {
    std::string report, expire, now;
  } cases[] = {
      {"", "2024-01-11 00:00:00", "2024-01-03 00:00:00"},
      {"2024-01-01 00:00:00", "", "2024-01-03 00:00:00"},
      {"", "", ""},
      {"2024-01-01 00:00:00", "2024-01-11 00:00:00", ""},
      {"garbage", "2024-01-11 00:00:00", "2024-01-03 00:00:00"},
      {"2024-01-01 00:00:00", "2024-02-30 00:00:00", "2024-01-03 00:00:00"},
      {"2024-01-01 00:00:00", "2024-01-11 00:00:00", "2024-01-03"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report + "|" + c.expire + "|" + c.now);
    ExpireObj e;
    e.reportTime = c.report;
    e.expireTime = c.expire;
    e.nowTime = c.now;
    // Values unlike the defaults, so a reset to zero shows up as well as a partial calculation.
    e.percent = 33;
    e.totalDay = 1.5;
    e.leftDay = -2;
    e.useDay = 4;
    calcExpireObj(e);
    EXPECT_EQ(e.percent, 33);
    EXPECT_EQ(e.totalDay, 1.5);
    EXPECT_EQ(e.leftDay, -2);
    EXPECT_EQ(e.useDay, 4);
    // With a fresh object the numbers stay zero, and the three times are written back as given,
    // even the unreadable ones.
    EXPECT_EQ(json::encode(measured(c.report, c.expire, c.now)),
              json::encode(ExpireObj{0, c.report, c.expire, c.now, 0, 0, 0}));
  }
}

// A claim of a start or an approval outlives the longest call its holder may
// wait for: with an hour's request time limit it is not taken as abandoned
// after ten minutes.
TEST(ClaimLease, OutlivesTheLongestCallToThePlatformCore) {
  const auto saved = vetrik::globalConfig.corvane;
  vetrik::globalConfig.corvane.connectTimeout = 5;
  vetrik::globalConfig.corvane.requestTimeout = 3600;
  auto now = vetrik::parseTimeStamp(vetrik::nowTimeStamp());
  auto stale = vetrik::parseTimeStamp(vetrik::store::staleClaimsBefore());
  vetrik::globalConfig.corvane = saved;
  ASSERT_TRUE(now && stale);
  EXPECT_NEAR(static_cast<double>(*now - *stale), 600 + 3605, 2);
}
