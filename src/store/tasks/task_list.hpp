// The statements of the task list: the tasks shown to a caller's roles (also
// the condition of the rights on tasks), the list's counts and pages, the
// requests read with the tasks and the "USE" roles of their task templates.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "models/query.hpp"
#include "models/tables.hpp"
#include "store/lists/paged_list.hpp"

namespace vetrik::store {

// The tasks shown to the roles, as conditions on the alias t1: the tasks of
// the task templates that one of the roles uses, and the tasks without task
// template whose report roles hold one of them (the role with a comma on each
// side, matched as it is written: "%" or "_" in a role name is no wildcard).
// The two sets never share a row (a task has a task template or has none),
// so the rows of either are counted apart: the first over the index of task
// templates alone.
struct RoleTasks {
  execAction byTemplate;    // empty Sql: no task template of the roles
  execAction byReportRole;  // empty Sql: no role

  // Both conditions joined with "or" (a condition that matches nothing without either).
  execAction either() const;
};
// Reads the task templates that one of the roles uses (task_template_role, over the role index).
Result<RoleTasks> roleTasks(const std::vector<std::string>& roles);

// The statements of the task list for the roles: the counts of the tasks of
// the roles' task templates and of the template-less tasks of their report
// roles, and the rows of both (without LIMIT unpaged), each task with its
// request (listedTaskRequests).
Result<ListStatements> taskListStatements(const models::QueryRequestParam& param,
                                          const std::vector<std::string>& roles);

// The request read with each task of a page of the task list, in the order
// of the rows (id, name, reporter, report time and the template's name as
// requestTemplate); none for a task without a stored request.
std::vector<std::optional<models::RequestTable>> listedTaskRequests(const Rows& page);

// Reads the "USE" roles of the task templates (task_template_role): id -> the
// names of its roles; empty when the read fails.
std::map<std::string, std::vector<std::string>> taskTemplateUseRoles(const std::vector<std::string>& taskTemplates);

}  // namespace vetrik::store
