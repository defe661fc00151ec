// Service functions of requests: records, list with status refresh (the
// detail is in services/tasks/task_detail), operation log, rights, data and
// bind caches, root form, process preview and root entities, submission,
// start and termination.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "models/platform.hpp"
#include "models/query.hpp"
#include "models/request.hpp"
#include "models/response.hpp"
#include "models/tables.hpp"
#include "store/list_query.hpp"
#include "services/jobs/expire.hpp"
#include "services/requests/request_bind.hpp"
#include "services/templates/request_template.hpp"

namespace vetrik::services {

inline constexpr const char* kRowDataPermissionDeny = "Row data permission deny ";

// --- records, list, detail ----------------------------------------------------------

struct RequestListResult {
  models::PageInfo pageInfo;
  std::vector<models::RequestTable> rows;
};

Result<RequestListResult> ListRequest(const models::QueryRequestParam& param, const std::vector<std::string>& roles,
                                      const std::string& userToken, const std::string& permission,
                                      const std::string& user);
// The statements of the list for the caller: the counts of his own requests
// and of the other requests of the templates in which one of his roles has
// the role type of permission, and the rows of both (without LIMIT).
Result<store::ListStatements> requestListStatements(const models::QueryRequestParam& param,
                                             const std::vector<std::string>& roles, const std::string& permission,
                                             const std::string& user);
// The status of a process instance; "" on any failure. A timeout, when given,
// bounds the call to the platform core.
std::string getInstanceStatus(const std::string& instanceId, const std::string& userToken,
                              std::chrono::milliseconds timeout = {});

Result<models::RequestTable> GetRequestWithRoot(const std::string& requestId);
Result<models::RequestTable> GetRequest(const std::string& requestId);
// Sets param.id on success.
Error CreateRequest(models::RequestTable& param, const std::vector<std::string>& roles, const std::string& userToken);
Error UpdateRequest(const models::RequestTable& param);
Error DeleteRequest(const std::string& requestId, const std::string& user);
// Writes one operation_log row; a failure is only logged.
void RecordRequestLog(const std::string& requestId, const std::string& operatorName, const std::string& operation);

// --- data cache, bind cache, root form ---------------------------------------------

Result<std::vector<models::RequestPreDataTableObj>> GetRequestPreData(const std::string& requestId,
                                                                      const std::string& rootEntityId,
                                                                      const std::string& userToken);
// A data cache save writes one form row per item of a table and row of its
// values, so that a short body of many items and many rows would make a vast
// number of rows; one save writes at most this many.
inline constexpr size_t kMaxFormItemRows = 100000;
// Refuses a data cache whose tables would make more than kMaxFormItemRows form rows.
Error validateFormItemRows(const models::RequestPreDataDto& param);
// Gives new rows their ids and display names (in place) and stores the cache with its form rows.
Error SaveRequestCacheNew(const std::string& requestId, const std::string& user, const std::string& userToken,
                          models::RequestPreDataDto& param);
// The statements that rewrite the request's form rows from the data cache.
Result<std::vector<store::Statement>> UpdateRequestFormItem(const std::string& requestId,
                                                      const models::RequestPreDataDto& param);
Error SaveRequestBindCache(const std::string& requestId, const std::string& user,
                           const models::RequestCacheData& param);
// The data cache (cache type "data"); {"", []} when none is saved.
Result<models::RequestPreDataDto> GetRequestDataCache(const std::string& requestId);
// The bind cache (any other cache type); empty fields and no node binds when none is saved.
Result<models::RequestCacheData> GetRequestBindCache(const std::string& requestId);
Result<std::string> getRequestTemplateByRequest(const std::string& requestId);
Result<models::RequestTemplateFormStruct> GetRequestRootForm(const std::string& requestId);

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
