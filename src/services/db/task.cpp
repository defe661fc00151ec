// The task row, the operations offered on it, the rights on tasks, the task
// list and the status changes.
#include "services/db/task.hpp"

#include <set>

#include "common/log/log.hpp"
#include "services/db/expire.hpp"
#include "services/db/request.hpp"
#include "services/db/request_bind.hpp"
#include "shared/guid/guid.hpp"

namespace vetrik::db {

using models::TaskTable;

// No row is an error, never an empty task, so a caller that gets a value holds a real row.
// ChangeTaskStatus relies on this to report an unknown id.
Result<TaskTable> getSimpleTask(const std::string& taskId) {
  std::vector<TaskTable> rows;
  if (Error err = Query(rows, "select * from task where id=?", {taskId})) return err;
  if (rows.empty()) return Error(strf("Can not find any task with id:%s ", taskId));
  return std::move(rows.front());
}

// Mirrors the conditions of ChangeTaskStatus: "start" needs the current handler, while "mark"
// makes its caller the handler. For a marked task held by u1, u1 gets "start" and u2 gets "mark".
// The test for an empty handler keeps an empty user from matching a task nobody holds. Any other
// status, done included, offers nothing.
std::vector<std::string> taskOperationOptions(const std::string& status, const std::string& handler,
                                              const std::string& user) {
  if (status == kTaskStatusCreated) return {"mark"};
  if (status == kTaskStatusMarked || status == kTaskStatusDoing) {
    if (!handler.empty() && handler == user) return {"start"};
    return {"mark"};
  }
  return {};
}

Error taskDoneError(const TaskTable& task) {
  return Error(strf("Task aleary done with %s %s ", task.updatedBy, task.updatedTime));
}

// --- rights ---------------------------------------------------------------------

namespace {

// The tasks shown to the roles, as a derived table: the tasks of the task
// templates that one of the roles uses, and the tasks without task template
// whose report roles name one of them (a role with a comma on each side).
// The two sets never share a row (a task has a task template or has none), so
// one select with both conditions gives the rows of their union; unlike a
// UNION it is merged into the outer query instead of being copied, whole rows
// and all, into a temporary table on every list call.
struct RoleTasks {
  // Ends in the alias t1, by which the outer query must name its columns. The params stand in the
  // order of the placeholders, so an outer query appends its own after them.
  std::string sql;
  std::vector<Value> params;
};

// Needs at least one role: with none, the group of report role conditions would be an empty pair
// of brackets, which is no valid SQL. The callers return before this when roles is empty. For the
// roles a and b the params are a, b, "%,a,%", "%,b,%".
RoleTasks roleTasks(const std::vector<std::string>& roles) {
  RoleTasks out;
  auto list = createListParams(roles, "");
  out.params = list.params;
  std::string likes;
  for (const auto& role : roles) {
    if (!likes.empty()) likes += " or ";
    likes += "report_role like ?";
    // The commas belong to the pattern, so that the role "ops" matches ",dev,ops," but not
    // ",devops,".
    out.params.emplace_back("%," + role + ",%");
  }
  // The brackets around the like conditions matter: "and" binds tighter than "or", so without them
  // the test for a null task template would cover only the first role.
  out.sql = "(select * from task where task_template in (select task_template from task_template_role where "
            "role_type='USE' and `role` in (" +
            list.placeholders + ")) or (task_template is null and (" + likes + "))) t1";
  return out;
}

}  // namespace

Result<bool> CanWorkOnTask(const std::string& taskId, const std::vector<std::string>& roles) {
  auto exists = QueryMaps("select id from task where id=?", {taskId});
  if (!exists) return exists.error();
  // An id without a row answers true, even with no roles, so true does not prove that the task
  // exists. CanReadTask passes this answer on.
  if (exists->empty()) return true;
  if (roles.empty()) return false;
  RoleTasks tasks = roleTasks(roles);
  tasks.params.emplace_back(taskId);
  auto rows = QueryMaps("select t1.id from " + tasks.sql + " where t1.id=?", tasks.params);
  if (!rows) return rows.error();
  return !rows->empty();
}

// The right to work on a task includes reading it; failing that, the right to read the task's
// request decides.
Result<bool> CanReadTask(const std::string& taskId, const std::string& user, const std::vector<std::string>& roles) {
  auto work = CanWorkOnTask(taskId, roles);
  // Hands back an error as well as a yes; only a clear no goes on to the request.
  if (!work || *work) return work;
  auto task = getSimpleTask(taskId);
  if (!task) return task.error();
  if (task->request.empty()) return false;
  return CanReadRequest(task->request, user, roles);
}

// Wider than CanReadRequest: a role that may work on at least one task of the request may use its
// data too.
Result<bool> CanUseRequestData(const std::string& requestId, const std::string& user,
                               const std::vector<std::string>& roles) {
  auto read = CanReadRequest(requestId, user, roles);
  // The test for empty roles also keeps roleTasks from being called without a role.
  if (!read || *read || roles.empty()) return read;
  RoleTasks tasks = roleTasks(roles);
  tasks.params.emplace_back(requestId);
  auto rows = QueryMaps("select t1.id from " + tasks.sql + " where t1.request=? limit 1", tasks.params);
  if (!rows) return rows.error();
  return !rows->empty();
}

// --- list -----------------------------------------------------------------------

std::map<std::string, std::vector<std::string>> getTaskTemplateRoles() {
  std::map<std::string, std::vector<std::string>> out;
  std::vector<models::TaskTemplateRoleTable> rows;
  // A failed query gives an empty map, not an error; ListTask then takes the handling roles from
  // each task's report role.
  if (Query(rows, "select * from task_template_role where role_type='USE' order by task_template", {})) return out;
  for (const auto& row : rows) out[row.taskTemplate].push_back(row.role);
  return out;
}

// Cuts off the first and last character and splits the rest: ",a,b," becomes "a,b" and then a and
// b. A text of one character is refused, since size() - 2 would wrap around to a huge unsigned
// number.
Result<std::vector<std::string>> reportRoleList(const std::string& reportRole) {
  if (reportRole.empty()) return std::vector<std::string>{};
  if (reportRole.size() < 2) return Error(strf("Task report role is illegal:%s ", reportRole));
  return splitText(reportRole.substr(1, reportRole.size() - 2), ',');
}

static const char* kTaskListColumns =
    "t1.id,t1.name,t1.description,t1.form,t1.status,t1.version,t1.request,t1.task_template,t1.node_name,t1.reporter,"
    "t1.report_role,t1.report_time,t1.emergency,t1.handler,t1.created_by,t1.created_time,t1.updated_by,"
    "t1.updated_time,t1.expire_time";

Result<TaskListResult> ListTask(const models::QueryRequestParam& param, const std::vector<std::string>& roles,
                                const std::string& user) {
  // Must come before the page fields are read, since pageable is dereferenced below whenever
  // paging is set.
  if (param.paging && !param.pageable) return Error(kPagingWithoutPageable);
  TaskListResult result;
  if (param.paging) {
    result.pageInfo.startIndex = param.pageable->startIndex;
    result.pageInfo.pageSize = param.pageable->pageSize;
  }
  // Without roles no task is visible; the answer is an empty list that still carries the requested
  // page.
  if (roles.empty()) return result;

  TransFiltersParam filterParam;
  filterParam.IsStruct = true;
  filterParam.StructObj = &getJsonToColumnMap<TaskTable>;
  filterParam.Prefix = "t1";
  filterParam.PrimaryKey = "id";
  FilterSql filter = transFiltersToSQL(param, filterParam);

  RoleTasks tasks = roleTasks(roles);
  std::vector<Value> params = std::move(tasks.params);
  // The filter text follows a finished condition directly, so it has to bring its own connecting
  // "and".
  std::string sql = std::string("select ") + kTaskListColumns + " from " + tasks.sql + " where t1.del_flag=0 " +
                    filter.filterSql;
  // Placeholders are filled by position: roles first, then filters, then the two page numbers.
  params.insert(params.end(), filter.params.begin(), filter.params.end());
  if (param.paging) {
    // Counted before LIMIT is added, so the total covers all matching tasks and not just the page.
    result.pageInfo.totalRows = queryCount(sql, params);
    // The offset comes first: startIndex 20 with pageSize 10 skips 20 rows and returns up to 10.
    sql += " LIMIT ?,? ";
    params.emplace_back(param.pageable->startIndex);
    params.emplace_back(param.pageable->pageSize);
  }
  if (Error err = Query(result.rows, sql, params)) return err;

  auto templateRoles = getTaskTemplateRoles();
  std::vector<std::string> requestIds;
  std::set<std::string> seen;
  for (auto& task : result.rows) {
    task.operationOptions = taskOperationOptions(task.status, task.handler, user);
    if (auto it = templateRoles.find(task.taskTemplate); it != templateRoles.end()) {
      task.handleRoles = it->second;
    } else {
      // One malformed report role fails the whole list.
      auto handleRoles = reportRoleList(task.reportRole);
      if (!handleRoles) return handleRoles.error();
      task.handleRoles = std::move(*handleRoles);
    }
    // Several tasks may share a request; the set lets each id into the query once.
    if (!task.request.empty() && seen.insert(task.request).second) requestIds.push_back(task.request);
  }

  std::map<std::string, models::RequestTable> requests;
  // An empty id list would leave "in ()", which MySQL rejects.
  if (!requestIds.empty()) {
    auto ids = createListParams(requestIds, "");
    std::vector<models::RequestTable> rows;
    Error err = Query(rows,
                      "select t1.id,t1.name,t1.reporter,t1.report_time,t2.name as request_template from request t1 "
                      "left join request_template t2 on t1.request_template=t2.id where t1.id in (" +
                          ids.placeholders + ")",
                      ids.params);
    // A failed lookup does not fail the list: the tasks are returned without their request object
    // and keep their own reporter.
    if (!err) {
      for (auto& row : rows) requests[row.id] = std::move(row);
    }
  }

  std::string now = nowTimeStamp();
  for (auto& task : result.rows) {
    if (auto it = requests.find(task.request); it != requests.end()) {
      task.requestObj = it->second;
      task.reporter = "vetrik";
    }
    if (!task.expireTime.empty()) {
      task.expireObj.reportTime = task.reportTime;
      task.expireObj.expireTime = task.expireTime;
      // The clock of a done task stops at its last update: updated at 10:00 and listed at 12:00,
      // it is measured at 10:00.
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
  execAction change;
  if (operation == "mark") {
    // Has no condition on the handler, so marking takes over a task that another user holds.
    change = {"update task set status=?,handler=?,updated_by=?,updated_time=? where id=? and status<>'done'",
              {kTaskStatusMarked, user, user, now, taskId}};
  } else if (operation == "start" || operation == "quit") {
    // "quit" goes back to marked and leaves the handler in place, so the same user can start
    // again.
    change = {"update task set status=?,updated_by=?,updated_time=? where id=? and status<>'done' and handler=?",
              {operation == "start" ? kTaskStatusDoing : kTaskStatusMarked, user, now, taskId, user}};
  } else {
    return Error("operation illegal");
  }
  bool changed = true;
  Error err = withTransaction([&](Tx& tx) -> Error {
    changed = true;  // a run again answers by its own outcome
    auto updated = tx.Exec(change.Sql, change.Param);
    if (!updated) return updated.error();
    if (*updated == 0) {
      changed = false;
      // This error only ends the transaction; its text never reaches the caller, because changed
      // is tested before err.
      return Error("unchanged");
    }
    // Written in the same transaction as the update, so a failed log entry makes the status change
    // fail too.
    auto logged = tx.Exec("insert into operation_log(id,task,operation,operator,op_time) value (?,?,?,?,?)",
                          {guid::CreateGuid(), taskId, operation, user, now});
    return logged ? Error() : logged.error();
  });
  if (!changed) {
    // The update does not tell why no row matched, so the task is read again to find out: unknown
    // id, already done, or held by another handler.
    auto task = getSimpleTask(taskId);
    if (!task) return task.error();
    if (task->status == kTaskStatusDone) return taskDoneError(*task);
    return Error(strf("Task handler is %s ", task->handler));
  }
  if (err) return err;
  // Read after the transaction, so the caller gets the stored row, with the options that follow
  // from its new status.
  auto task = getSimpleTask(taskId);
  if (!task) return task.error();
  task->operationOptions = taskOperationOptions(task->status, task->handler, user);
  return task;
}

}  // namespace vetrik::db
