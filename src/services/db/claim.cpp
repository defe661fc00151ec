#include "services/db/claim.hpp"

#include "services/db/expire.hpp"
#include "shared/guid/guid.hpp"

namespace vetrik::db {

// Time stamps compare as texts; a claim's value starts with its own.
static std::string leaseStart(const std::string& now) {
  auto seconds = parseTimeStamp(now);
  return seconds ? formatTimeStamp(*seconds - kClaimLeaseSeconds) : std::string();
}

Claim newClaim() {
  std::string now = nowTimeStamp();
  return Claim{now + " " + guid::CreateGuid(), leaseStart(now)};
}

std::string staleClaimsBefore() { return leaseStart(nowTimeStamp()); }

}  // namespace vetrik::db
