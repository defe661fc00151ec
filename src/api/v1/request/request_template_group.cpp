#include "api/v1/request/request_template_group.hpp"

#include "api/middleware/response.hpp"
#include "services/list_body.hpp"
#include "services/rights.hpp"
#include "services/templates/request_template_group.hpp"

namespace vetrik::api::request {

using models::RequestTemplateGroupTable;

namespace {

// The body of a create or update; name and manageRole must not be empty.
Error bindGroup(const Context& c, RequestTemplateGroupTable& group) {
  // The checks stop at the first failure, so a body lacking both name and manageRole is reported
  // for name only. An empty Error means success.
  if (Error err = c.bindJson(group)) return err;
  if (group.name.empty()) return Error("Request param validate fail,name can not be empty ");
  if (group.manageRole.empty()) return Error("Request param validate fail,manageRole can not be empty ");
  return {};
}

// Runs the manage-role check of the group; false (answered) when refused or
// when the group could not be read.
bool allowed(Context& c, const std::string& id) {
  return CheckAccess(c, services::isRequestTemplateGroupManager(id, GetRequestRoles(c)));
}

// For service calls that return nothing but an error; it writes exactly one answer in either case,
// so it must be a handler's last step.
void answer(Context& c, const Error& err) {
  if (err) return ReturnServerHandleError(c, err);
  ReturnSuccess(c);
}

}  // namespace

void QueryRequestTemplateGroup(Context& c) {
  models::QueryRequestParam query;
  Error err = c.bindJson(query);
  if (!err) err = services::validateListQuery(query);
  if (err) return ReturnParamValidateError(c, err);
  auto result = services::QueryRequestTemplateGroup(query, GetRequestRoles(c));
  if (!result) return ReturnServerHandleError(c, result.error());
  ReturnPageData(c, result->first, result->second);
}

void CreateRequestTemplateGroup(Context& c) {
  RequestTemplateGroupTable group;
  if (Error err = bindGroup(c, group)) return ReturnParamValidateError(c, err);
  group.createdBy = GetRequestUser(c);
  answer(c, services::CreateRequestTemplateGroup(group));
}

void UpdateRequestTemplateGroup(Context& c) {
  RequestTemplateGroupTable group;
  if (Error err = bindGroup(c, group)) return ReturnParamValidateError(c, err);
  if (group.id.empty()) return ReturnError(c, kParamEmptyError, "id");
  if (!allowed(c, group.id)) return;
  group.updatedBy = GetRequestUser(c);
  answer(c, services::UpdateRequestTemplateGroup(group));
}

void DeleteRequestTemplateGroup(Context& c) {
  std::string id = c.query("id");
  if (id.empty()) return ReturnError(c, kParamEmptyError, "id");
  if (!allowed(c, id)) return;
  answer(c, services::DeleteRequestTemplateGroup(id));
}

}  // namespace vetrik::api::request
