/*
 * Reads and saves the form template that belongs to the request template named by the path's id,
 * answering with the stored form in both cases.
 */
#include "api/v1/form/form_template.hpp"

#include "api/middleware/response.hpp"
#include "models/request_template.hpp"
#include "services/db/form_template.hpp"
#include "services/db/request_template.hpp"

namespace vetrik::api::form {

void GetRequestFormTemplate(Context& c) {
  models::FormTemplateDto form;
  if (Error err = db::GetRequestFormTemplate(c.param("id"), form)) return ReturnServerHandleError(c, err);
  ReturnData(c, form);
}

void UpdateRequestFormTemplate(Context& c) {
  std::string requestTemplateId = c.param("id");
  models::FormTemplateDto form;
  if (Error err = c.bindJson(form)) return ReturnParamValidateError(c, err);
  // Set after the body is parsed, so the request's user replaces an updatedBy sent by the client.
  form.updatedBy = GetRequestUser(c);
  if (!CheckAccess(c, db::isRequestTemplateManager(requestTemplateId, GetRequestRoles(c)))) return;
  // The body's id names the form and the path's id the request template; a body without an id
  // creates the form.
  Error err = form.id.empty() ? db::CreateRequestFormTemplate(form, requestTemplateId)
                              : db::UpdateRequestFormTemplate(form, requestTemplateId);
  if (err) return ReturnServerHandleError(c, err);
  // The form as saved; a failed read answers what it got.
  models::FormTemplateDto saved;
  db::GetRequestFormTemplate(requestTemplateId, saved);
  ReturnData(c, saved);
}

}  // namespace vetrik::api::form
