// Request templates: the manager's list and the manage-role check, create,
// update and the delete cascade, versions (confirm, fork, back to created),
// the process definitions and task nodes read from the platform core, and the
// renewal of stored process ids.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "models/platform.hpp"
#include "models/query.hpp"
#include "models/request_template.hpp"
#include "models/response.hpp"
#include "models/tables.hpp"
#include "store/list_query.hpp"
#include "services/jobs/expire.hpp"

namespace vetrik::services {

// --- one template, its roles -------------------------------------------------------

// The template row with that id.
Result<models::RequestTemplateTable> getSimpleRequestTemplate(const std::string& id);

// How a read inside a transaction locks the rows it reads until the end of
// the transaction: Shared keeps them from changing (others may share the
// lock), Exclusive also keeps other locking reads out.
enum class RowLock { Shared, Exclusive };

// getSimpleRequestTemplate inside a transaction, with the row locked.
Result<models::RequestTemplateTable> getSimpleRequestTemplate(store::Tx& tx, const std::string& id, RowLock lock);

// Whether one of the roles manages the template (role type MGMT); an error
// when the role rows cannot be read. Callers answer that error as the server
// error it is, not as a refusal.
Result<bool> isRequestTemplateManager(const std::string& requestTemplateId, const std::vector<std::string>& roles);

// Allows the call when one of the roles manages the template; the error of a
// failed read, or "Row data permission deny ".
Error CheckRequestTemplateRoles(const std::string& requestTemplateId, const std::vector<std::string>& roles);

// --- list ----------------------------------------------------------------------------

struct RequestTemplatePage {
  models::PageInfo pageInfo;
  std::vector<models::RequestTemplateQueryObj> contents;
};

// Checks the role filters of a list body: their values must be lists of role ids.
Error validateRequestTemplateQuery(const models::QueryRequestParam& param);

// The templates that the caller's roles manage, latest confirmed version of each line.
Result<RequestTemplatePage> QueryRequestTemplate(const models::QueryRequestParam& param, const std::string& userToken,
                                                 const std::vector<std::string>& roles);

// --- create, update, delete ---------------------------------------------------------

Error validateRequestTemplateParam(const models::RequestTemplateUpdateParam& param);
Result<models::RequestTemplateQueryObj> CreateRequestTemplate(const models::RequestTemplateUpdateParam& param);
Result<models::RequestTemplateQueryObj> UpdateRequestTemplate(const models::RequestTemplateUpdateParam& param);

// The delete cascade of a template that is not confirmed. With actionsOnly the
// statements are only built and handed back; otherwise they are run in one
// transaction that reads the template and what hangs on it with those rows
// locked, so a request created or a confirm made meanwhile is either seen
// by the cascade or finds the template gone.
Result<std::vector<store::Statement>> DeleteRequestTemplate(const std::string& id, bool actionsOnly);
// The delete of a template inside tx: what it cascades to is read with the
// rows locked, then deleted; the statements that ran.
Result<std::vector<store::Statement>> deleteRequestTemplateIn(store::Tx& tx, const std::string& id);

// --- versions -------------------------------------------------------------------------

// Confirms the template in one transaction with its row locked, so that it
// cannot be deleted between the checks and the update.
Error ConfirmRequestTemplate(const std::string& id);
Error ForkConfirmRequestTemplate(const std::string& id, const std::string& user);

// The statement that sets a template back to "created"; saves of its parts
// put it into their own transaction.
store::Statement getSetRequestTemplateToCreatedAction(const std::string& id, const std::string& user,
                                                const std::string& now);
// Sets a template back to "created" on its own; a failure is only logged.
void SetRequestTemplateToCreated(const std::string& id, const std::string& user);

std::string buildVersionNum(const std::string& version);
// Statements that copy a form template and its items under new ids.
Result<std::vector<store::Statement>> getFormCopyActions(const std::string& sourceFormTemplate,
                                                   const std::string& targetFormTemplate);
Result<std::vector<store::Statement>> getTaskTemplateRoleActions(const std::string& sourceTaskTemplate,
                                                           const std::string& targetTaskTemplate);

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

// --- process id renewal ------------------------------------------------------------------

// Renews the stored process definition id of this template (by key, or by
// name when the key is empty) and the node definition ids of its own task
// templates and their tasks.
Error SyncProcDefId(const std::string& requestTemplateId, const std::string& procDefId,
                    const std::string& procDefName, const std::string& procDefKey, const std::string& userToken);

struct ProcDefIdCheck {
  bool listed = false;    // the stored id is still listed
  std::string newId;      // its replacement when it is not
};
Result<ProcDefIdCheck> checkProDefId(const std::string& procDefId, const std::string& procDefName,
                                     const std::string& procDefKey, const std::string& userToken);

std::vector<store::Statement> getUpdateNodeDefIdActions(const std::string& requestTemplateId, const std::string& userToken);

}  // namespace vetrik::services
