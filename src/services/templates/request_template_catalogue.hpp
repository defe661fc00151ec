// Around request templates: the entity attributes a template uses, the
// catalogue of templates a caller may request from, and the tags of a group.
#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"
#include "models/catalogue.hpp"
#include "models/platform.hpp"
#include "models/tables.hpp"

namespace vetrik::services {

// Every entity bound to the task nodes of the template's process, once, in
// node order, its attributes marked active where the template chose them.
Result<std::vector<models::ProcEntity>> ListRequestTemplateEntityAttrs(const std::string& id,
                                                                       const std::string& userToken);

// The stored choice of entity attributes; an empty list when there is none.
Result<std::vector<models::ProcEntityAttributeObj>> GetRequestTemplateEntityAttrs(const std::string& id);

// Fails with "Can not find request template wit id:%s " when there is no such template.
Error checkRequestTemplateExists(const std::string& id);

// Stores the choice and sets the template back to "created", in one transaction.
Error UpdateRequestTemplateEntityAttrs(const std::string& id, const std::vector<models::ProcEntityAttributeObj>& attrs,
                                       const std::string& user);

// The catalogue: confirmed versions for the roles that use a template (an
// edited one as "(beta)"), never-confirmed ones as "(beta)" for the roles that
// manage it, a confirmed fork in place of its parent; by group, then by tag.
Result<std::vector<models::UserRequestTemplateQueryObj>> GetRequestTemplateByUser(
    const std::vector<std::string>& roles);

// True when the updated time is strictly later than the confirm time (whole
// seconds; a text that is no time stamp counts as the earliest time).
bool compareUpdateConfirmTime(const std::string& updatedTime, const std::string& confirmTime);

// Each run of consecutive rows with the same tags text becomes one tag entry.
std::vector<models::UserRequestTemplateTagObj> groupRequestTemplateByTags(
    const std::vector<models::RequestTemplateTable>& rows);

// The distinct non-empty tags of the templates of a group.
Result<std::vector<std::string>> GetRequestTemplateTags(const std::string& group);

}  // namespace vetrik::services
