// The task row, the operations offered on it, the task list and the status
// changes.
#include "services/tasks/task.hpp"

#include <set>

#include "common/log/log.hpp"
#include "services/jobs/expire.hpp"
#include "services/requests/request.hpp"
#include "services/requests/request_bind.hpp"
#include "services/requests/value_text.hpp"
#include "shared/guid/guid.hpp"
#include "store/claim.hpp"
#include "store/right_rows.hpp"
#include "store/tasks/task_list.hpp"
#include "store/tasks/task_rows.hpp"

namespace vetrik::services {

using models::TaskTable;

Result<TaskTable> getSimpleTask(const std::string& taskId) {
  auto task = store::taskById(taskId);
  // Two levels to unwrap: the outer one is a failed read, the inner one a read that found no row.
  if (!task) return task.error();
  if (!*task) return Error(strf("Can not find any task with id:%s ", taskId));
  return std::move(**task);
}

std::vector<std::string> taskOperationOptions(const std::string& status, const std::string& handler,
                                              const std::string& user) {
  if (status == kTaskStatusCreated) return {"mark"};
  if (status == kTaskStatusMarked || status == kTaskStatusDoing) {
    // The test for an empty handler keeps an unhandled task from matching an empty user and being
    // offered "start".
    if (!handler.empty() && handler == user) return {"start"};
    return {"mark"};
  }
  return {};
}

// Reads updatedBy and updatedTime and nothing else of the task, which lets taskRefusal pass a row
// with just these two filled in.
Error taskDoneError(const TaskTable& task) {
  return Error(strf("Task aleary done with %s %s ", task.updatedBy, task.updatedTime));
}

Error finishAcceptedApproval(const std::string& taskId, const std::string& approveClaim) {
  auto done = store::finishAcceptedTask(taskId, approveClaim, nowTimeStamp());
  // done is tested for failure alone; its value is not looked at, so an update that changed
  // nothing counts as success too.
  Error err = done ? Error() : done.error();
  if (err) {
    serverLogger->error("Try to finish task with accepted callback fail",
                        {logger::String("task", taskId), logger::Err(err)});
  } else {
    serverLogger->info("Task with accepted callback finished", {logger::String("task", taskId)});
  }
  return err;
}

// Runs after the caller's update matched no row and reads the state afresh, so it explains the row
// as it is now, which may differ from what the update met.
Error taskRefusal(const std::string& taskId, bool handlerChecked) {
  auto state = store::taskClaimState(taskId);
  if (!state) return state.error();
  if (!*state) return Error(strf("Can not find any task with id:%s ", taskId));
  const models::TaskClaimState& row = **state;
  if (row.status != kTaskStatusDone && store::isAcceptedClaim(row.approveClaim)) {
    if (Error err = finishAcceptedApproval(taskId, row.approveClaim)) return err;
    // Reads the state again after the finish, so that the answer carries the updatedBy and
    // updatedTime now stored in the row.
    return taskRefusal(taskId, handlerChecked);
  }
  if (row.status == kTaskStatusDone) {
    TaskTable task;
    task.updatedBy = row.updatedBy;
    task.updatedTime = row.updatedTime;
    return taskDoneError(task);
  }
  // A live claim comes before the handler as the reason, since it blocks the change whoever
  // handles the task. The last line also answers a caller without handlerChecked whose blocking
  // claim has ended since the update.
  if (!store::claimLive(row.approveClaim) && handlerChecked) return Error(strf("Task handler is %s ", row.handler));
  return Error(strf("Task %s is being approved,please try again later ", taskId));
}

// --- list -----------------------------------------------------------------------

Result<std::vector<std::string>> reportRoleList(const std::string& reportRole) {
  if (reportRole.empty()) return std::vector<std::string>{};
  // A single character cannot hold both outer commas, and size() - 2 below would wrap around for
  // it.
  if (reportRole.size() < 2) return Error(strf("Task report role is illegal:%s ", reportRole));
  // ",r1,r2," has 7 characters: substr(1, 5) leaves "r1,r2", cut into r1 and r2. ",," leaves ""
  // and so gives one empty role.
  return splitText(reportRole.substr(1, reportRole.size() - 2), ',');
}

Result<TaskListResult> ListTask(const models::QueryRequestParam& param, const std::vector<std::string>& roles,
                                const std::string& user) {
  // A caller without roles is shown no task.
  store::ListStatements statements;
  if (!roles.empty()) {
    auto found = store::taskListStatements(param, roles);
    if (!found) return found.error();
    statements = std::move(*found);
  }
  auto page = store::runPagedList(statements, param);
  if (!page) return page.error();
  TaskListResult result;
  result.pageInfo = page->pageInfo;
  store::appendRecords(page->rows, result.rows);
  // requests runs parallel to result.rows: requests[i] belongs to rows[i] in the last loop, so
  // rows must not be dropped or reordered in between.
  std::vector<std::optional<models::RequestTable>> requests = store::listedTaskRequests(page->rows);

  std::vector<std::string> taskTemplates;
  std::set<std::string> seen;
  for (const auto& task : result.rows) {
    // insert(...).second is true for the first sight of a template, so the role lookup after the
    // loop gets every template once, in one call for the whole page.
    if (!task.taskTemplate.empty() && seen.insert(task.taskTemplate).second) taskTemplates.push_back(task.taskTemplate);
  }
  auto templateRoles = store::taskTemplateUseRoles(taskTemplates);
  for (auto& task : result.rows) {
    task.operationOptions = taskOperationOptions(task.status, task.handler, user);
    // Tasks without a task template, or whose template has no entry in the map, take their roles
    // from the report role; an illegal report role there fails the whole list.
    if (auto it = templateRoles.find(task.taskTemplate); it != templateRoles.end()) {
      task.handleRoles = it->second;
    } else {
      auto handleRoles = reportRoleList(task.reportRole);
      if (!handleRoles) return handleRoles.error();
      task.handleRoles = std::move(*handleRoles);
    }
  }

  // Taken once, so that the open tasks of a page are measured against the same moment.
  std::string now = nowTimeStamp();
  for (size_t i = 0; i < result.rows.size(); ++i) {
    auto& task = result.rows[i];
    if (requests[i]) {
      task.requestObj = std::move(*requests[i]);
      task.reporter = "vetrik";
    }
    if (!task.expireTime.empty()) {
      task.expireObj.reportTime = task.reportTime;
      task.expireObj.expireTime = task.expireTime;
      // The clock of a done task stops at its last update, so its expiry no longer moves with the
      // time of the call.
      task.expireObj.nowTime = task.status == kTaskStatusDone ? task.updatedTime : now;
      calcExpireObj(task.expireObj);
    }
  }
  return result;
}

// --- status changes ---------------------------------------------------------------

Result<TaskTable> ChangeTaskStatus(const std::string& taskId, const std::string& user, const std::string& operation) {
  // One conditional update per change: a done task, and for "start" and
  // "quit" a task of another handler, match no row, whatever changes run on
  // other servers at the same moment; the count of rows decides the answer.
  std::string now = nowTimeStamp();
  // A task held by an approval takes no status change either, as it takes no
  // save: the approval decides how the task ends.
  std::string staleBefore = store::staleClaimsBefore();
  bool mark = operation == "mark";
  // An unknown operation is turned away before the transaction, so the choices below can treat
  // whatever is not "mark" or "start" as "quit".
  if (!mark && operation != "start" && operation != "quit") return Error("operation illegal");
  bool changed = true;
  Error err = store::withTransaction([&](store::Tx& tx) -> Error {
    changed = true;  // a run again answers by its own outcome
    // "mark" takes the task over for user whoever handled it; "start" and "quit" need user to be
    // the handler already. "quit" sets the status back to "marked", not to "created".
    auto updated = mark ? store::takeTask(tx, taskId, kTaskStatusMarked, user, now, staleBefore)
                        : store::setHandledTaskStatus(tx, taskId,
                                                      operation == "start" ? kTaskStatusDoing : kTaskStatusMarked,
                                                      user, now, staleBefore);
    if (!updated) return updated.error();
    if (*updated == 0) {
      changed = false;
      // The error ends the transaction before a log row is written. Its text does not reach the
      // caller, because changed is tested before err below.
      return Error("unchanged");
    }
    // Written in the same transaction as the status, so a failed log row also undoes the status
    // change.
    auto logged = store::insertTaskOperationLog(tx, taskId, operation, user, now);
    return logged ? Error() : logged.error();
  });
  // !mark tells taskRefusal whether the update looked at the handler; for "mark" another handler
  // is never the reason.
  if (!changed) return taskRefusal(taskId, !mark);
  if (err) return err;
  // Read again after the commit, so the options offered next follow from the stored status and
  // handler.
  auto task = getSimpleTask(taskId);
  if (!task) return task.error();
  task->operationOptions = taskOperationOptions(task->status, task->handler, user);
  return task;
}

}  // namespace vetrik::services
