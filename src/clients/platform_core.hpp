// The client of the platform core: process definitions and task nodes, roles
// and their users, process instances (start, status, termination, root
// entities, preview) and the approval callback of a task.
#pragma once

#include <chrono>
#include <string>

#include "clients/exchange.hpp"
#include "models/platform.hpp"

namespace vetrik::clients {

// Process definitions and task nodes.
inline constexpr CallTexts kProcessTexts{"Try to new http request to core fail,%s ",
                                          "Try to do request to core fail,%s ",
                                          "Try to json unmarshal response body fail,%s "};
// The role list read with the core token (its failures are only logged).
inline constexpr CallTexts kRoleListTexts{"Get core role key new request fail:%s ",
                                           "Get core role key request fail:%s ",
                                           "Get core role key json unmarshal result:%s "};
// The users of a role.
inline constexpr CallTexts kRoleUserTexts{"Get core role key new request fail:%s ", "Get core user request fail:%s ",
                                           "Get core user json unmarshal result:%s "};
// The status of a process instance.
inline constexpr CallTexts kInstanceStatusTexts{"new http request fail,%s ", "Try to do http request fail,%s ",
                                                 "Try to json unmarshal body fail,%s "};
// Start and termination of instances, root entities, preview, approval callback.
inline constexpr CallTexts kInstanceTexts{"Try to new http request fail,%s ", "Try to do http request fail,%s ",
                                           "Try to json unmarshal response body fail,%s "};

// --- platform core (base: globalConfig.corvane.baseUrl unless given) ----------

// GET /platform/v1/public/process/definitions
Result<Reply<models::ProcQueryResponse>> GetProcessDefinitions(const std::string& userToken,
                                                                const CallTexts& texts = kProcessTexts);
// GET /platform/v1/process/definitions?includeDraft=0&permission=USE
Result<Reply<models::ProcAllQueryResponse>> GetUsableProcessDefinitions(const std::string& userToken,
                                                                         const CallTexts& texts = kProcessTexts);
// GET /platform/v1/public/process/definitions/{procDefId}/tasknodes
Result<Reply<models::ProcNodeQueryResponse>> GetProcessTaskNodes(const std::string& userToken,
                                                                  const std::string& procDefId,
                                                                  const CallTexts& texts = kProcessTexts);
// GET /platform/v1/roles/retrieve, with the core token, on the core token's base URL.
Result<Reply<models::CoreRoleDto>> GetCoreRoles(const std::string& baseUrl, const std::string& coreToken,
                                                const CallTexts& texts = kRoleListTexts);
// GET /platform/v1/roles/{roleId}/users, on the core token's base URL.
Result<Reply<models::CoreUserDto>> GetRoleUsers(const std::string& baseUrl, const std::string& userToken,
                                                const std::string& roleId, const CallTexts& texts = kRoleUserTexts);
// GET /platform/v1/process/definitions/{procDefId}/root-entities
Result<Reply<models::WorkflowEntityQuery>> GetRootEntities(const std::string& userToken, const std::string& procDefId,
                                                           const CallTexts& texts = kInstanceTexts);
// GET /platform/v1/public/process/definitions/{procDefId}/preview/entities/{entityDataId}
Result<Reply<models::EntityTreeResult>> GetProcessPreview(const std::string& userToken, const std::string& procDefId,
                                                          const std::string& entityDataId,
                                                          const CallTexts& texts = kInstanceTexts);
// GET /platform/v1/process/instances/{instanceId}; a timeout, when given and
// shorter than the configured limit, is the call's total limit.
Result<Reply<models::InstanceStatusQuery>> GetInstanceStatusQuery(const std::string& userToken,
                                                                  const std::string& instanceId,
                                                                  const CallTexts& texts = kInstanceStatusTexts,
                                                                  std::chrono::milliseconds timeout = {});
// POST /platform/v1/public/process/instances with the start body as JSON text;
// outcomeUnknown, when given, tells whether a failed call may still have
// started an instance (http::Do).
Result<Reply<models::StartInstanceResult>> StartInstance(const std::string& userToken, const std::string& bodyJson,
                                                         bool* outcomeUnknown = nullptr,
                                                         const CallTexts& texts = kInstanceTexts);
// POST /platform/v1/public/process/instances/{instanceId}/terminations
Result<Reply<models::StartInstanceResult>> TerminateInstance(const std::string& userToken,
                                                             const std::string& instanceId,
                                                             const models::TerminateInstanceParam& param,
                                                             const CallTexts& texts = kInstanceTexts);
// A callback must be a path on the platform core: one leading "/", no "//"
// at its start, no "@", no "\", no blanks or control characters.
Error validateCallbackPath(const std::string& callbackUrl);
// The URL of a callback path on the platform core: the scheme, host and
// path of baseUrl (http or https, a host without "@") followed by the path.
Result<std::string> callbackTargetUrl(const std::string& baseUrl, const std::string& callbackUrl);

// POST the callback path of a task on the platform core (callbackTargetUrl of
// corvane.base_url), with the callback body as JSON text, on a connection of
// its own so that it reaches the core at most once. A path or base URL that
// callbackTargetUrl refuses fails with texts.newRequest and sends nothing.
// outcomeUnknown, when given, tells whether a failed call may still have
// reached the core (http::Do).
Result<Reply<models::CallbackResult>> PostApprovalCallback(const std::string& userToken,
                                                           const std::string& callbackPath,
                                                           const std::string& bodyJson,
                                                           bool* outcomeUnknown = nullptr,
                                                           const CallTexts& texts = kInstanceTexts);

}  // namespace vetrik::clients
