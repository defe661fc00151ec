#include "store/right_rows.hpp"

#include "store/lists/list_query.hpp"
#include "store/reads.hpp"

namespace vetrik::store {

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
  return firstRowOf<models::RequestTable>("select created_by,request_template from request where id=?",
                                                {requestId});
}

Result<bool> createdRequestOfTemplate(const std::string& templateId, const std::string& user) {
  return anyRow("select id from request where request_template=? and created_by=? limit 1", {templateId, user});
}

// --- tasks

Result<bool> taskExists(const std::string& taskId) { return anyRow("select id from task where id=?", {taskId}); }

Result<std::vector<execAction>> taskRightStatements(const std::string& taskId, const std::string& requestId,
                                                   const std::vector<std::string>& roles) {
  auto tasks = roleTasks(roles);
  if (!tasks) return tasks.error();
  execAction cond = tasks->either();
  std::vector<execAction> out;
  out.push_back({"select t1.id from task t1 where t1.id=? and " + cond.Sql, {taskId}});
  out.back().Param.insert(out.back().Param.end(), cond.Param.begin(), cond.Param.end());
  out.push_back({"select t1.id from task t1 where t1.request=? and " + cond.Sql + " limit 1", {requestId}});
  out.back().Param.insert(out.back().Param.end(), cond.Param.begin(), cond.Param.end());
  return out;
}

Result<bool> taskShownToRoles(const std::string& taskId, const std::vector<std::string>& roles) {
  auto statements = taskRightStatements(taskId, "", roles);
  if (!statements) return statements.error();
  return anyRow(statements->front().Sql, statements->front().Param);
}

Result<bool> requestTaskShownToRoles(const std::string& requestId, const std::vector<std::string>& roles) {
  auto statements = taskRightStatements("", requestId, roles);
  if (!statements) return statements.error();
  return anyRow(statements->back().Sql, statements->back().Param);
}

}  // namespace vetrik::store
