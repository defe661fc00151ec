// Records of the role routes beyond the table record RoleTable.
#pragma once

#include <string>
#include <vector>

#include "common/json.hpp"
#include "models/tables.hpp"

namespace vetrik::models {

// The roles of one request template by role type, each with only id and
// display name; roles without a local role row are left out.
struct RequestTemplateRoleObjs {
  std::vector<RoleTable> mgmtRoles;
  std::vector<RoleTable> useRoles;
};
BOOST_DESCRIBE_STRUCT(RequestTemplateRoleObjs, (), (mgmtRoles, useRoles))

}  // namespace vetrik::models
