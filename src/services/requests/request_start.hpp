// The process of a request: its root entities and process preview, the bind
// cache proposed at submission and its completion at start, and the
// submission, start and termination of the request.
#pragma once

#include <string>

#include "common/error.hpp"
#include "models/platform.hpp"
#include "models/request.hpp"
#include "services/requests/request_bind.hpp"

namespace vetrik::services {

// --- process preview, root entities -----------------------------------------------

Result<models::EntityQueryResult> GetEntityData(const std::string& requestId, const std::string& userToken);
Result<models::EntityTreeResult> ProcessDataPreview(const std::string& requestTemplateId,
                                                    const std::string& entityDataId, const std::string& userToken);

// --- binding, submission, start, termination ---------------------------------------

// The bind cache proposed at submission.
Result<models::RequestCacheData> GetRequestPreBindData(const std::string& requestId, const std::string& userToken);
Result<DependMap> AppendUselessEntity(const std::string& requestTemplateId, const std::string& userToken,
                                      models::RequestCacheData& cache);
void fillBindingWithRequestData(const std::string& requestId, const std::string& userToken,
                                models::RequestCacheData& cache, const DependMap& existDepMap);

Error UpdateRequestStatus(const std::string& requestId, const std::string& status, const std::string& operatorName,
                          const std::string& userToken);
Result<models::StartInstanceResultData> StartRequest(const std::string& requestId, const std::string& operatorName,
                                                     const std::string& userToken, models::RequestCacheData cache);
Error RequestTermination(const std::string& requestId, const std::string& operatorName, const std::string& userToken);

}  // namespace vetrik::services
