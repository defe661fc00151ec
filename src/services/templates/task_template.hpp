// Task templates: the task form, roles, expiry days and handler of one task
// node of a request template's process.
#pragma once

#include <string>

#include "common/error.hpp"
#include "models/request_template.hpp"
#include "models/tables.hpp"

namespace vetrik::services {

// The first task template matching the given values (empty ones are not compared).
Result<models::TaskTemplateTable> getSimpleTaskTemplate(const std::string& id, const std::string& requestTemplateId,
                                                        const std::string& nodeDefId);

// The task template of the node; a node without one gives the empty task
// template. out holds what was read also on failure.
Error GetTaskTemplate(const std::string& requestTemplateId, const std::string& nodeDefId,
                      models::TaskTemplateDto& out);

Error validateTaskTemplateParam(const models::TaskTemplateDto& param);

// A new task template of the request template for the body's node.
Error CreateTaskTemplate(const models::TaskTemplateDto& param, const std::string& requestTemplateId);

// Saves the task template named by the body's id, which must belong to the
// request template; its form is guarded by its updated time.
Error UpdateTaskTemplate(models::TaskTemplateDto& param, const std::string& requestTemplateId);

}  // namespace vetrik::services
