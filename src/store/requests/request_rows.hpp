// store/requests: the statements of requests, their forms and
// attachments. Part of the store, the only room with
// SQL text (see store/engine.hpp).
//
// The statements of request rows: reads of one request, its creation, edits,
// caches, submission, the claim and row update of its start, its termination,
// and the operation log of requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "models/tables.hpp"
#include "store/claim.hpp"
#include "store/engine.hpp"
#include "store/requests/form_rows.hpp"

namespace vetrik::store {

// --- reads of one request ------------------------------------------------------------

// The request's id, name, form, template, instance id and key, reporter,
// report time, emergency and status; nothing without row.
Result<std::optional<models::RequestTable>> requestById(const std::string& requestId);
// As requestById, with the data cache, expiry, expected and confirmation
// times and the handler.
Result<std::optional<models::RequestTable>> requestWithRootById(const std::string& requestId);
// Every column of the request's row.
Result<std::optional<models::RequestTable>> requestRowById(const std::string& requestId);
// The template id of the request.
Result<std::optional<std::string>> requestTemplateIdOf(const std::string& requestId);
// The data cache text of the request ("" when none is saved).
Result<std::optional<std::string>> requestCacheOf(const std::string& requestId);
// The bind cache text of the request ("" when none is saved).
Result<std::optional<std::string>> requestBindCacheOf(const std::string& requestId);
// The template row of the request.
Result<std::optional<models::RequestTemplateTable>> templateOfRequest(const std::string& requestId);
// The instance id and key of the request and its start claim.
Result<std::optional<models::RequestInstanceRow>> requestInstanceOf(const std::string& requestId);

// --- changes ---------------------------------------------------------------------------

// Inserts a new request: id, name, form, template, reporter, emergency,
// report roles, status, expiry and expected time, handler, creation and
// update of the row.
Error insertRequest(Tx& tx, const models::RequestTable& row);
// Sets name, expected time, emergency, handler and the update of the request row.id.
Error updateRequestFields(const models::RequestTable& row);
// Marks the request deleted.
Error markRequestDeleted(const std::string& requestId, const std::string& user, const std::string& now);
// Stores the data cache text of the request and rewrites its form rows as
// items, in one transaction: the request row first, so that saves of one
// request take their turns on its lock, where each one's read of the row would
// otherwise block the others' update of it at the end.
Error saveRequestDataCache(const std::string& requestId, const std::string& cacheText, const std::string& user,
                           const std::string& now, const std::vector<FormItemWrite>& items);
// Stores the bind cache of the request and sets it back to "Draft".
Error saveRequestBindCache(const std::string& requestId, const std::string& bindCacheText, const std::string& user,
                           const std::string& now);
// Sets the status of the request.
Error setRequestStatus(const std::string& requestId, const std::string& status, const std::string& user,
                       const std::string& now);
// The submission of row.id: status, reporter, report time, bind cache and the update of the row.
Error storeRequestSubmission(const models::RequestTable& row);
// Writes one operation_log row of a request.
Error insertRequestLog(const std::string& logId, const std::string& requestId, const std::string& operation,
                       const std::string& operatorName, const std::string& opTime);

// --- start and termination -------------------------------------------------------------

// Claims the start of the request when no live claim holds it and it has no
// instance, or one that was terminated; the rows claimed (0 or 1).
Result<int64_t> claimRequestStart(const std::string& requestId, const Claim& claim);
// Stores the started instance of row.id (handler, instance id and key,
// confirmation and expiry time, status, bind cache, update of the row) and
// gives the claim back, while the claim is still held; the rows changed.
Result<int64_t> storeStartedInstance(const models::RequestTable& row, const std::string& claimToken);
// Gives the start claim back while it is still held.
Result<int64_t> giveBackRequestStart(const std::string& requestId, const std::string& claimToken);
// Keeps the start claim of the request after a start whose outcome is not known.
KeptClaim keepUnknownRequestStart(const std::string& requestId, const Claim& claim, const Error& cause);
// Marks the request terminated while it holds the instance instanceId; the rows changed.
Result<int64_t> markRequestTerminated(const std::string& requestId, const std::string& instanceId,
                                      const std::string& user, const std::string& now);

}  // namespace vetrik::store
