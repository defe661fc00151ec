#include "api/v1/request/request_template.hpp"

#include "api/middleware/response.hpp"
#include "models/query.hpp"
#include "models/request_template.hpp"
#include "services/list_body.hpp"
#include "services/rights.hpp"
#include "services/templates/request_template.hpp"
#include "services/templates/request_template_edit.hpp"
#include "services/templates/request_template_process.hpp"
#include "services/templates/request_template_version.hpp"

namespace vetrik::api::request {

namespace {

// The manage-role check of the template; answers the refusal, or the failed
// read of the roles, itself.
bool allowed(Context& c, const std::string& requestTemplateId) {
  return CheckAccess(c, services::isRequestTemplateManager(requestTemplateId, GetRequestRoles(c)));
}

// Reads and checks the body of create and update; answers a failure itself.
bool readTemplateBody(Context& c, models::RequestTemplateUpdateParam& param) {
  Error err = c.bindJson(param);
  if (!err) err = services::validateRequestTemplateParam(param);
  if (err) {
    ReturnParamValidateError(c, err);
    return false;
  }
  return true;
}

}  // namespace

void QueryRequestTemplate(Context& c) {
  models::QueryRequestParam param;
  Error err = c.bindJson(param);
  if (!err) err = services::validateListQuery(param);
  if (!err) err = services::validateRequestTemplateQuery(param);
  if (err) return ReturnParamValidateError(c, err);
  auto page = services::QueryRequestTemplate(param, c.header("Authorization"), GetRequestRoles(c));
  if (!page) return ReturnServerHandleError(c, page.error());
  ReturnPageData(c, page->pageInfo, page->contents);
}

void CreateRequestTemplate(Context& c) {
  models::RequestTemplateUpdateParam param;
  if (!readTemplateBody(c, param)) return;
  param.createdBy = GetRequestUser(c);
  auto result = services::CreateRequestTemplate(param);
  if (!result) return ReturnServerHandleError(c, result.error());
  ReturnData(c, *result);
}

void UpdateRequestTemplate(Context& c) {
  models::RequestTemplateUpdateParam param;
  if (!readTemplateBody(c, param)) return;
  if (param.id.empty()) return ReturnError(c, kParamEmptyError, "id");
  if (!allowed(c, param.id)) return;
  param.updatedBy = GetRequestUser(c);
  auto result = services::UpdateRequestTemplate(param);
  if (!result) return ReturnServerHandleError(c, result.error());
  ReturnData(c, *result);
}

void DeleteRequestTemplate(Context& c) {
  std::string id = c.query("id");
  if (id.empty()) return ReturnError(c, kParamEmptyError, "id");
  if (!allowed(c, id)) return;
  auto done = services::DeleteRequestTemplate(id, false);
  if (!done) return ReturnServerHandleError(c, done.error());
  ReturnSuccess(c);
}

void ConfirmRequestFormTemplate(Context& c) {
  std::string id = c.param("id");
  if (!allowed(c, id)) return;
  if (Error err = services::ConfirmRequestTemplate(id)) return ReturnServerHandleError(c, err);
  ReturnSuccess(c);
}

void ForkConfirmRequestTemplate(Context& c) {
  std::string id = c.param("id");
  if (!allowed(c, id)) return;
  if (Error err = services::ForkConfirmRequestTemplate(id, GetRequestUser(c))) return ReturnServerHandleError(c, err);
  ReturnSuccess(c);
}

void GetCoreProcessList(Context& c) {
  auto list = services::GetCoreProcessListNew(c.header("Authorization"));
  if (!list) return ReturnServerHandleError(c, list.error());
  ReturnData(c, *list);
}

void GetCoreProcNodes(Context& c) {
  models::RequestTemplateTable tpl;
  tpl.id = c.param("id");
  auto nodes = services::GetProcessNodesByProc(tpl, c.header("Authorization"), c.param("type"));
  if (!nodes) return ReturnServerHandleError(c, nodes.error());
  ReturnData(c, *nodes);
}

}  // namespace vetrik::api::request
