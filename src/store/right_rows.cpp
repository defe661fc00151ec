#include "store/right_rows.hpp"

#include "store/list_query.hpp"

namespace vetrik::store {

namespace {

// Whether the statement gives a row.
Result<bool> anyRow(const std::string& sql, const std::vector<Value>& params) {
  auto rows = QueryMaps(sql, params);
  if (!rows) return rows.error();
  return !rows->empty();
}

}  // namespace

// --- requests and templates

Result<bool> holdsTemplateRole(const std::string& templateId, const std::vector<std::string>& roles,
                               bool manageOnly) {
  if (roles.empty()) return false;
  auto list = createListParams(roles, "");
  std::string sql = "select request_template from request_template_role where request_template=?";
  if (manageOnly) sql += " and role_type='MGMT'";
  sql += " and `role` in (" + list.placeholders + ") limit 1";
  std::vector<Value> params{templateId};
  params.insert(params.end(), list.params.begin(), list.params.end());
  return anyRow(sql, params);
}

Result<std::optional<models::RequestTable>> requestCreatorAndTemplate(const std::string& requestId) {
  return queryFirstRecord<models::RequestTable>("select created_by,request_template from request where id=?",
                                                {requestId});
}

Result<bool> createdRequestOfTemplate(const std::string& templateId, const std::string& user) {
  return anyRow("select id from request where request_template=? and created_by=? limit 1", {templateId, user});
}

// --- tasks

Result<bool> taskExists(const std::string& taskId) { return anyRow("select id from task where id=?", {taskId}); }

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

}  // namespace

Statement RoleTasks::either() const {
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

Result<bool> taskShownToRoles(const std::string& taskId, const std::vector<std::string>& roles) {
  auto statements = taskRightStatements(taskId, "", roles);
  if (!statements) return statements.error();
  return anyRow(statements->front().sql, statements->front().params);
}

Result<bool> requestTaskShownToRoles(const std::string& requestId, const std::vector<std::string>& roles) {
  auto statements = taskRightStatements("", requestId, roles);
  if (!statements) return statements.error();
  return anyRow(statements->back().sql, statements->back().params);
}

}  // namespace vetrik::store
