// The local copy of the platform core's roles, the role lists and the users
// of roles.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "models/role.hpp"
#include "models/tables.hpp"

namespace vetrik::services {

// Mirrors the platform core's role list into `role`: inserts new roles,
// deletes vanished ones (and clears the form templates and template groups
// that named them), never updates. Nothing changes unless the platform core
// answers "OK" with a non-empty list. Failures are only logged.
void SyncCoreRole();

// Every role row for an empty list, else the rows with one of those ids.
Result<std::vector<models::RoleTable>> GetRoleList(const std::vector<std::string>& ids);

// Role id to a record with id and display name.
Result<std::map<std::string, models::RoleTable>> getRoleMap();

// The platform core's current mail addresses of the given roles (by id), in
// their order; empty on any failure (logged).
std::vector<std::string> getRoleMail(const std::vector<models::RoleTable>& roles);

// The user names of the roles with those ids, each once, in the order met.
Result<std::vector<std::string>> QueryUserByRoles(const std::vector<std::string>& roleIds,
                                                  const std::string& userToken);

// The user names of one platform core role (by its core id).
Result<std::vector<std::string>> queryCoreUser(const std::string& coreRoleId, const std::string& userToken);

// The role objects of each of the given templates, read as whole rows so no
// character of a name or display name can split a role. Templates without a
// role that has a local row are absent from the map.
Result<std::map<std::string, models::RequestTemplateRoleObjs>> getRequestTemplateRoleObjs(
    const std::vector<std::string>& templateIds);

}  // namespace vetrik::services
