#include "services/db/corvane.hpp"

#include <algorithm>

#include "common/http_client.hpp"
#include "models/config.hpp"

namespace vetrik::corvane {

namespace {

using http::PathSegment;

struct Call {
  std::string method = "GET";
  std::string url;
  std::string authorization;
  std::string body;
  bool jsonBody = false;       // send "Content-Type" "application/json"
  bool only200 = false;        // Halvic: an answer counts only with HTTP 200
  bool closeIdleFirst = false; // do not reuse an idle connection for this call
  std::chrono::milliseconds timeout{0};  // 0: the configured limit
  bool* outcomeUnknown = nullptr;        // set as http::Do sets it
  bool freshConnection = false;          // a call that must reach the core at most once
};

template <class T>
Result<Reply<T>> exchange(const Call& call, const CallTexts& texts) {
  auto req = http::NewRequest(call.method, call.url, call.body);
  if (!req) return Error(strf(texts.newRequest, req.error()));
  req->header("Authorization", call.authorization);
  if (call.jsonBody) req->header("Content-Type", "application/json");
  if (call.timeout.count() > 0) req->timeout = std::min(call.timeout, http::ConfiguredRequestTimeout());
  req->freshConnection = call.freshConnection;
  if (call.closeIdleFirst) http::CloseIdleConnections();
  auto resp = http::Do(*req, call.outcomeUnknown);
  if (!resp) return Error(strf(texts.doRequest, resp.error()));
  if (call.only200 && resp->status != 200) {
    if (texts.notOkWithBody) return Error(strf(texts.notOk, resp->body));
    return Error(strf(texts.notOk, static_cast<int>(resp->status)));
  }
  Reply<T> reply;
  reply.httpStatus = resp->status;
  reply.body = std::move(resp->body);
  if (Error e = json::decode(reply.body, reply.answer)) reply.parseError = Error(strf(texts.unmarshal, e));
  return reply;
}

// Read anew on each call. Paths are appended as they stand and bring their own leading "/".
std::string base() { return globalConfig.corvane.baseUrl; }

std::string halvic() { return globalConfig.corvane.baseUrl + "/halvic"; }

Call get(std::string url, const std::string& authorization) {
  Call c;
  c.url = std::move(url);
  c.authorization = authorization;
  return c;
}

// The body must already be JSON text: it is sent unchanged, and jsonBody only adds the matching
// header.
Call post(std::string url, const std::string& authorization, std::string body) {
  Call c;
  c.method = "POST";
  c.url = std::move(url);
  c.authorization = authorization;
  c.body = std::move(body);
  c.jsonBody = true;
  return c;
}

// Takes and returns the Call by value, so it can wrap get() or post() within one expression, as
// fresh() does too.
Call halvicCall(Call c) {
  c.only200 = true;
  return c;
}

Call fresh(Call c) {
  c.closeIdleFirst = true;
  return c;
}

}  // namespace

Result<Reply<models::ProcQueryResponse>> GetProcessDefinitions(const std::string& userToken, const CallTexts& texts) {
  return exchange<models::ProcQueryResponse>(fresh(get(base() + "/platform/v1/public/process/definitions", userToken)),
                                             texts);
}

Result<Reply<models::ProcAllQueryResponse>> GetUsableProcessDefinitions(const std::string& userToken,
                                                                         const CallTexts& texts) {
  // The query string is fixed text, so it needs no escaping, unlike the ids that other functions
  // put into their paths.
  return exchange<models::ProcAllQueryResponse>(
      fresh(get(base() + "/platform/v1/process/definitions?includeDraft=0&permission=USE", userToken)), texts);
}

Result<Reply<models::ProcNodeQueryResponse>> GetProcessTaskNodes(const std::string& userToken,
                                                                  const std::string& procDefId,
                                                                  const CallTexts& texts) {
  // Escaping keeps the id within one segment: an id such as "a/b" cannot add a path level and
  // reach a different endpoint.
  std::string url = base() + "/platform/v1/public/process/definitions/" + PathSegment(procDefId) + "/tasknodes";
  return exchange<models::ProcNodeQueryResponse>(fresh(get(std::move(url), userToken)), texts);
}

Result<Reply<models::CoreRoleDto>> GetCoreRoles(const std::string& baseUrl, const std::string& coreToken,
                                                const CallTexts& texts) {
  // Uses the baseUrl argument instead of base(), so the caller has to pass the URL that belongs to
  // the token.
  return exchange<models::CoreRoleDto>(get(baseUrl + "/platform/v1/roles/retrieve", coreToken), texts);
}

Result<Reply<models::CoreUserDto>> GetRoleUsers(const std::string& baseUrl, const std::string& userToken,
                                                const std::string& roleId, const CallTexts& texts) {
  std::string url = baseUrl + "/platform/v1/roles/" + PathSegment(roleId) + "/users";
  return exchange<models::CoreUserDto>(get(std::move(url), userToken), texts);
}

Result<Reply<models::WorkflowEntityQuery>> GetRootEntities(const std::string& userToken, const std::string& procDefId,
                                                           const CallTexts& texts) {
  std::string url = base() + "/platform/v1/process/definitions/" + PathSegment(procDefId) + "/root-entities";
  return exchange<models::WorkflowEntityQuery>(get(std::move(url), userToken), texts);
}

Result<Reply<models::EntityTreeResult>> GetProcessPreview(const std::string& userToken, const std::string& procDefId,
                                                          const std::string& entityDataId, const CallTexts& texts) {
  // Each id is escaped on its own; escaping the joined path would also change the slashes between
  // its parts.
  std::string url = base() + "/platform/v1/public/process/definitions/" + PathSegment(procDefId) +
                    "/preview/entities/" + PathSegment(entityDataId);
  return exchange<models::EntityTreeResult>(get(std::move(url), userToken), texts);
}

Result<Reply<models::InstanceStatusQuery>> GetInstanceStatusQuery(const std::string& userToken,
                                                                  const std::string& instanceId,
                                                                  const CallTexts& texts,
                                                                  std::chrono::milliseconds timeout) {
  std::string url = base() + "/platform/v1/process/instances/" + PathSegment(instanceId);
  Call call = get(std::move(url), userToken);
  // The default of zero passes through unchanged and means the configured limit; exchange() caps
  // longer values.
  call.timeout = timeout;
  return exchange<models::InstanceStatusQuery>(call, texts);
}

Result<Reply<models::StartInstanceResult>> StartInstance(const std::string& userToken, const std::string& bodyJson,
                                                         bool* outcomeUnknown, const CallTexts& texts) {
  Call call = post(base() + "/platform/v1/public/process/instances", userToken, bodyJson);
  call.outcomeUnknown = outcomeUnknown;
  call.freshConnection = true;
  return exchange<models::StartInstanceResult>(call, texts);
}

Result<Reply<models::StartInstanceResult>> TerminateInstance(const std::string& userToken,
                                                             const std::string& instanceId,
                                                             const models::TerminateInstanceParam& param,
                                                             const CallTexts& texts) {
  std::string url = base() + "/platform/v1/public/process/instances/" + PathSegment(instanceId) + "/terminations";
  return exchange<models::StartInstanceResult>(post(std::move(url), userToken, json::encode(param)), texts);
}

Result<Reply<models::CallbackResult>> PostApprovalCallback(const std::string& userToken,
                                                           const std::string& callbackPath,
                                                           const std::string& bodyJson, const CallTexts& texts) {
  std::string path = callbackPath;
  // The empty test comes first because front() must not be called on an empty string. "" becomes
  // "/", "cb/1" becomes "/cb/1", and "/cb/1" stays as it is.
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  return exchange<models::CallbackResult>(post(base() + path, userToken, bodyJson), texts);
}

Result<Reply<models::CiTypeAttrQueryResponse>> GetCiTypeAttrs(const std::string& userToken, const std::string& ciType,
                                                              const CallTexts& texts) {
  std::string url = halvic() + "/api/v1/ci-types-attr/" + PathSegment(ciType) + "/attributes";
  // Same endpoint as GetEntityAttributes(), but decoded into another record and with other default
  // failure texts; a change to the path belongs in both.
  return exchange<models::CiTypeAttrQueryResponse>(halvicCall(get(std::move(url), userToken)), texts);
}

Result<Reply<models::EntityAttributeQueryResponse>> GetEntityAttributes(const std::string& userToken,
                                                                        const std::string& ciType,
                                                                        const CallTexts& texts) {
  std::string url = halvic() + "/api/v1/ci-types-attr/" + PathSegment(ciType) + "/attributes";
  return exchange<models::EntityAttributeQueryResponse>(halvicCall(get(std::move(url), userToken)), texts);
}

Result<Reply<models::CiReferenceDataQueryResponse>> QueryReferenceData(const std::string& userToken,
                                                                       const std::string& attrId,
                                                                       const std::string& bodyJson,
                                                                       const CallTexts& texts) {
  std::string url = halvic() + "/api/v1/ci-data/reference-data/query/" + PathSegment(attrId);
  // The attribute id selects the query through the path, while the filter travels in bodyJson,
  // which is not checked here.
  return exchange<models::CiReferenceDataQueryResponse>(halvicCall(post(std::move(url), userToken, bodyJson)), texts);
}

Result<Reply<models::CMDBCategoriesResponse>> GetCategoryCodes(const std::string& userToken, const std::string& catId,
                                                               const CallTexts& texts) {
  std::string url = halvic() + "/api/v1/base-key/categories/" + PathSegment(catId);
  return exchange<models::CMDBCategoriesResponse>(halvicCall(get(std::move(url), userToken)), texts);
}

Result<Reply<models::EntityResponse>> QueryEntities(const std::string& userToken, const std::string& ciType,
                                                    const models::EntityQueryParam& param, const CallTexts& texts) {
  // Unlike the other Halvic paths, this one has no "/api/v1" prefix.
  std::string url = halvic() + "/entities/" + PathSegment(ciType) + "/query";
  return exchange<models::EntityResponse>(halvicCall(post(std::move(url), userToken, json::encode(param))), texts);
}

}  // namespace vetrik::corvane
