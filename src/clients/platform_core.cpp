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

Error validateCallbackPath(const std::string& callbackUrl) {
  bool ok = !callbackUrl.empty() && callbackUrl[0] == '/' && callbackUrl.compare(0, 2, "//") != 0;
  for (unsigned char ch : callbackUrl) {
    if (ch <= 0x20 || ch == 0x7f || ch == '@' || ch == '\\') ok = false;
  }
  if (ok) return {};
  return Error(strf("Illegal callbackUrl:%s ,it must be a path on the platform core beginning with one / ",
                    callbackUrl));
}

Result<std::string> callbackTargetUrl(const std::string& baseUrl, const std::string& callbackUrl) {
  if (Error err = validateCallbackPath(callbackUrl)) return err;
  size_t schemeEnd = baseUrl.find("://");
  std::string scheme = schemeEnd == std::string::npos ? std::string() : json::lowerAscii(baseUrl.substr(0, schemeEnd));
  if (scheme != "http" && scheme != "https") {
    return Error(strf("Illegal corvane base_url:%s ", baseUrl));
  }
  size_t hostStart = schemeEnd + 3;
  size_t pathStart = baseUrl.find_first_of("/?#", hostStart);
  std::string authority = baseUrl.substr(hostStart, pathStart == std::string::npos ? std::string::npos
                                                                                  : pathStart - hostStart);
  if (authority.empty() || authority.find('@') != std::string::npos) {
    return Error(strf("Illegal corvane base_url:%s ", baseUrl));
  }
  std::string basePath;
  if (pathStart != std::string::npos && baseUrl[pathStart] == '/') {
    basePath = baseUrl.substr(pathStart, baseUrl.find_first_of("?#", pathStart) - pathStart);
    while (!basePath.empty() && basePath.back() == '/') basePath.pop_back();
  }
  return scheme + "://" + authority + basePath + callbackUrl;
}

Result<Reply<models::CallbackResult>> PostApprovalCallback(const std::string& userToken,
                                                           const std::string& callbackPath,
                                                           const std::string& bodyJson, bool* outcomeUnknown,
                                                           const CallTexts& texts) {
  auto url = callbackTargetUrl(base(), callbackPath);
  if (!url) return Error(strf(texts.newRequest, url.error()));
  Call call = post(std::move(*url), userToken, bodyJson);
  call.outcomeUnknown = outcomeUnknown;
  call.freshConnection = true;
  return exchange<models::CallbackResult>(call, texts);
}

}  // namespace vetrik::clients
