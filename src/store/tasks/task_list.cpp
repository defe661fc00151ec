/*
 * Builds the statements of the task list and turns what they read into requests and roles.
 * roleTasks splits the visible tasks into two conditions, by task template and by report role, and
 * taskListStatements makes a count and a list part from each one that is not empty. A paged list
 * reads the parts through pageOfParts, while an unpaged one joins them with either(). The request
 * columns are selected under list_request_ names, which listedTaskRequests looks up again, so the
 * select and that lookup must change together.
 */
#include "store/tasks/task_list.hpp"

#include "store/lists/list_query.hpp"

namespace vetrik::store {

using models::TaskTable;

namespace {

// The text as a LIKE pattern that matches only itself, "!" being the escape
// character.
std::string likeLiteral(const std::string& text) {
  // Puts "!" before the two LIKE wildcards and before "!" itself, so "a_b!" becomes "a!_b!!". It
  // works only with escape '!' in the statement, as roleTasks writes it.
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
  // "distinct" is needed because several of the roles may use the same template, and each id later
  // becomes a key of its own in the paged list. NULL templates are left out here, so the loop
  // below can take the text of the column as it is.
  auto rows = QueryMaps("select distinct task_template from task_template_role where role_type='USE' and `role` in (" +
                            list.placeholders + ") and task_template is not null",
                        list.params);
  if (!rows) return rows.error();
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (auto& row : *rows) out.push_back(std::move(row["task_template"]));
  return out;
}

// The request of each listed task and its template's name, read with the
// tasks: list_request_id is NULL for a task without a stored request.
const char* kTaskRequestJoin =
    " left join request list_req on list_req.id=t1.request"
    " left join request_template list_req_rt on list_req_rt.id=list_req.request_template";
// Starts with a comma because it is appended straight after another column list, such as
// kTaskListColumns.
const char* kTaskRequestColumns =
    ",list_req.id as list_request_id,list_req.name as list_request_name,list_req.reporter as list_request_reporter,"
    "list_req.report_time as list_request_report_time,list_req_rt.name as list_request_template";

// Names its columns instead of using "t1.*", so other columns of the task, such as cache or
// callback_data, are not read for a list.
const char* kTaskListColumns =
    "t1.id,t1.name,t1.description,t1.form,t1.status,t1.version,t1.request,t1.task_template,t1.node_name,t1.reporter,"
    "t1.report_role,t1.report_time,t1.emergency,t1.handler,t1.created_by,t1.created_time,t1.updated_by,"
    "t1.updated_time,t1.expire_time";

}  // namespace

// The parameters are appended in the same order as the conditions, so they still fit the
// placeholders. With both parts the result is "(A or B)", with one it is "(A)". The outer
// parentheses matter: the text is placed after "and", which binds tighter than "or".
execAction RoleTasks::either() const {
  execAction out;
  for (const execAction* part : {&byTemplate, &byReportRole}) {
    if (part->Sql.empty()) continue;
    out.Sql += out.Sql.empty() ? "(" : " or ";
    out.Sql += part->Sql;
    out.Param.insert(out.Param.end(), part->Param.begin(), part->Param.end());
  }
  // With neither part the condition has to match nothing; an empty text would leave the caller's
  // "and" without a right side.
  out.Sql = out.Sql.empty() ? "1=0" : out.Sql + ")";
  return out;
}

Result<RoleTasks> roleTasks(const std::vector<std::string>& roles) {
  RoleTasks out;
  // Without roles both conditions stay empty, and either() turns that into "1=0", so no task is
  // shown.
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
    // The commas make a whole-name match: "%,ops,%" finds ",dev,ops," but not ",devops,". This
    // relies on report_role being stored with a comma at its start and end.
    out.byReportRole.Param.emplace_back("%," + likeLiteral(role) + ",%");
  }
  // The null test keeps this set apart from byTemplate. Without it, a task with both a used
  // template and a matching report role would be counted and listed twice.
  if (!likes.empty()) out.byReportRole.Sql = "(t1.task_template is null and (" + likes + "))";
  return out;
}

Result<ListStatements> taskListStatements(const models::QueryRequestParam& param,
                                          const std::vector<std::string>& roles) {
  ListFilter filter = recordListFilter<TaskTable>(param, "t1");

  auto tasks = roleTasks(roles);
  if (!tasks) return tasks.error();
  // Tasks are flagged, never removed: del_flag is compared as the text it
  // holds, so that the indexes that start with the task template serve it.
  auto statement = [&](const std::string& columns, const execAction& cond) {
    // Used for the unpaged list, where a single statement covers both sets of tasks.
    return filteredStatement(std::string("select ") + columns + kTaskRequestColumns + " from task t1" +
                                 kTaskRequestJoin,
                             "t1.del_flag='0' and " + cond.Sql, cond.Param, filter);
  };
  ListStatements out;
  out.table = "task";
  std::vector<ListPart> parts;
  for (const execAction* part : {&tasks->byTemplate, &tasks->byReportRole}) {
    if (part->Sql.empty()) continue;
    // Template-less tasks are matched on their report roles, which the
    // creation-order index does not hold: they are read over their own index.
    parts.push_back({{"t1.del_flag='0' and " + part->Sql, part->Param},
                     "idx_task_list",
                     part == &tasks->byTemplate ? "idx_task_created" : "",
                     "t1.created_time"});
    if (part == &tasks->byTemplate) {
      // Each task template's tasks, newest or oldest first, on the list index.
      parts.back().keyWhere = "t1.task_template=? and t1.del_flag='0'";
      // byTemplate's parameters are exactly the template ids of its "in" list, so each one can
      // fill the single placeholder of keyWhere. A further parameter added to that condition in
      // roleTasks would wrongly become a key here.
      parts.back().keys = part->Param;
      parts.back().keyIndex = "idx_task_list";
    }
    // The counts are added in the order of the parts, which is how the page function can take them
    // as partCounts.
    out.counts.push_back(partCount("task t1", "t1.id", parts.back(), filter));
  }
  if (pagingRequested(param)) {
    // Gives the page a part that matches nothing when the roles see no tasks. It is added after
    // the loop, so no count statement belongs to it.
    if (parts.empty()) parts.push_back({{"1=0", {}}, ""});
    // The parts, the filter and the paging values are captured by copy because the function is
    // kept in the result and may be called after param and the locals here are gone.
    out.page = [parts, filter, startIndex = param.pageable->startIndex,
                pageSize = param.pageable->pageSize](const std::vector<int64_t>& partCounts, int64_t tableRows) {
      return pageOfParts("task t1", std::string(kTaskListColumns) + kTaskRequestColumns, "t1.id", parts, filter,
                         startIndex, pageSize, partCounts, tableRows, kTaskRequestJoin);
    };
    // A first rows statement built without any counts; out.page can build it again once they are
    // known.
    out.rows = out.page({}, 0);
  } else {
    out.rows = statement(kTaskListColumns, tasks->either());
  }
  return out;
}

std::vector<std::optional<models::RequestTable>> listedTaskRequests(const Rows& page) {
  // The requests read with the tasks, by the place of their columns.
  std::map<std::string, size_t> column;
  // Maps column names to positions once, so that each row is read by index.
  for (size_t i = 0; i < page.columns.size(); ++i) column[page.columns[i]] = i;
  auto text = [&](const std::vector<std::optional<std::string>>& row,
                  const char* name) -> const std::optional<std::string>* {
    auto it = column.find(name);
    // A null pointer means that the column is absent or the row too short; a pointer to an empty
    // optional means SQL NULL. Both callers below test for the two cases.
    return it == column.end() || it->second >= row.size() ? nullptr : &row[it->second];
  };
  // Sized up front so that entry i belongs to row i; a task without a request keeps its empty
  // entry and the rest do not shift.
  std::vector<std::optional<models::RequestTable>> requests(page.rows.size());
  for (size_t i = 0; i < page.rows.size(); ++i) {
    const auto& row = page.rows[i];
    const auto* id = text(row, "list_request_id");
    if (!id || !*id) continue;
    models::RequestTable request;
    request.id = **id;
    auto take = [&](const char* name, std::string& field) {
      // A NULL, such as the template name when the join finds no template, leaves the field at its
      // default.
      if (const auto* v = text(row, name); v && *v) field = **v;
    };
    take("list_request_name", request.name);
    take("list_request_reporter", request.reporter);
    take("list_request_report_time", request.reportTime);
    take("list_request_template", request.requestTemplate);
    requests[i] = std::move(request);
  }
  return requests;
}

std::map<std::string, std::vector<std::string>> taskTemplateUseRoles(const std::vector<std::string>& taskTemplates) {
  std::map<std::string, std::vector<std::string>> out;
  if (taskTemplates.empty()) return out;
  auto list = createListParams(taskTemplates, "");
  std::vector<models::TaskTemplateRoleTable> rows;
  // Query gives back an error, so a true condition means failure. The caller cannot tell that from
  // templates without roles, as both give an empty map.
  if (Query(rows,
            "select * from task_template_role where role_type='USE' and task_template in (" + list.placeholders +
                ") order by task_template",
            list.params)) {
    return out;
  }
  // A template gets its entry with its first role, so one without "USE" roles is missing from the
  // map; look it up with find, not with at.
  for (const auto& row : rows) out[row.taskTemplate].push_back(row.role);
  return out;
}

}  // namespace vetrik::store
