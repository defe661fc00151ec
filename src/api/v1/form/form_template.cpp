#include "api/v1/form/form_template.hpp"

#include "api/middleware/response.hpp"
#include "models/request_template.hpp"
#include "services/rights.hpp"
#include "services/templates/form_template.hpp"
#include "services/templates/request_template.hpp"

namespace vetrik::api::form {

void GetRequestFormTemplate(Context& c) {
  models::FormTemplateDto form;
  if (Error err = services::GetRequestFormTemplate(c.param("id"), form)) return ReturnServerHandleError(c, err);
  ReturnData(c, form);
}

void UpdateRequestFormTemplate(Context& c) {
  std::string requestTemplateId = c.param("id");
  models::FormTemplateDto form;
  if (Error err = c.bindJson(form)) return ReturnParamValidateError(c, err);
  form.updatedBy = GetRequestUser(c);
  if (!CheckAccess(c, services::isRequestTemplateManager(requestTemplateId, GetRequestRoles(c)))) return;
  Error err = form.id.empty() ? services::CreateRequestFormTemplate(form, requestTemplateId)
                              : services::UpdateRequestFormTemplate(form, requestTemplateId);
  if (err) return ReturnServerHandleError(c, err);
  // The form as saved; a failed read answers what it got.
  models::FormTemplateDto saved;
  services::GetRequestFormTemplate(requestTemplateId, saved);
  ReturnData(c, saved);
}

}  // namespace vetrik::api::form
