// Export of a request template as one JSON file, and its import in one or
// two phases: a file whose template id is stored unconfirmed is parked under
// a confirm token until its uploader confirms it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "models/request_template_export.hpp"

namespace vetrik::services {

// The template row with its forms, items, roles, task templates with their
// roles and its group. A failed read of any of them fails the export.
Result<models::RequestTemplateExport> RequestTemplateExport(const std::string& requestTemplateId);

// Whether a template with that id is stored; an error when it is stored with
// status "confirm".
Result<bool> checkImportExist(const std::string& requestTemplateId);

struct ImportResult {
  std::string confirmToken;  // non-empty: nothing was written, the uploader must confirm
  Error error;
  bool permissionDenied = false;  // the error is the refusal of the manage-role check
};

// With an empty confirm token: imports the record at once when no template
// has its id, parks it and answers a confirm token when an unconfirmed one
// has, refuses it when a confirmed one has. With a confirm token: takes the
// parked record of that token (given to the same operator less than
// kImportConfirmLifetime ago), deletes the stored template and imports the
// record in one transaction. The token is spent only when that transaction
// committed: after any failure it can be confirmed again, and while one
// confirmation runs with it, no other one gets it. The parked records live in
// this process only. Replacing a stored template needs one of the
// caller's roles to manage it.
ImportResult RequestTemplateImport(const models::RequestTemplateExport& record, const std::string& userToken,
                                   const std::string& confirmToken, const std::string& operatorName,
                                   const std::vector<std::string>& roles);

// How long a confirm token stays valid.
inline constexpr std::chrono::minutes kImportConfirmLifetime{30};

// The clock of the confirm tokens; an empty function restores the steady clock.
using ImportClock = std::function<std::chrono::steady_clock::time_point()>;
void setImportClock(ImportClock clock);

}  // namespace vetrik::services
