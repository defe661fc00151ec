// The statements of the template lists: the request template list with its
// role filters and the roles of a page, the template group list, and the
// catalogue of templates a caller may request from with the groups it shows.
#pragma once

#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "common/error.hpp"
#include "models/query.hpp"
#include "models/tables.hpp"
#include "store/lists/paged_list.hpp"

namespace vetrik::store {

// --- request template list

// Reads the ids of the rows of a statement that selects template ids, in
// the order given; a failed read answers its error.
Result<std::vector<std::string>> getRequestTemplateIdsBySql(const std::string& sql, const std::vector<Value>& params);

// Reads the templates that have one of the roles as a manage role
// (manageRoles) or a use role (request_template_role).
Result<std::vector<std::string>> templateIdsWithRoles(bool manageRoles, const std::vector<std::string>& roles);

// The statements of the template list for the caller's roles (not empty):
// the visible templates (never confirmed, or the latest confirmed version of
// each line) that one of the roles manages, whose ids are in each of
// idSets (an empty set: none), filtered, sorted and with the columns of the
// query. The count is that of the rows.
ListStatements templateListStatements(const models::QueryRequestParam& query, const std::vector<std::string>& roles,
                                      const std::vector<std::vector<std::string>>& idSets);

// One role of a listed template with its display name.
struct TemplateRoleRow {
  std::string requestTemplate;
  std::string role;
  std::string roleType;
  std::string displayName;
};
BOOST_DESCRIBE_STRUCT(TemplateRoleRow, (), (requestTemplate, role, roleType, displayName))
// Reads the roles of the templates that have a row in role, in the order of
// the role rows' keys (request_template_role joined to role).
Result<std::vector<TemplateRoleRow>> templateRoleRows(const std::vector<std::string>& templateIds);

// --- template group list

// The statements of the group list for the caller's roles (not empty): the
// groups not deleted that one of the roles manages, filtered, sorted and with
// the columns of the query. The count is that of the rows.
ListStatements groupListStatements(const models::QueryRequestParam& query, const std::vector<std::string>& roles);

// --- catalogue

// The statement of the catalogue for the caller's roles (not empty): the
// confirmed templates that one of the roles uses and the never-confirmed
// ones that one of them manages, by group, by tag (byte for byte, trailing
// blanks included, so that each tag is one run of rows), status and id.
ListStatements catalogueListStatements(const std::vector<std::string>& roles);

// Reads the id, name and description of every template group.
Result<std::vector<models::RequestTemplateGroupTable>> catalogueGroups();

}  // namespace vetrik::store
