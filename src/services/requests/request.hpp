// services/requests: the rules of requests. The services are the rules of the
// system: the handlers call them; they call the store (the only SQL) and the
// clients of the outside services, never a handler.
//
// Service functions of requests: the list with its status refresh, single
// records, creation, edits, deletion and the operation log. The detail is in
// services/tasks/task_detail.hpp, the caches and root form in
// request_cache.hpp, the process preview, binding, start and termination in
// request_start.hpp.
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
#include "store/lists/list_query.hpp"

namespace vetrik::services {

// --- records, list, detail ----------------------------------------------------------

struct RequestListResult {
  models::PageInfo pageInfo;
  std::vector<models::RequestTable> rows;
};

// The caller's requests and those of the templates in which one of his roles
// has the role type of permission ("mgmt": "MGMT", else "USE"), with their
// templates' names and manage roles, the statuses of running instances
// refreshed from the platform core.
Result<RequestListResult> ListRequest(const models::QueryRequestParam& param, const std::vector<std::string>& roles,
                                      const std::string& userToken, const std::string& permission,
                                      const std::string& user);
Result<models::RequestTable> GetRequestWithRoot(const std::string& requestId);
Result<models::RequestTable> GetRequest(const std::string& requestId);
// Sets param.id on success.
Error CreateRequest(models::RequestTable& param, const std::vector<std::string>& roles, const std::string& userToken);
Error UpdateRequest(const models::RequestTable& param);
Error DeleteRequest(const std::string& requestId, const std::string& user);
// Writes one operation_log row; a failure is only logged.
void RecordRequestLog(const std::string& requestId, const std::string& operatorName, const std::string& operation);

}  // namespace vetrik::services
