// The statements of the request list: its counts and pages for a caller, the
// templates of a page with their manage roles, and the statuses refreshed
// from the platform core.
#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"
#include "models/query.hpp"
#include "models/tables.hpp"
#include "store/lists/paged_list.hpp"

namespace vetrik::store {

// The statements of the request list for the caller: the counts of his own
// requests and of the other requests of the templates in which one of his
// roles has the role type ("MGMT" or "USE"), and the rows of both (without
// LIMIT unpaged). Reads those templates (none without roles).
Result<ListStatements> requestListStatements(const models::QueryRequestParam& param,
                                             const std::vector<std::string>& roles, const std::string& roleType,
                                             const std::string& user);

// A template of a page of requests: its id, name, status and version, and
// its "MGMT" roles in the order of the role rows' keys.
struct RequestPageTemplate {
  models::RequestTemplateTable row;
  std::vector<std::string> mgmtRoles;
};
// Reads the templates of the ids (request_template with its
// request_template_role rows), in the order of their ids.
Result<std::vector<RequestPageTemplate>> requestPageTemplates(const std::vector<std::string>& templateIds);

// Sets the status of each request to the row's status, in one transaction,
// while the request holds the row's instance (a request terminated and
// started again meanwhile keeps the status of its new instance).
Error setRefreshedStatuses(const std::vector<models::RequestTable>& rows);

}  // namespace vetrik::store
