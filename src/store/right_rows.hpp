// The statements of the rights: who holds a role of a request template, who
// created a request, and which tasks are shown to a caller's roles (the
// conditions the task list reads its rows with as well).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "models/tables.hpp"
#include "store/engine.hpp"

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

// The tasks shown to the roles, as conditions on the alias t1: the tasks of
// the task templates that one of the roles uses, and the tasks without task
// template whose report roles hold one of them (the role with a comma on each
// side, matched as it is written: "%" or "_" in a role name is no wildcard).
// The two sets never share a row (a task has a task template or has none),
// so the rows of either are counted apart: the first over the index of task
// templates alone.
struct RoleTasks {
  Statement byTemplate;    // empty sql: no task template of the roles
  Statement byReportRole;  // empty sql: no role

  // Both conditions joined with "or" (a condition that matches nothing without either).
  Statement either() const;
};

// The conditions of the tasks shown to the roles; reads the task templates
// that the roles use.
Result<RoleTasks> roleTasks(const std::vector<std::string>& roles);

// The statements of the two checks for the roles: the task taskId among
// the tasks shown to them, and one such task of the request requestId.
Result<std::vector<Statement>> taskRightStatements(const std::string& taskId, const std::string& requestId,
                                                   const std::vector<std::string>& roles);

// Whether the task is one of the tasks shown to the roles.
Result<bool> taskShownToRoles(const std::string& taskId, const std::vector<std::string>& roles);

// Whether the request has a task shown to the roles.
Result<bool> requestTaskShownToRoles(const std::string& requestId, const std::vector<std::string>& roles);

}  // namespace vetrik::store
