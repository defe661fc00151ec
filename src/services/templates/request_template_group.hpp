// Template groups: folders of request templates with one manage role.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "models/query.hpp"
#include "models/response.hpp"
#include "models/tables.hpp"

namespace vetrik::services {

// The live groups whose manage role is one of the roles, with the manage
// role's display name; the page info is {0, 0, 0} without paging.
Result<std::pair<models::PageInfo, std::vector<models::RequestTemplateGroupTable>>> QueryRequestTemplateGroup(
    const models::QueryRequestParam& query, const std::vector<std::string>& roles);

// Inserts the group with a new id (set into group); createdBy is written as
// creator and last changer.
Error CreateRequestTemplateGroup(models::RequestTemplateGroupTable& group);
Error UpdateRequestTemplateGroup(const models::RequestTemplateGroupTable& group);
// Flags the group deleted; its templates keep naming it.
Error DeleteRequestTemplateGroup(const std::string& id);

}  // namespace vetrik::services
