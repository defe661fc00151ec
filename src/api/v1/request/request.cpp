#include "api/v1/request/request.hpp"

#include "api/middleware/response.hpp"
#include "services/list_body.hpp"
#include "services/requests/request.hpp"
#include "services/requests/request_cache.hpp"
#include "services/requests/request_start.hpp"
#include "services/rights.hpp"
#include "services/tasks/task_detail.hpp"

namespace vetrik::api::request {

namespace svc = vetrik::services;

namespace {

std::string userToken(const Context& c) { return c.header("Authorization"); }

// Guards the handlers that only read; false means the answer is already written, and the caller
// must return without writing another.
bool mayRead(Context& c, const std::string& requestId) {
  return CheckAccess(c, svc::CanReadRequest(requestId, GetRequestUser(c), GetRequestRoles(c)));
}

// Guards the handlers that modify a request. It asks a different service rule than mayRead, so
// swapping the two changes who may call a route.
bool mayChange(Context& c, const std::string& requestId) {
  return CheckAccess(c, svc::CanChangeRequest(requestId, GetRequestUser(c), GetRequestRoles(c)));
}

}  // namespace

void ListRequest(Context& c) {
  models::QueryRequestParam param;
  Error err = c.bindJson(param);
  // Runs only when the body could be bound, so a binding error is reported as it is and the list
  // rules never see a half-filled query.
  if (!err) err = svc::validateListQuery(param);
  if (err) return ReturnParamValidateError(c, err);
  // No single request is checked here; roles, user and the permission value of the route go to the
  // service along with the query.
  auto list = svc::ListRequest(param, GetRequestRoles(c), userToken(c), c.param("permission"), GetRequestUser(c));
  if (!list) return ReturnServerHandleError(c, list.error());
  ReturnPageData(c, list->pageInfo, list->rows);
}

void GetRequest(Context& c) {
  std::string id = c.param("requestId");
  if (!mayRead(c, id)) return;
  auto row = svc::GetRequestWithRoot(id);
  if (!row) return ReturnServerHandleError(c, row.error());
  ReturnData(c, *row);
}

void GetRequestDetail(Context& c) {
  std::string id = c.param("requestId");
  if (!mayRead(c, id)) return;
  auto detail = svc::GetRequestTaskList(id);
  if (!detail) return ReturnServerHandleError(c, detail.error());
  ReturnData(c, *detail);
}

void CreateRequest(Context& c) {
  models::RequestTable param;
  if (Error err = c.bindJson(param)) return ReturnParamValidateError(c, err);
  if (param.name.empty() || param.requestTemplate.empty()) {
    return ReturnParamValidateError(c, Error("Param name and requestTemplate can not empty "));
  }
  // Set after binding, so the creator is the calling user whatever the body contained.
  param.createdBy = GetRequestUser(c);
  auto roles = GetRequestRoles(c);
  // There is no request to check yet, so access is decided by the template the new request is to
  // be based on. The empty check above ensures that a template id is present.
  if (!CheckAccess(c, svc::CanUseRequestTemplate(param.requestTemplate, roles))) return;
  if (Error err = svc::CreateRequest(param, roles, userToken(c))) return ReturnServerHandleError(c, err);
  // Reads param.id after the create call has returned without error; logging earlier would also
  // record creations that fail.
  svc::RecordRequestLog(param.id, param.createdBy, "create");
  ReturnData(c, param);
}

void UpdateRequest(Context& c) {
  models::RequestTable param;
  if (Error err = c.bindJson(param)) return ReturnParamValidateError(c, err);
  // The route's id replaces one bound from the body, so the access check, the update and the log
  // all work on the same request. The assignment has to follow bindJson.
  param.id = c.param("requestId");
  if (param.id.empty() || param.name.empty()) {
    return ReturnParamValidateError(c, Error("Param id and name can not empty "));
  }
  // Overwrites what binding may have left in the field, so the update and its log entry name the
  // calling user.
  param.updatedBy = GetRequestUser(c);
  if (!mayChange(c, param.id)) return;
  if (Error err = svc::UpdateRequest(param)) return ReturnServerHandleError(c, err);
  svc::RecordRequestLog(param.id, param.updatedBy, "update");
  ReturnData(c, param);
}

void DeleteRequest(Context& c) {
  std::string id = c.param("requestId");
  if (!mayChange(c, id)) return;
  std::string user = GetRequestUser(c);
  if (Error err = svc::DeleteRequest(id, user)) return ReturnServerHandleError(c, err);
  // The id and user are kept in local strings, so the entry can still be written after the request
  // has been deleted.
  svc::RecordRequestLog(id, user, "delete");
  ReturnSuccess(c);
}

void GetRequestRootForm(Context& c) {
  std::string id = c.param("requestId");
  if (!mayRead(c, id)) return;
  auto form = svc::GetRequestRootForm(id);
  if (!form) return ReturnServerHandleError(c, form.error());
  ReturnData(c, *form);
}

// Takes both ids from the query string, unlike the root form route. The answer pairs the root
// entity id as it was sent with the tables the service gives for it.
void GetRequestPreviewData(Context& c) {
  std::string id = c.query("requestId");
  std::string rootEntityId = c.query("rootEntityId");
  if (!mayRead(c, id)) return;
  auto tables = svc::GetRequestPreData(id, rootEntityId, userToken(c));
  if (!tables) return ReturnServerHandleError(c, tables.error());
  ReturnData(c, models::RequestPreDataDto{rootEntityId, std::move(*tables)});
}

void SaveRequestCache(Context& c) {
  std::string id = c.param("requestId");
  std::string user = GetRequestUser(c);
  // The route's cacheType selects both the body type and the service call. Only the exact text
  // "data" takes this branch; any other value, such as "Data", is handled as the bind cache below.
  if (c.param("cacheType") == "data") {
    models::RequestPreDataDto param;
    Error bad = c.bindJson(param);
    // Rows are validated only after a successful bind. In both branches body errors are answered
    // before the access check, so a malformed body gets a validation error even from a caller
    // without the right to change the request.
    if (!bad) bad = svc::validateFormItemRows(param);
    if (bad) return ReturnParamValidateError(c, bad);
    if (!mayChange(c, id)) return;
    if (Error err = svc::SaveRequestCacheNew(id, user, userToken(c), param)) return ReturnServerHandleError(c, err);
    // The answer is built from param after the save call has returned, not from a fresh read of
    // the cache.
    return ReturnData(c, param);
  }
  models::RequestCacheData param;
  if (Error err = c.bindJson(param)) return ReturnParamValidateError(c, err);
  if (!mayChange(c, id)) return;
  if (Error err = svc::SaveRequestBindCache(id, user, param)) return ReturnServerHandleError(c, err);
  ReturnData(c, param);
}

void GetRequestCache(Context& c) {
  std::string id = c.param("requestId");
  if (!mayRead(c, id)) return;
  // Mirrors the choice made in SaveRequestCache, so a cache is read back with the same cacheType
  // it was saved under. The two must be changed together.
  if (c.param("cacheType") == "data") {
    auto cache = svc::GetRequestDataCache(id);
    if (!cache) return ReturnServerHandleError(c, cache.error());
    return ReturnData(c, *cache);
  }
  auto cache = svc::GetRequestBindCache(id);
  if (!cache) return ReturnServerHandleError(c, cache.error());
  ReturnData(c, *cache);
}

void UpdateRequestStatus(Context& c) {
  std::string id = c.param("requestId");
  // The status is passed on as text without a check in this handler; UpdateRequestStatus of the
  // service decides what becomes of it.
  std::string status = c.param("status");
  if (!mayChange(c, id)) return;
  std::string user = GetRequestUser(c);
  if (Error err = svc::UpdateRequestStatus(id, status, user, userToken(c))) return ReturnServerHandleError(c, err);
  // The status text itself serves as the operation name of the log entry, where the other handlers
  // use fixed words such as "update" or "start".
  svc::RecordRequestLog(id, user, status);
  ReturnSuccess(c);
}

void StartRequest(Context& c) {
  models::RequestCacheData param;
  if (Error err = c.bindJson(param)) return ReturnParamValidateError(c, err);
  std::string id = c.param("requestId");
  if (!mayChange(c, id)) return;
  std::string user = GetRequestUser(c);
  // param is moved into the service and must not be used after this line; the answer is built from
  // the data the service returns.
  auto data = svc::StartRequest(id, user, userToken(c), std::move(param));
  if (!data) return ReturnServerHandleError(c, data.error());
  svc::RecordRequestLog(id, user, "start");
  ReturnData(c, *data);
}

void TerminateRequest(Context& c) {
  std::string id = c.param("requestId");
  if (!mayChange(c, id)) return;
  if (Error err = svc::RequestTermination(id, GetRequestUser(c), userToken(c))) return ReturnServerHandleError(c, err);
  ReturnSuccess(c);
}

void GetEntityData(Context& c) {
  std::string id = c.query("requestId");
  // An omitted query parameter is answered as a validation error here, before the access check
  // would run with an empty id.
  if (id.empty()) return ReturnParamValidateError(c, Error("Param requestId can not empty "));
  if (!mayRead(c, id)) return;
  auto result = svc::GetEntityData(id, userToken(c));
  if (!result) return ReturnServerHandleError(c, result.error());
  ReturnData(c, *result);
}

void ProcessDataPreview(Context& c) {
  std::string templateId = c.query("requestTemplateId");
  std::string entityDataId = c.query("entityDataId");
  if (templateId.empty() || entityDataId.empty()) {
    return ReturnParamValidateError(c, Error("Param requestTemplateId or entityDataId can not empty "));
  }
  // Access is checked on the template, because this preview is addressed by a template and an
  // entity row and no request id is involved.
  if (!CheckAccess(c, svc::CanReadRequestTemplate(templateId, GetRequestUser(c), GetRequestRoles(c)))) return;
  auto result = svc::ProcessDataPreview(templateId, entityDataId, userToken(c));
  if (!result) return ReturnServerHandleError(c, result.error());
  ReturnData(c, *result);
}

// Gives the same fixed answer to each call: status "OK" and one entry. It reads nothing from the
// context and calls no service.
void QueryWorkflowEntity(Context& c) {
  models::WorkflowEntityQuery answer;
  answer.status = "OK";
  answer.message = "Success";
  answer.data = std::vector<models::WorkflowEntityDataObj>{{"vetrik_request_id", "request"}};
  c.json(200, answer);
}

}  // namespace vetrik::api::request
