#include "api/v1/task/task_template.hpp"

#include "api/middleware/response.hpp"
#include "models/request_template.hpp"
#include "services/rights.hpp"
#include "services/templates/request_template.hpp"
#include "services/templates/task_template.hpp"

namespace vetrik::api::task {

void GetTaskTemplate(Context& c) {
  models::TaskTemplateDto dto;
  if (Error err = services::GetTaskTemplate(c.param("requestTemplateId"), c.param("proNodeId"), dto)) {
    return ReturnServerHandleError(c, err);
  }
  ReturnData(c, dto);
}

void UpdateTaskTemplate(Context& c) {
  std::string requestTemplateId = c.param("requestTemplateId");
  models::TaskTemplateDto param;
  if (Error err = c.bindJson(param)) return ReturnParamValidateError(c, err);
  param.updatedBy = GetRequestUser(c);
  if (Error err = services::validateTaskTemplateParam(param)) return ReturnParamValidateError(c, err);
  if (!CheckAccess(c, services::isRequestTemplateManager(requestTemplateId, GetRequestRoles(c)))) return;
  Error err = param.id.empty() ? services::CreateTaskTemplate(param, requestTemplateId)
                               : services::UpdateTaskTemplate(param, requestTemplateId);
  if (err) return ReturnServerHandleError(c, err);
  // The task template as saved; a failed read answers what it got.
  models::TaskTemplateDto saved;
  services::GetTaskTemplate(requestTemplateId, param.nodeDefId, saved);
  ReturnData(c, saved);
}

}  // namespace vetrik::api::task
