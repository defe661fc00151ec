/*
 * Builds the texts a claim column holds and judges a claim's age from that text alone. A plain or
 * unknown-outcome value begins with its time stamp and is compared as text with the stamp one
 * lease ago; keepUnknownOutcome writes the marked value to the row.
 */
#include "store/claim.hpp"

#include <chrono>
#include <string_view>

#include "common/log/log.hpp"
#include "common/time_stamp.hpp"
#include "models/config.hpp"
#include "shared/guid/guid.hpp"
#include "store/lists/list_query.hpp"

namespace vetrik::store {

int64_t claimLeaseSeconds() {
  // Rounded up to whole seconds: limits of 1.5 s and 30 s give 32, a lease of 632 seconds.
  auto call = std::chrono::ceil<std::chrono::seconds>(globalConfig.corvane.connectLimit() +
                                                      globalConfig.corvane.requestLimit());
  return kClaimLeaseSeconds + call.count();
}

// Time stamps compare as texts; a claim's value starts with its own.
static std::string leaseStart(const std::string& now) {
  auto seconds = parseTimeStamp(now);
  return seconds ? formatTimeStamp(*seconds - claimLeaseSeconds()) : std::string();
}

Claim newClaim() {
  // One clock reading serves both fields, so they lie exactly one lease apart.
  std::string now = nowTimeStamp();
  return Claim{now + " " + guid::CreateGuid(), leaseStart(now)};
}

std::string staleClaimsBefore() { return leaseStart(nowTimeStamp()); }

// An accepted claim begins with "a", which sorts after any digit, so it stays live for good.
bool claimLive(const std::string& value) { return !value.empty() && value >= staleClaimsBefore(); }

std::string claimHeldUntil(const Claim& claim) {
  auto seconds = parseTimeStamp(claim.token.substr(0, 19));  // the time stamp before the id
  return seconds ? formatTimeStamp(*seconds + claimLeaseSeconds()) : std::string();
}

static constexpr std::string_view kUnknownSuffix = " unknown";
static constexpr std::string_view kAcceptedPrefix = "accepted ";

std::string unknownOutcomeClaim(const Claim& claim) { return claim.token + std::string(kUnknownSuffix); }

std::string acceptedClaim(const Claim& claim) { return std::string(kAcceptedPrefix) + claim.token; }

bool isAcceptedClaim(const std::string& value) { return value.starts_with(kAcceptedPrefix); }

KeptClaim keepUnknownOutcome(const char* markSql, std::vector<Value> first, const char* logMessage,
                             const char* rowKey, const std::string& id, const Claim& claim, const Error& cause) {
  KeptClaim kept{claimHeldUntil(claim), cause.text()};
  while (!kept.cause.empty() && kept.cause.back() == ' ') kept.cause.pop_back();
  serverLogger->error(logMessage,
                      {logger::String(rowKey, id), logger::String("heldUntil", kept.until), logger::Err(cause)});
  // The order must match the parameters of markSql. If the update fails, the error is only logged:
  // a row left unmarked keeps the plain value, with the same time stamp.
  first.insert(first.end(), {unknownOutcomeClaim(claim), id, claim.token});
  auto marked = Exec(markSql, first);
  if (!marked) {
    serverLogger->error("Try to mark the claim of an outcome not known fail",
                        {logger::String(rowKey, id), logger::Err(marked.error())});
  }
  return kept;
}

}  // namespace vetrik::store
