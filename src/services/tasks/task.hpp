// Service functions of tasks: the plugin interface (form metadata of a task
// node, task creation), the task list with the operations offered, status
// changes with their operation-log rows, the rights on a task, saving and
// approving the task form with the callback to the platform core, and the
// task detail with the request's timeline.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "models/query.hpp"
#include "models/tables.hpp"
#include "models/task.hpp"
#include "store/list_query.hpp"
#include "services/jobs/expire.hpp"

namespace vetrik::services {

inline constexpr const char* kTaskStatusCreated = "created";
inline constexpr const char* kTaskStatusMarked = "marked";
inline constexpr const char* kTaskStatusDoing = "doing";
inline constexpr const char* kTaskStatusDone = "done";

// The current local time as a time stamp.

// --- the task row -----------------------------------------------------------------

// "select * from task where id=?"; no row fails with "Can not find any task with id:%s ".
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

// --- rights

// The statements of the two checks for the roles: the task taskId among
// the tasks shown to them, and one such task of the request requestId.
Result<std::vector<store::Statement>> taskRightStatements(const std::string& taskId, const std::string& requestId,
                                                    const std::vector<std::string>& roles);

// --- list and status changes ----------------------------------------------------------

inline constexpr const char* kPagingWithoutPageable = "Param pageable can not empty when paging is true ";

struct TaskListResult {
  models::PageInfo pageInfo;
  std::vector<models::TaskListObj> rows;
};

Result<TaskListResult> ListTask(const models::QueryRequestParam& param, const std::vector<std::string>& roles,
                                const std::string& user);
// The statements of the list for the roles: the counts of the tasks of the
// roles' task templates and of the template-less tasks of their report roles,
// and the rows of both (without LIMIT).
Result<store::ListStatements> taskListStatements(const models::QueryRequestParam& param,
                                          const std::vector<std::string>& roles);
// Of the given task templates, id -> the names of its "USE" roles; empty when the read fails.
std::map<std::string, std::vector<std::string>> getTaskTemplateRoles(const std::vector<std::string>& taskTemplates);
// The roles named in a report-role text (",r1,r2," gives r1, r2); none for an
// empty text; a text that cannot hold the commas around its roles fails.
Result<std::vector<std::string>> reportRoleList(const std::string& reportRole);

// "mark", "start" or "quit"; answers the task after the change.
Result<models::TaskTable> ChangeTaskStatus(const std::string& taskId, const std::string& user,
                                           const std::string& operation);

// --- plugin interface -------------------------------------------------------------

struct TaskFormStruct {
  std::string formMetaId;
  std::vector<models::TaskMetaResultItem> items;
};
Result<TaskFormStruct> GetTaskFormStruct(const std::string& procInstId, const std::string& nodeDefId);

struct PluginTaskCreateResult {
  models::PluginTaskCreateOutputObj output;  // exists on every path
  std::string taskId;
  Error err;
};
PluginTaskCreateResult PluginTaskCreate(const models::PluginTaskCreateRequestObj& input,
                                        const std::string& callbackRequestId, const std::string& dueDate,
                                        const std::vector<std::string>& allowedOptions);

// Items of a form template by id; empty when the read fails.
std::map<std::string, models::FormItemTemplateTable> getFormItemTemplateMap(const std::string& formTemplateId);
// The latest value of each custom item (no entity) of the form template in
// the request's forms, as new rows of the form formId.
Result<std::vector<models::FormItemTable>> getLastCustomFormItem(const std::string& requestId,
                                                                 const std::string& formTemplateId,
                                                                 const std::string& formId);
// ",r1,r2," from "r1,r2" (empty parts dropped); "" when no role is named.
std::string remakeTaskReportRole(const std::string& roleName);

// --- saving and approval -----------------------------------------------------------

// A form value as the database binds it: texts, numbers, booleans and null as
// they are; a list or an object fails with a message naming attrName.
Result<store::Value> jsonColumnValue(const boost::json::value& v, const std::string& attrName);

// Fails with "Form:%s:%s data:%s can not empty " for a required value left null or empty.
Error validateFormRequire(const models::RequestPreDataTableObj& table);

Error SaveTaskForm(const std::string& taskId, const std::string& user,
                   const std::vector<models::RequestPreDataTableObj>& formData, const std::string& comment,
                   const std::string& choseOption);
Error ApproveTask(const std::string& taskId, const std::string& user, const std::string& userToken,
                  const std::vector<models::RequestPreDataTableObj>& formData, const std::string& comment,
                  const std::string& choseOption);

struct ApproveCallbackParam {
  models::PluginTaskCreateResp body;
  std::string callbackUrl;
  // The body of an earlier callback of the task that got no answer (the
  // task's callback_data while it is not done); empty when none.
  std::string earlierCallback;
};
Result<ApproveCallbackParam> getApproveCallbackParam(const std::string& taskId);

// --- detail and timeline -------------------------------------------------------------

// The request step, the request's tasks up to this one with their forms, and
// the progress steps with the step of this task's template active.
Result<models::TaskQueryResult> GetTask(const std::string& taskId);
Result<models::TaskQueryObj> queryTaskForm(const models::TaskTable& task);
// "Start" and one step per task template of the request template.
Result<std::vector<models::TaskQueryTimeStep>> getRequestTimeStep(const std::string& requestTemplateId);

}  // namespace vetrik::services
