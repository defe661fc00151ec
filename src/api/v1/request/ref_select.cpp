#include "api/v1/request/ref_select.hpp"

#include "api/middleware/response.hpp"
#include "services/references/ref_select.hpp"
#include "services/rights.hpp"
#include "services/tasks/task.hpp"

namespace vetrik::api::request {

void GetReferenceData(Context& c) {
  models::RefSelectParam param;
  if (Error err = c.bindJson(param.param)) return ReturnParamValidateError(c, err);
  param.attrId = c.param("attrId");
  param.requestId = c.param("requestId");
  param.userToken = c.header("Authorization");
  if (!CheckAccess(c, services::CanUseRequestData(param.requestId, GetRequestUser(c), GetRequestRoles(c)))) return;
  auto options = services::GetCMDBRefSelectResult(param);
  if (!options) return ReturnServerHandleError(c, options.error());
  ReturnData(c, services::FilterInSideData(std::move(*options), param.attrId, param.requestId));
}

}  // namespace vetrik::api::request
