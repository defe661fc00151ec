#include "api/v1/request/request_template_catalogue.hpp"

#include "api/middleware/response.hpp"
#include "services/rights.hpp"
#include "services/templates/request_template.hpp"
#include "services/templates/request_template_catalogue.hpp"

namespace vetrik::api::request {

namespace {

// Works for any result type that ReturnData can write; the value is dereferenced only after the
// error case has returned.
template <class T>
void answer(Context& c, const Result<T>& result) {
  if (!result) return ReturnServerHandleError(c, result.error());
  ReturnData(c, *result);
}

}  // namespace

void UpdateRequestTemplateEntityAttrs(Context& c) {
  std::string id = c.param("id");
  if (id.empty()) return ReturnError(c, kParamEmptyError, "id");
  std::vector<models::ProcEntityAttributeObj> attrs;
  if (Error err = c.bindJson(attrs)) return ReturnParamValidateError(c, err);
  if (Error err = services::checkRequestTemplateExists(id)) return ReturnServerHandleError(c, err);
  if (!CheckAccess(c, services::isRequestTemplateManager(id, GetRequestRoles(c)))) return;
  if (Error err = services::UpdateRequestTemplateEntityAttrs(id, attrs, GetRequestUser(c))) {
    return ReturnServerHandleError(c, err);
  }
  ReturnSuccess(c);
}

void GetRequestTemplateEntityAttrs(Context& c) {
  std::string id = c.param("id");
  if (id.empty()) return ReturnError(c, kParamEmptyError, "id");
  answer(c, services::GetRequestTemplateEntityAttrs(id));
}

void ListRequestTemplateEntityAttrs(Context& c) {
  answer(c, services::ListRequestTemplateEntityAttrs(c.param("id"), c.header("Authorization")));
}

void GetRequestTemplateTags(Context& c) { answer(c, services::GetRequestTemplateTags(c.param("requestTemplateGroup"))); }

void GetRequestTemplateByUser(Context& c) { answer(c, services::GetRequestTemplateByUser(GetRequestRoles(c))); }

}  // namespace vetrik::api::request
