#include "services/jobs/expire.hpp"

#include <cstdio>
#include <cstdlib>

namespace vetrik::services {

namespace {

constexpr int64_t kDaySeconds = 86400;
// Seconds from 0000-01-01 00:00:00 to 9999-12-31 23:59:59 span fewer days than this.
constexpr int64_t kMaxDays = 10000LL * 366;

// A number brought to the given decimals by writing it in fixed-point
// notation and reading it back: nearest value, exact halves to even.
double roundTo(double v, int decimals) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return std::strtod(buf, nullptr);
}

}  // namespace

std::string calcExpireTime(std::string_view start, int64_t days) {
  auto t = parseTimeStamp(start);
  if (!t) return {};
  if (days > kMaxDays || days < -kMaxDays) return {};
  return formatTimeStamp(*t + days * kDaySeconds);
}

void calcExpireObj(models::ExpireObj& expire) {
  if (expire.reportTime.empty() || expire.expireTime.empty()) return;
  auto report = parseTimeStamp(expire.reportTime);
  auto end = parseTimeStamp(expire.expireTime);
  auto now = parseTimeStamp(expire.nowTime);
  if (!report || !end || !now) return;
  const double total = static_cast<double>(*end - *report);
  const double used = static_cast<double>(*now - *report);
  double percent;
  if (total == 0) {
    percent = *now >= *end ? 100 : 0;
  } else {
    percent = used / total * 100;
  }
  expire.percent = roundTo(percent, 0);
  expire.totalDay = roundTo(total / kDaySeconds, 3);
  expire.useDay = roundTo(used / kDaySeconds, 3);
  expire.leftDay = roundTo((total - used) / kDaySeconds, 3);
}


}  // namespace vetrik::services
