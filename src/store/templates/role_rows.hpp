// The local copy of the platform core's roles (`role`): the reads of roles
// by id, the roles of templates with their display names, and the writes of
// the role sync.
#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"
#include "models/platform.hpp"
#include "models/tables.hpp"

namespace vetrik::store {

// Every role row for an empty list, else the rows with one of those ids.
Result<std::vector<models::RoleTable>> rolesById(const std::vector<std::string>& ids);

// Id and display name of every role.
Result<std::vector<models::RoleTable>> roleNames();

// The id of every role.
Result<std::vector<std::string>> roleIds();

// One role of a request template: its role type and the role's id and
// display name.
struct TemplateRoleName {
  std::string requestTemplate;
  std::string roleType;
  models::RoleTable role;
};

// The roles with a local row of each of the templates (not empty), by
// template, role type and role id.
Result<std::vector<TemplateRoleName>> templateRoleNames(const std::vector<std::string>& templateIds);

// In one transaction with foreign-key checks off: inserts the added roles (the
// core's name as id, its id as core id), deletes the vanished ones and clears
// the form templates and template groups that named them.
Error applyRoleSync(const std::vector<models::CoreRoleDataObj>& added, const std::vector<std::string>& vanished);

}  // namespace vetrik::store
