// Request templates: the manage-role check, create, update and the delete
// cascade, and the process definitions and task nodes read from the platform
// core.
#pragma once

#include <optional>
#include "services/db/expire.hpp"
#include <string>
#include <vector>

#include "common/error.hpp"
#include "models/platform.hpp"
#include "models/query.hpp"
#include "models/request_template.hpp"
#include "models/response.hpp"
#include "models/tables.hpp"
#include "services/db/db.hpp"

namespace vetrik::db {

// The current local time as "2006-01-02 15:04:05".

// --- one template, its roles -------------------------------------------------------

// The template row with that id.
Result<models::RequestTemplateTable> getSimpleRequestTemplate(const std::string& id);

// Allows the call when one of the roles manages the template (role type MGMT).
Error CheckRequestTemplateRoles(const std::string& requestTemplateId, const std::vector<std::string>& roles);

// --- create, update, delete ---------------------------------------------------------

Error validateRequestTemplateParam(const models::RequestTemplateUpdateParam& param);
Result<models::RequestTemplateQueryObj> CreateRequestTemplate(const models::RequestTemplateUpdateParam& param);
Result<models::RequestTemplateQueryObj> UpdateRequestTemplate(const models::RequestTemplateUpdateParam& param);

// The delete cascade of a template that is not confirmed. With actionsOnly the
// statements are only built and handed back; otherwise they are run in one
// transaction.
Result<std::vector<execAction>> DeleteRequestTemplate(const std::string& id, bool actionsOnly);

// --- back to created ------------------------------------------------------------------

// The statement that sets a template back to "created"; saves of its parts
// put it into their own transaction.
execAction getSetRequestTemplateToCreatedAction(const std::string& id, const std::string& user,
                                                const std::string& now);
// Sets a template back to "created" on its own; a failure is only logged.
void SetRequestTemplateToCreated(const std::string& id, const std::string& user);

// --- process definitions and task nodes --------------------------------------------------

Result<std::optional<std::vector<models::ProcDefObj>>> GetCoreProcessListNew(const std::string& userToken);
Result<std::optional<std::vector<models::ProcAllDefObj>>> GetCoreProcessListAll(const std::string& userToken);

// The "subProcess" task nodes of the template's process definition, sorted by
// their ordered number. Node filter "template": task category "SUTN" only;
// "bind": nodes without dynamic binding "Y"; anything else: all.
Result<models::ProcNodeObjList> GetProcessNodesByProc(const models::RequestTemplateTable& requestTemplate,
                                                      const std::string& userToken, const std::string& nodeFilter);

// orderedNo as a number: 0 when it is empty or no whole number, the nearest
// limit beyond the 64-bit range.
int64_t orderedNumber(const std::string& orderedNo);

}  // namespace vetrik::db
