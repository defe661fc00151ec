/*
 * Builds claim tokens and the cutoff text that separates live claims from abandoned ones, both
 * from the current time stamp.
 */
#include "services/db/claim.hpp"

#include <chrono>

#include "common/http_client.hpp"
#include "services/db/expire.hpp"
#include "shared/guid/guid.hpp"

namespace vetrik::db {

int64_t claimLeaseSeconds() {
  // Rounded up so that a fraction never shortens the lease: limits of 2 s and 30.5 s give 600 + 33
  // = 633.
  auto call = std::chrono::ceil<std::chrono::seconds>(http::ConfiguredConnectTimeout() +
                                                      http::ConfiguredRequestTimeout());
  return kClaimLeaseSeconds + call.count();
}

// Time stamps compare as texts; a claim's value starts with its own.
static std::string leaseStart(const std::string& now) {
  auto seconds = parseTimeStamp(now);
  return seconds ? formatTimeStamp(*seconds - claimLeaseSeconds()) : std::string();
}

Claim newClaim() {
  // One clock reading serves both fields, so token and cutoff lie one lease apart.
  std::string now = nowTimeStamp();
  return Claim{now + " " + guid::CreateGuid(), leaseStart(now)};
}

std::string staleClaimsBefore() { return leaseStart(nowTimeStamp()); }

}  // namespace vetrik::db
