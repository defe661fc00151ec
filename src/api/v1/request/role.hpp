// Route handlers of the role lists and the users of roles.
#pragma once

#include "api/context.hpp"

namespace vetrik::api::request {

void GetRoleList(Context& c);
void GetUserByRoles(Context& c);
void GetUserRoles(Context& c);

}  // namespace vetrik::api::request
