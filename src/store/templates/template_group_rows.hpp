// The rows of template groups (request_template_group): the writes of
// create, update and delete, the manage-role check and the reads of an
// export and an import.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "models/tables.hpp"
#include "store/engine.hpp"

namespace vetrik::store {

// The insert of the group: id, name, description and manage role as given,
// createdBy written as creator and last changer at now.
execAction insertTemplateGroup(const models::RequestTemplateGroupTable& group, const std::string& now);
// Runs that insert on its own.
Error createTemplateGroup(const models::RequestTemplateGroupTable& group, const std::string& now);

// Writes name, description and manage role of the group group.id, changed by
// group.updatedBy at now.
Error updateTemplateGroup(const models::RequestTemplateGroupTable& group, const std::string& now);

// Flags the group deleted.
Error flagTemplateGroupDeleted(const std::string& id);

// Whether the group's manage role, deleted or not, is one of the roles (not empty).
Result<bool> templateGroupManagedBy(const std::string& id, const std::vector<std::string>& roles);

// The group with that id, deleted or not; nullopt when there is none.
Result<std::optional<models::RequestTemplateGroupTable>> templateGroupById(const std::string& id);

// Whether a group has that id, deleted or not.
Result<bool> templateGroupExists(const std::string& id);

}  // namespace vetrik::store
