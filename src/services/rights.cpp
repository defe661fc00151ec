#include "services/rights.hpp"

#include "services/requests/request.hpp"
#include "services/tasks/task.hpp"
#include "services/templates/request_template.hpp"

namespace vetrik::services {

using namespace store;
using models::RequestTable;

// --- requests and templates

// Whether one of the roles is a role of the template (of the manage type when manageOnly).
static Result<bool> holdsTemplateRole(const std::string& templateId, const std::vector<std::string>& roles,
                                      bool manageOnly) {
  if (roles.empty()) return false;
  auto list = createListParams(roles, "");
  std::string sql = "select request_template from request_template_role where request_template=?";
  if (manageOnly) sql += " and role_type='MGMT'";
  sql += " and `role` in (" + list.placeholders + ") limit 1";
  std::vector<Value> params{templateId};
  params.insert(params.end(), list.params.begin(), list.params.end());
  auto rows = QueryMaps(sql, params);
  if (!rows) return rows.error();
  return !rows->empty();
}

static Result<bool> requestAccess(const std::string& requestId, const std::string& user,
                                  const std::vector<std::string>& roles, bool change) {
  std::vector<RequestTable> rows;
  if (Error err = Query(rows, "select created_by,request_template from request where id=?", {requestId})) return err;
  if (rows.empty()) {
    if (change) return Error(strf("Can not find any request with id:%s ", requestId));
    return true;
  }
  if (!user.empty() && rows.front().createdBy == user) return true;
  return holdsTemplateRole(rows.front().requestTemplate, roles, change);
}

Result<bool> CanReadRequest(const std::string& requestId, const std::string& user,
                            const std::vector<std::string>& roles) {
  return requestAccess(requestId, user, roles, false);
}

Result<bool> CanChangeRequest(const std::string& requestId, const std::string& user,
                              const std::vector<std::string>& roles) {
  return requestAccess(requestId, user, roles, true);
}

// A refusal, or the error of a template that does not exist, which is
// answered as such and not as a refusal.
static Result<bool> refuseStoredTemplate(const std::string& templateId) {
  auto tpl = getSimpleRequestTemplate(templateId);
  if (!tpl) return tpl.error();
  return false;
}

Result<bool> CanUseRequestTemplate(const std::string& templateId, const std::vector<std::string>& roles) {
  auto held = holdsTemplateRole(templateId, roles, false);
  if (!held || *held) return held;
  return refuseStoredTemplate(templateId);
}

Result<bool> CanReadRequestTemplate(const std::string& templateId, const std::string& user,
                                    const std::vector<std::string>& roles) {
  auto held = holdsTemplateRole(templateId, roles, false);
  if (!held || *held) return held;
  if (!user.empty()) {
    auto rows =
        QueryMaps("select id from request where request_template=? and created_by=? limit 1", {templateId, user});
    if (!rows) return rows.error();
    if (!rows->empty()) return true;
  }
  return refuseStoredTemplate(templateId);
}

// --- tasks

Result<bool> CanWorkOnTask(const std::string& taskId, const std::vector<std::string>& roles) {
  auto exists = QueryMaps("select id from task where id=?", {taskId});
  if (!exists) return exists.error();
  if (exists->empty()) return true;
  if (roles.empty()) return false;
  auto statements = taskRightStatements(taskId, "", roles);
  if (!statements) return statements.error();
  auto rows = QueryMaps(statements->front().sql, statements->front().params);
  if (!rows) return rows.error();
  return !rows->empty();
}

Result<bool> CanReadTask(const std::string& taskId, const std::string& user, const std::vector<std::string>& roles) {
  auto work = CanWorkOnTask(taskId, roles);
  if (!work || *work) return work;
  auto task = getSimpleTask(taskId);
  if (!task) return task.error();
  if (task->request.empty()) return false;
  return CanReadRequest(task->request, user, roles);
}

Result<bool> CanUseRequestData(const std::string& requestId, const std::string& user,
                               const std::vector<std::string>& roles) {
  auto read = CanReadRequest(requestId, user, roles);
  if (!read || *read || roles.empty()) return read;
  auto statements = taskRightStatements("", requestId, roles);
  if (!statements) return statements.error();
  auto rows = QueryMaps(statements->back().sql, statements->back().params);
  if (!rows) return rows.error();
  return !rows->empty();
}

}  // namespace vetrik::services
