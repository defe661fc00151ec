// The columns of a task that the expiry notice job reads.
#pragma once

#include <cstdint>
#include <string>

#include "common/json.hpp"

namespace vetrik::models {

struct NotifyTaskRow {
  std::string id;
  std::string createdTime;
  std::string expireTime;
  int64_t notifyCount = 0;
  std::string notifyLease;  // until when a run's claim on the notice holds; empty once the notice went out
  std::string approveClaim;
};
BOOST_DESCRIBE_STRUCT(NotifyTaskRow, (), (id, createdTime, expireTime, notifyCount, notifyLease, approveClaim))

}  // namespace vetrik::models
