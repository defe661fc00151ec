/*
 * Reads and writes the task template tied to a request template. Both handlers answer through the
 * response helpers, and the update stops at its first failed step: bind, validate, access check,
 * save, and only then read back.
 */
#include "api/v1/task/task_template.hpp"

#include "api/middleware/response.hpp"
#include "models/request_template.hpp"
#include "services/db/request_template.hpp"
#include "services/db/task_template.hpp"

namespace vetrik::api::task {

void GetTaskTemplate(Context& c) {
  models::TaskTemplateDto dto;
  if (Error err = db::GetTaskTemplate(c.param("requestTemplateId"), c.param("proNodeId"), dto)) {
    return ReturnServerHandleError(c, err);
  }
  ReturnData(c, dto);
}

void UpdateTaskTemplate(Context& c) {
  std::string requestTemplateId = c.param("requestTemplateId");
  models::TaskTemplateDto param;
  if (Error err = c.bindJson(param)) return ReturnParamValidateError(c, err);
  // Set after the bind, so the requesting user replaces any value the body carried.
  param.updatedBy = GetRequestUser(c);
  if (Error err = db::validateTaskTemplateParam(param)) return ReturnParamValidateError(c, err);
  if (!CheckAccess(c, db::isRequestTemplateManager(requestTemplateId, GetRequestRoles(c)))) return;
  // An empty id in the body means a new template; otherwise the existing one is updated.
  Error err = param.id.empty() ? db::CreateTaskTemplate(param, requestTemplateId)
                               : db::UpdateTaskTemplate(param, requestTemplateId);
  if (err) return ReturnServerHandleError(c, err);
  // The task template as saved; a failed read answers what it got.
  models::TaskTemplateDto saved;
  db::GetTaskTemplate(requestTemplateId, param.nodeDefId, saved);
  ReturnData(c, saved);
}

}  // namespace vetrik::api::task
