// store/tasks: the statements of tasks, their forms and their list. Part of the store, the only room with
// SQL text (see store/engine.hpp).
//
// The statements of task rows: reading a task, its creation with its form,
// the status changes with their operation-log rows, the approval claim and
// the ends of an approval; and the rows a task is made from or shown with
// (the request of a process instance, the task template of a node, the
// request and progress steps of a detail).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "models/tables.hpp"
#include "models/task.hpp"
#include "store/claim.hpp"
#include "store/engine.hpp"
#include "store/tasks/task_forms.hpp"

namespace vetrik::store {

// --- reading ---------------------------------------------------------------------

// The task row: "select * from task where id=?"; nullopt when there is none.
Result<std::optional<models::TaskTable>> taskById(const std::string& id);
// What a refused change of the task is answered by; nullopt when there is no row.
Result<std::optional<models::TaskClaimState>> taskClaimState(const std::string& id);
// The ids of the request's tasks, newest first.
Result<std::vector<std::string>> taskIdsOfRequest(const std::string& requestId);
// The request's tasks reported up to reportTime, oldest first.
Result<std::vector<models::TaskTable>> requestTasksUpTo(const std::string& requestId, const std::string& reportTime);

// --- creation ---------------------------------------------------------------------

// The requests of a process instance (id, form, template, emergency, reporter).
Result<std::vector<models::RequestTable>> requestsOfInstance(const std::string& procInstId);
// The task templates of the request template at the node nodeDefId.
Result<std::vector<models::TaskTemplateTable>> taskTemplatesOfNode(const std::string& requestTemplateId,
                                                                   const std::string& nodeDefId);
// Inserts a task without form input in a transaction of its own: its id,
// name, description, status, callback path and parameter, reporter, report
// roles, expiry, callback request id, options and handler, reported and
// made by "system" at now, without process ids, node or emergency.
Error insertTaskWithoutForm(const models::TaskTable& task, const std::string& now);
// Inserts a task with its form and form rows in one transaction with
// foreign-key checks off. The task's cache holds the form input as sent;
// taskTemplate is its task template id, or NULL for a task no request owns.
Error insertTaskWithForm(const models::TaskTable& task, const Value& taskTemplate, const models::FormTable& form,
                         const std::vector<FormItemWrite>& items, const std::string& now);

// --- status changes ------------------------------------------------------------------

// Sets the status, with user as handler and last updater, of a task not done
// and held by no live approval claim (none, or one below staleBefore).
Result<int64_t> takeTask(Tx& tx, const std::string& id, const std::string& status, const std::string& user,
                         const std::string& now, const std::string& staleBefore);
// As takeTask, for a task that user handles: the handler stays.
Result<int64_t> setHandledTaskStatus(Tx& tx, const std::string& id, const std::string& status,
                                     const std::string& user, const std::string& now,
                                     const std::string& staleBefore);
// Writes the operation_log row (with a new id) of an operation on the task.
Result<int64_t> insertTaskOperationLog(Tx& tx, const std::string& taskId, const std::string& operation,
                                       const std::string& user, const std::string& now);

// --- approval ----------------------------------------------------------------------

// Takes the approval claim of a task not done that holds none or an abandoned one.
Result<int64_t> claimTaskApproval(const std::string& id, const Claim& claim);
// Gives back the approval claim while the task holds claimToken.
Result<int64_t> releaseTaskApproval(const std::string& id, const std::string& claimToken);
// After an accepted callback: the task's callback_data, result, chose_option,
// status and last update (from task, by task.id), its claim cleared; run
// again like a transaction when it is a deadlock victim or its lock wait
// runs out.
Result<int64_t> finishApprovedTask(const models::TaskTable& task);
// The callback found no process instance: the task is done, its claim cleared.
Result<int64_t> finishTaskWithoutInstance(const std::string& id, const std::string& user, const std::string& now);
// Records an accepted callback that could not finish the task: the body sent
// and the accepted claim, while the task holds claimToken; run again as
// finishApprovedTask is.
Result<int64_t> markAcceptedCallback(const std::string& id, const std::string& bodyText,
                                     const std::string& acceptedClaim, const std::string& claimToken);
// Finishes a task whose accepted claim is approveClaim: "done" at now, the
// claim cleared; run again as finishApprovedTask is.
Result<int64_t> finishAcceptedTask(const std::string& id, const std::string& approveClaim, const std::string& now);
// Keeps the approval claim after a callback whose outcome is not known, with
// the body sent as callback_data (keepUnknownOutcome, logged as "Callback
// outcome unknown" under "task").
KeptClaim markUnknownCallback(const std::string& id, const Claim& claim, const std::string& bodyText,
                             const Error& cause);

// --- the request and progress steps of a detail ---------------------------------------

// The request row: "select * from request where id=?"; nullopt when there is none.
Result<std::optional<models::RequestTable>> timelineRequest(const std::string& requestId);
// The template of the request (every column).
Result<std::vector<models::RequestTemplateTable>> timelineRequestTemplate(const std::string& requestId);
// The id and name of a request template.
Result<std::vector<models::RequestTemplateTable>> timelineTemplate(const std::string& requestTemplateId);
// The id and name of each task template of a request template.
Result<std::vector<models::TaskTemplateTable>> timelineTaskTemplates(const std::string& requestTemplateId);

}  // namespace vetrik::store
