#include "clients/platform_core.hpp"

#include <algorithm>

namespace vetrik::clients {

namespace {

using http::PathSegment;

std::string base() { return globalConfig.corvane.baseUrl; }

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
  return exchange<models::ProcAllQueryResponse>(
      fresh(get(base() + "/platform/v1/process/definitions?includeDraft=0&permission=USE", userToken)), texts);
}

Result<Reply<models::ProcNodeQueryResponse>> GetProcessTaskNodes(const std::string& userToken,
                                                                  const std::string& procDefId,
                                                                  const CallTexts& texts) {
  std::string url = base() + "/platform/v1/public/process/definitions/" + PathSegment(procDefId) + "/tasknodes";
  return exchange<models::ProcNodeQueryResponse>(fresh(get(std::move(url), userToken)), texts);
}

Result<Reply<models::CoreRoleDto>> GetCoreRoles(const std::string& baseUrl, const std::string& coreToken,
                                                const CallTexts& texts) {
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
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  return exchange<models::CallbackResult>(post(base() + path, userToken, bodyJson), texts);
}

}  // namespace vetrik::clients
