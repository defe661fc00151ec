// The calls of this system to the platform core and to the Halvic plugin, one
// function per exchange, over the process-wide HTTP client.
//
// Every function sends "Authorization" as given (the caller's user token as
// it came, or the core token), puts ids into the path as single escaped path
// segments, and reads the whole answer. A call that cannot be built or gets
// no answer (a time limit included) fails with the texts of its caller; the
// answer comes back with its raw body, its HTTP status and the parsed record,
// so each caller decides what an unreadable body or a status other than "OK"
// means. Platform core answers are read whatever their HTTP status; Halvic
// answers other than HTTP 200 fail with the caller's text.
#pragma once

#include <chrono>
#include <string>

#include "common/error.hpp"
#include "models/halvic.hpp"
#include "models/platform.hpp"

namespace vetrik::corvane {

// Failure texts of one caller; each takes the cause as its one "%s". notOk,
// for Halvic calls, takes the HTTP status ("%d") or, with notOkWithBody, the
// answer body ("%s").
struct CallTexts {
  const char* newRequest;
  const char* doRequest;
  const char* unmarshal;
  const char* notOk = "Try to request cmdb fail,statusCode:%d ";
  bool notOkWithBody = false;
};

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
// Halvic: the attribute query read for a reference filter.
inline constexpr CallTexts kRefFilterAttrTexts{"Try to new http request fail,%s ", "Try to do http request fail,%s ",
                                                "Try to json unmarshal response body fail,%s ",
                                                "Try to request cmdb ci attr fail,response code:%d "};
// Halvic: the attribute query read for select lists and validation rules.
inline constexpr CallTexts kAttrOptionsTexts{"Try to new http request fail,%s ", "Try to do http request fail,%s ",
                                              "Json unmarshal attr response fail,%s ",
                                              "Request cmdb attribute fail,%s ", true};
// Halvic: reference data and entity queries.
inline constexpr CallTexts kRefDataTexts{"Try to new http request fail,%s ", "Try to do http request fail,%s ",
                                          "Try to json unmarshal response body fail,%s ",
                                          "Try to request cmdb reference data fail,statusCode:%d "};
// Halvic: the codes of a base-key category.
inline constexpr CallTexts kCategoryTexts{"Try to new http request fail,%s ", "Try to do http request fail,%s ",
                                           "Json unmarshal categories response fail,%s ",
                                           "Request cmdb categories fail,%s ", true};

template <class T>
struct Reply {
  long httpStatus = 0;
  std::string body;  // the whole answer text
  T answer{};        // the parsed body; as far as it was read when it did not parse
  Error parseError;  // the caller's unmarshal text with the reason; empty when the body parsed
};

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
// POST base URL + the callback path of a task, with the callback body as JSON
// text. A path that does not begin with "/" gets one, so it cannot name
// another host.
Result<Reply<models::CallbackResult>> PostApprovalCallback(const std::string& userToken,
                                                           const std::string& callbackPath,
                                                           const std::string& bodyJson,
                                                           const CallTexts& texts = kInstanceTexts);

// --- Halvic plugin (base: globalConfig.corvane.baseUrl + "/halvic") --------------

// GET /halvic/api/v1/ci-types-attr/{ciType}/attributes, read for reference filters.
Result<Reply<models::CiTypeAttrQueryResponse>> GetCiTypeAttrs(const std::string& userToken, const std::string& ciType,
                                                              const CallTexts& texts = kRefFilterAttrTexts);
// The same query read for select lists and validation rules.
Result<Reply<models::EntityAttributeQueryResponse>> GetEntityAttributes(const std::string& userToken,
                                                                        const std::string& ciType,
                                                                        const CallTexts& texts = kAttrOptionsTexts);
// POST /halvic/api/v1/ci-data/reference-data/query/{attrId} with the caller's query body as JSON text.
Result<Reply<models::CiReferenceDataQueryResponse>> QueryReferenceData(const std::string& userToken,
                                                                       const std::string& attrId,
                                                                       const std::string& bodyJson,
                                                                       const CallTexts& texts = kRefDataTexts);
// GET /halvic/api/v1/base-key/categories/{catId}
Result<Reply<models::CMDBCategoriesResponse>> GetCategoryCodes(const std::string& userToken, const std::string& catId,
                                                               const CallTexts& texts = kCategoryTexts);
// POST /halvic/entities/{ciType}/query
Result<Reply<models::EntityResponse>> QueryEntities(const std::string& userToken, const std::string& ciType,
                                                    const models::EntityQueryParam& param,
                                                    const CallTexts& texts = kRefDataTexts);

}  // namespace vetrik::corvane
