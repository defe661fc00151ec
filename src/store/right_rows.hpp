// The statements of the rights: who holds a role of a request template, who
// created a request, and whether a task is shown to a caller's roles (by the
// conditions the task list reads its rows with).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "models/tables.hpp"
#include "store/engine.hpp"
#include "store/tasks/task_list.hpp"

namespace vetrik::store {

// --- requests and templates

// Whether one of the roles is a role of the template (of the manage type,
// "MGMT", when manageOnly); false without roles.
Result<bool> holdsTemplateRole(const std::string& templateId, const std::vector<std::string>& roles,
                               bool manageOnly);

// The creator (createdBy) and the template (requestTemplate) of a request;
// nothing without row.
Result<std::optional<models::RequestTable>> requestCreatorAndTemplate(const std::string& requestId);

// Whether the user created a request of the template.
Result<bool> createdRequestOfTemplate(const std::string& templateId, const std::string& user);

// --- tasks

// Whether a task row of this id exists.
Result<bool> taskExists(const std::string& taskId);

// The statements of the two checks for the roles: the task taskId among
// the tasks shown to them, and one such task of the request requestId.
Result<std::vector<execAction>> taskRightStatements(const std::string& taskId, const std::string& requestId,
                                                   const std::vector<std::string>& roles);

// Whether the task is one of the tasks shown to the roles.
Result<bool> taskShownToRoles(const std::string& taskId, const std::vector<std::string>& roles);

// Whether the request has a task shown to the roles.
Result<bool> requestTaskShownToRoles(const std::string& requestId, const std::vector<std::string>& roles);

}  // namespace vetrik::store
