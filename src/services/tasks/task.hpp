// services/tasks: the rules of tasks. The services are the rules of the
// system: the handlers call them; they call the store (the only SQL) and the
// clients of the outside services, never a handler.
//
// The task row and its status constants, the operations offered on a task,
// the refusal of a change that matched no row, the task list and the status
// changes with their operation-log rows. Task creation, saving and approval, and the detail have headers of
// their own (task_create, task_approve, task_detail); the rules of a task
// form's values are in task_form.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "models/query.hpp"
#include "models/tables.hpp"
#include "models/task.hpp"
#include "services/jobs/expire.hpp"
#include "store/lists/list_query.hpp"

namespace vetrik::services {

inline constexpr const char* kTaskStatusCreated = "created";
inline constexpr const char* kTaskStatusMarked = "marked";
inline constexpr const char* kTaskStatusDoing = "doing";
inline constexpr const char* kTaskStatusDone = "done";

// --- the task row -----------------------------------------------------------------

// The task row of this id; no row fails with "Can not find any task with id:%s ".
Result<models::TaskTable> getSimpleTask(const std::string& taskId);

// The status operations offered to user on a task: ["mark"] for a "created"
// task and for a "marked" or "doing" task of another handler, ["start"] for a
// "marked" or "doing" task that user handles, none for a "done" one.
std::vector<std::string> taskOperationOptions(const std::string& status, const std::string& handler,
                                              const std::string& user);

// The refusal of any change of a "done" task: "Task aleary done with %s %s ".
Error taskDoneError(const models::TaskTable& task);

// Why a change of a task matched no row: the task is missing, done, held by
// the claim of an approval ("Task %s is being approved,please try again later "),
// or, with handlerChecked, handled by another user ("Task handler is %s ").
// A task whose callback the platform core accepted is finished first and
// answered as done.
Error taskRefusal(const std::string& taskId, bool handlerChecked);

// Finishes a task whose callback the platform core accepted but whose row
// could not be set "done" then (its approval claim records the acceptance,
// callback_data the body sent): the task becomes "done" without a second
// callback. No error when another server finished it first.
Error finishAcceptedApproval(const std::string& taskId, const std::string& approveClaim);

// --- list and status changes ----------------------------------------------------------

struct TaskListResult {
  models::PageInfo pageInfo;
  std::vector<models::TaskListObj> rows;
};

// The tasks shown to the roles (none without roles), with the operations
// offered to user, their handle roles, requests and expiry.
Result<TaskListResult> ListTask(const models::QueryRequestParam& param, const std::vector<std::string>& roles,
                                const std::string& user);
// The roles named in a report-role text (",r1,r2," gives r1, r2); none for an
// empty text; a text that cannot hold the commas around its roles fails.
Result<std::vector<std::string>> reportRoleList(const std::string& reportRole);

// "mark", "start" or "quit"; answers the task after the change.
Result<models::TaskTable> ChangeTaskStatus(const std::string& taskId, const std::string& user,
                                           const std::string& operation);

}  // namespace vetrik::services
