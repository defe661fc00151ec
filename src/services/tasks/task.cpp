// The task row, the operations offered on it, the rights on tasks, the task
// list and the status changes.
#include "services/tasks/task.hpp"

#include <set>

#include "common/log/log.hpp"
#include "store/claim.hpp"
#include "store/task_rows.hpp"
#include "services/jobs/expire.hpp"
#include "services/requests/request.hpp"
#include "services/requests/request_bind.hpp"

namespace vetrik::services {

using namespace store;

using models::TaskTable;

Result<TaskTable> getSimpleTask(const std::string& taskId) {
  auto task = store::taskById(taskId);
  if (!task) return task.error();
  if (!*task) return Error(strf("Can not find any task with id:%s ", taskId));
  return std::move(**task);
}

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

Error finishAcceptedApproval(const std::string& taskId, const std::string& approveClaim) {
  auto done = store::finishAcceptedTask(taskId, approveClaim, nowTimeStamp());
  Error err = done ? Error() : done.error();
  if (err) {
    serverLogger->error("Try to finish task with accepted callback fail",
                        {logger::String("task", taskId), logger::Err(err)});
  } else {
    serverLogger->info("Task with accepted callback finished", {logger::String("task", taskId)});
  }
  return err;
}

Error taskRefusal(const std::string& taskId, bool handlerChecked) {
  auto state = store::taskClaimState(taskId);
  if (!state) return state.error();
  if (!*state) return Error(strf("Can not find any task with id:%s ", taskId));
  const models::TaskClaimState& row = **state;
  if (row.status != kTaskStatusDone && store::isAcceptedClaim(row.approveClaim)) {
    if (Error err = finishAcceptedApproval(taskId, row.approveClaim)) return err;
    return taskRefusal(taskId, handlerChecked);
  }
  if (row.status == kTaskStatusDone) {
    TaskTable task;
    task.updatedBy = row.updatedBy;
    task.updatedTime = row.updatedTime;
    return taskDoneError(task);
  }
  if (!store::claimLive(row.approveClaim) && handlerChecked) return Error(strf("Task handler is %s ", row.handler));
  return Error(strf("Task %s is being approved,please try again later ", taskId));
}

// --- rights ---------------------------------------------------------------------

namespace {

// The text as a LIKE pattern that matches only itself, "!" being the escape
// character.
std::string likeLiteral(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '!' || c == '%' || c == '_') out += '!';
    out += c;
  }
  return out;
}

// The task templates that one of the roles uses, read over the role index.
Result<std::vector<std::string>> useTaskTemplates(const std::vector<std::string>& roles) {
  auto list = createListParams(roles, "");
  auto rows = QueryMaps("select distinct task_template from task_template_role where role_type='USE' and `role` in (" +
                            list.placeholders + ") and task_template is not null",
                        list.params);
  if (!rows) return rows.error();
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (auto& row : *rows) out.push_back(std::move(row["task_template"]));
  return out;
}

// The tasks shown to the roles, as conditions on the alias t1: the tasks of
// the task templates that one of the roles uses, and the tasks without task
// template whose report roles hold one of them (the role with a comma on each
// side, matched as it is written: "%" or "_" in a role name is no wildcard).
// The two sets never share a row (a task has a task template or has none),
// so the rows of either are counted apart: the first over the index of task
// templates alone.
struct RoleTasks {
  Statement byTemplate;    // empty Sql: no task template of the roles
  Statement byReportRole;  // empty Sql: no role

  // Both conditions joined with "or" (a condition that matches nothing without either).
  Statement either() const {
    Statement out;
    for (const Statement* part : {&byTemplate, &byReportRole}) {
      if (part->sql.empty()) continue;
      out.sql += out.sql.empty() ? "(" : " or ";
      out.sql += part->sql;
      out.params.insert(out.params.end(), part->params.begin(), part->params.end());
    }
    out.sql = out.sql.empty() ? "1=0" : out.sql + ")";
    return out;
  }
};

Result<RoleTasks> roleTasks(const std::vector<std::string>& roles) {
  RoleTasks out;
  if (roles.empty()) return out;
  auto templates = useTaskTemplates(roles);
  if (!templates) return templates.error();
  if (!templates->empty()) {
    auto list = createListParams(*templates, "");
    out.byTemplate = {"t1.task_template in (" + list.placeholders + ")", std::move(list.params)};
  }
  std::string likes;
  for (const auto& role : roles) {
    if (!likes.empty()) likes += " or ";
    likes += "t1.report_role like ? escape '!'";
    out.byReportRole.params.emplace_back("%," + likeLiteral(role) + ",%");
  }
  if (!likes.empty()) out.byReportRole.sql = "(t1.task_template is null and (" + likes + "))";
  return out;
}

}  // namespace

Result<std::vector<Statement>> taskRightStatements(const std::string& taskId, const std::string& requestId,
                                                    const std::vector<std::string>& roles) {
  auto tasks = roleTasks(roles);
  if (!tasks) return tasks.error();
  Statement cond = tasks->either();
  std::vector<Statement> out;
  out.push_back({"select t1.id from task t1 where t1.id=? and " + cond.sql, {taskId}});
  out.back().params.insert(out.back().params.end(), cond.params.begin(), cond.params.end());
  out.push_back({"select t1.id from task t1 where t1.request=? and " + cond.sql + " limit 1", {requestId}});
  out.back().params.insert(out.back().params.end(), cond.params.begin(), cond.params.end());
  return out;
}

// --- list -----------------------------------------------------------------------

std::map<std::string, std::vector<std::string>> getTaskTemplateRoles(const std::vector<std::string>& taskTemplates) {
  std::map<std::string, std::vector<std::string>> out;
  if (taskTemplates.empty()) return out;
  auto list = createListParams(taskTemplates, "");
  std::vector<models::TaskTemplateRoleTable> rows;
  if (Query(rows,
            "select * from task_template_role where role_type='USE' and task_template in (" + list.placeholders +
                ") order by task_template",
            list.params)) {
    return out;
  }
  for (const auto& row : rows) out[row.taskTemplate].push_back(row.role);
  return out;
}

Result<std::vector<std::string>> reportRoleList(const std::string& reportRole) {
  if (reportRole.empty()) return std::vector<std::string>{};
  if (reportRole.size() < 2) return Error(strf("Task report role is illegal:%s ", reportRole));
  return splitText(reportRole.substr(1, reportRole.size() - 2), ',');
}

// The request of each listed task and its template's name, read with the
// tasks: list_request_id is NULL for a task without a stored request.
static const char* kTaskRequestJoin =
    " left join request list_req on list_req.id=t1.request"
    " left join request_template list_req_rt on list_req_rt.id=list_req.request_template";
static const char* kTaskRequestColumns =
    ",list_req.id as list_request_id,list_req.name as list_request_name,list_req.reporter as list_request_reporter,"
    "list_req.report_time as list_request_report_time,list_req_rt.name as list_request_template";

static const char* kTaskListColumns =
    "t1.id,t1.name,t1.description,t1.form,t1.status,t1.version,t1.request,t1.task_template,t1.node_name,t1.reporter,"
    "t1.report_role,t1.report_time,t1.emergency,t1.handler,t1.created_by,t1.created_time,t1.updated_by,"
    "t1.updated_time,t1.expire_time";

Result<ListStatements> taskListStatements(const models::QueryRequestParam& param,
                                          const std::vector<std::string>& roles) {
  TransFiltersParam filterParam;
  filterParam.IsStruct = true;
  filterParam.StructObj = &getJsonToColumnMap<TaskTable>;
  filterParam.Prefix = "t1";
  filterParam.PrimaryKey = "id";
  ListFilter filter = listFilter(param, filterParam);
  if (param.paging && param.pageable) filter.orderForPaging();

  auto tasks = roleTasks(roles);
  if (!tasks) return tasks.error();
  // Tasks are flagged, never removed: del_flag is compared as the text it
  // holds, so that the indexes that start with the task template serve it.
  auto statement = [&](const std::string& columns, const Statement& cond) {
    return filteredStatement(std::string("select ") + columns + kTaskRequestColumns + " from task t1" +
                                 kTaskRequestJoin,
                             "t1.del_flag='0' and " + cond.sql, cond.params, filter);
  };
  ListStatements out;
  out.table = "task";
  std::vector<ListPart> parts;
  for (const Statement* part : {&tasks->byTemplate, &tasks->byReportRole}) {
    if (part->sql.empty()) continue;
    // Template-less tasks are matched on their report roles, which the
    // creation-order index does not hold: they are read over their own index.
    parts.push_back({{"t1.del_flag='0' and " + part->sql, part->params},
                     "idx_task_list",
                     part == &tasks->byTemplate ? "idx_task_created" : "",
                     "t1.created_time"});
    if (part == &tasks->byTemplate) {
      // Each task template's tasks, newest or oldest first, on the list index.
      parts.back().keyWhere = "t1.task_template=? and t1.del_flag='0'";
      parts.back().keys = part->params;
      parts.back().keyIndex = "idx_task_list";
    }
    out.counts.push_back(partCount("task t1", "t1.id", parts.back(), filter));
  }
  if (param.paging && param.pageable) {
    if (parts.empty()) parts.push_back({{"1=0", {}}, ""});
    out.page = [parts, filter, startIndex = param.pageable->startIndex,
                pageSize = param.pageable->pageSize](const std::vector<int64_t>& partCounts, int64_t tableRows) {
      return pageOfParts("task t1", std::string(kTaskListColumns) + kTaskRequestColumns, "t1.id", parts, filter,
                         startIndex, pageSize, partCounts, tableRows, kTaskRequestJoin);
    };
    out.rows = out.page({}, 0);
  } else {
    out.rows = statement(kTaskListColumns, tasks->either());
  }
  return out;
}

Result<TaskListResult> ListTask(const models::QueryRequestParam& param, const std::vector<std::string>& roles,
                                const std::string& user) {
  if (param.paging && !param.pageable) return Error(kPagingWithoutPageable);
  TaskListResult result;
  if (param.paging) {
    result.pageInfo.startIndex = param.pageable->startIndex;
    result.pageInfo.pageSize = param.pageable->pageSize;
  }
  if (roles.empty()) return result;

  auto statements = taskListStatements(param, roles);
  if (!statements) return statements.error();
  Statement rows = std::move(statements->rows);
  if (param.paging) {
    std::vector<int64_t> counts = countParts(statements->counts);
    for (int64_t n : counts) result.pageInfo.totalRows += n;
    rows = statements->page(counts, estimatedTableRows(statements->table));
  }
  auto page = queryRows(rows.sql, rows.params);
  if (!page) return page.error();
  appendRecords(*page, result.rows);
  // The requests read with the tasks, by the place of their columns.
  std::map<std::string, size_t> column;
  for (size_t i = 0; i < page->columns.size(); ++i) column[page->columns[i]] = i;
  auto text = [&](const std::vector<std::optional<std::string>>& row, const char* name) -> const std::optional<std::string>* {
    auto it = column.find(name);
    return it == column.end() || it->second >= row.size() ? nullptr : &row[it->second];
  };
  std::vector<std::optional<models::RequestTable>> requests(result.rows.size());
  for (size_t i = 0; i < page->rows.size() && i < requests.size(); ++i) {
    const auto& row = page->rows[i];
    const auto* id = text(row, "list_request_id");
    if (!id || !*id) continue;
    models::RequestTable request;
    request.id = **id;
    auto take = [&](const char* name, std::string& field) {
      if (const auto* v = text(row, name); v && *v) field = **v;
    };
    take("list_request_name", request.name);
    take("list_request_reporter", request.reporter);
    take("list_request_report_time", request.reportTime);
    take("list_request_template", request.requestTemplate);
    requests[i] = std::move(request);
  }

  std::vector<std::string> taskTemplates;
  std::set<std::string> seen;
  for (const auto& task : result.rows) {
    if (!task.taskTemplate.empty() && seen.insert(task.taskTemplate).second) taskTemplates.push_back(task.taskTemplate);
  }
  auto templateRoles = getTaskTemplateRoles(taskTemplates);
  for (auto& task : result.rows) {
    task.operationOptions = taskOperationOptions(task.status, task.handler, user);
    if (auto it = templateRoles.find(task.taskTemplate); it != templateRoles.end()) {
      task.handleRoles = it->second;
    } else {
      auto handleRoles = reportRoleList(task.reportRole);
      if (!handleRoles) return handleRoles.error();
      task.handleRoles = std::move(*handleRoles);
    }
  }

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
  if (!mark && operation != "start" && operation != "quit") return Error("operation illegal");
  bool changed = true;
  Error err = store::withTransaction([&](store::Tx& tx) -> Error {
    changed = true;  // a run again answers by its own outcome
    auto updated = mark ? store::takeTask(tx, taskId, kTaskStatusMarked, user, now, staleBefore)
                        : store::setHandledTaskStatus(tx, taskId,
                                                      operation == "start" ? kTaskStatusDoing : kTaskStatusMarked,
                                                      user, now, staleBefore);
    if (!updated) return updated.error();
    if (*updated == 0) {
      changed = false;
      return Error("unchanged");
    }
    auto logged = store::insertTaskOperationLog(tx, taskId, operation, user, now);
    return logged ? Error() : logged.error();
  });
  if (!changed) return taskRefusal(taskId, !mark);
  if (err) return err;
  auto task = getSimpleTask(taskId);
  if (!task) return task.error();
  task->operationOptions = taskOperationOptions(task->status, task->handler, user);
  return task;
}

}  // namespace vetrik::services
