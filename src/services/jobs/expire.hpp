// Expiry time and expiry progress of requests and tasks. Time stamps are
// "YYYY-MM-DD HH:MM:SS" wall-clock readings, all taken on one clock with no
// time zone conversion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/time_stamp.hpp"
#include "models/expire.hpp"

namespace vetrik::services {

// The time stamp `days` whole days after `start`; "" when start is not a time stamp.
std::string calcExpireTime(std::string_view start, int64_t days);

// Fills percent, totalDay, leftDay and useDay from the three time texts.
// Leaves them as they are when reportTime or expireTime is empty or any of the
// three texts is not a time stamp. A span of zero gives 100 per cent once the
// moment has reached the expiry time and 0 before it.
void calcExpireObj(models::ExpireObj& expire);

}  // namespace vetrik::services
