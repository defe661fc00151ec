// The caches of a request and its root form: the data cache with the form rows
// it is stored as, the bind cache, and the root form of the request's template.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "models/request.hpp"
#include "models/tables.hpp"

namespace vetrik::services {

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
Error SaveRequestBindCache(const std::string& requestId, const std::string& user,
                           const models::RequestCacheData& param);
// The data cache (cache type "data"); {"", []} when none is saved.
Result<models::RequestPreDataDto> GetRequestDataCache(const std::string& requestId);
// The bind cache (any other cache type); empty fields and no node binds when none is saved.
Result<models::RequestCacheData> GetRequestBindCache(const std::string& requestId);
Result<std::string> getRequestTemplateByRequest(const std::string& requestId);
Result<models::RequestTemplateFormStruct> GetRequestRootForm(const std::string& requestId);

}  // namespace vetrik::services
