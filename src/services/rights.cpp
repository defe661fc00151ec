#include "services/rights.hpp"

#include "services/tasks/task.hpp"
#include "services/templates/request_template.hpp"
#include "store/right_rows.hpp"

namespace vetrik::services {

// --- requests and templates

static Result<bool> requestAccess(const std::string& requestId, const std::string& user,
                                  const std::vector<std::string>& roles, bool change) {
  auto row = store::requestCreatorAndTemplate(requestId);
  if (!row) return row.error();
  if (!*row) {
    if (change) return Error(strf("Can not find any request with id:%s ", requestId));
    return true;
  }
  if (!user.empty() && (*row)->createdBy == user) return true;
  return store::holdsTemplateRole((*row)->requestTemplate, roles, change);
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
  auto held = store::holdsTemplateRole(templateId, roles, false);
  if (!held || *held) return held;
  return refuseStoredTemplate(templateId);
}

Result<bool> CanReadRequestTemplate(const std::string& templateId, const std::string& user,
                                    const std::vector<std::string>& roles) {
  auto held = store::holdsTemplateRole(templateId, roles, false);
  if (!held || *held) return held;
  if (!user.empty()) {
    auto created = store::createdRequestOfTemplate(templateId, user);
    if (!created) return created.error();
    if (*created) return true;
  }
  return refuseStoredTemplate(templateId);
}

// --- tasks

Result<bool> CanWorkOnTask(const std::string& taskId, const std::vector<std::string>& roles) {
  auto exists = store::taskExists(taskId);
  if (!exists) return exists.error();
  if (!*exists) return true;
  if (roles.empty()) return false;
  return store::taskShownToRoles(taskId, roles);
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
  return store::requestTaskShownToRoles(requestId, roles);
}

}  // namespace vetrik::services
