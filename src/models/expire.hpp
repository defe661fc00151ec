// Expiry progress of a task, as the task list shows it.
#pragma once

#include <string>

#include "common/json.hpp"

namespace vetrik::models {

struct ExpireObj {
  double percent = 0;      // share of the span passed, whole per cent; may be below 0 or above 100
  std::string reportTime;  // start of the span
  std::string expireTime;  // end of the span
  std::string nowTime;     // the moment measured
  double totalDay = 0;     // length of the span in days, three decimals
  double leftDay = 0;      // days from the moment to the end, negative once over
  double useDay = 0;       // days from the start to the moment
};
BOOST_DESCRIBE_STRUCT(ExpireObj, (), (percent, reportTime, expireTime, nowTime, totalDay, leftDay, useDay))

}  // namespace vetrik::models
