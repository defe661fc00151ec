// Claims of rows for actions that call out (the start of a request, the
// approval of a task), so that one action per row runs at a time across all
// servers on the database. A claim is a column holding the claim's time stamp
// and a new id, taken by one conditional update whose count of rows tells who
// holds it, and cleared when the action ends. A claim older than the lease is
// taken as abandoned (its server stopped before giving it back) and may be
// taken again.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "store/lists/list_query.hpp"

namespace vetrik::store {

// The lease of a claim beyond the longest call to the platform core that its
// action may wait for (connect and request time limits): a claim is never
// taken as abandoned while its holder may still be waiting for an answer.
inline constexpr int64_t kClaimLeaseSeconds = 600;
// The whole lease, in seconds, with the configured time limits.
int64_t claimLeaseSeconds();

struct Claim {
  std::string token;        // the column's value while held: time stamp, blank, id
  std::string staleBefore;  // a held value below this time stamp is abandoned
};

// A new claim taken now.
Claim newClaim();
// The time stamp below which a held claim counts as abandoned now.
std::string staleClaimsBefore();
// Whether a claim's value (empty: none) is held now, not yet abandoned.
bool claimLive(const std::string& value);
// The time stamp at which a held claim's lease runs out.
std::string claimHeldUntil(const Claim& claim);

// The claim's value once its call to the platform core ended with an outcome
// not known (the request went out, no answer came): the core may have done
// the work, and the interface has no key to ask about it later. The claim
// keeps its time stamp, so it holds until its lease runs out like any other.
std::string unknownOutcomeClaim(const Claim& claim);

// The claim's value once the platform core has accepted the call but the
// row could not be finished: it begins with a word, not a time stamp, so it
// never counts as abandoned, and no second call is made for the row.
std::string acceptedClaim(const Claim& claim);
bool isAcceptedClaim(const std::string& value);

// What keepUnknownOutcome leaves for the caller's answer.
struct KeptClaim {
  std::string until;  // when the claim's lease runs out
  std::string cause;  // the failure's text without its trailing blanks
};
// Keeps the claim of the row id after an outcome not known: markSql (taking
// the values of first, then the marked value, the id and the claim's value)
// marks it, and the server log's entry logMessage names the row under rowKey.
KeptClaim keepUnknownOutcome(const char* markSql, std::vector<Value> first, const char* logMessage,
                             const char* rowKey, const std::string& id, const Claim& claim, const Error& cause);

}  // namespace vetrik::store
