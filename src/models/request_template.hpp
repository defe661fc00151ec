// Bodies and answers of the request template, form template and task
// template routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "models/tables.hpp"

namespace vetrik::models {

// Body of the template create and update: the template's columns at the top
// level and the ids of its manage and use roles.
struct RequestTemplateUpdateParam : RequestTemplateTable {
  std::vector<std::string> mgmtRoles;
  std::vector<std::string> useRoles;
};
BOOST_DESCRIBE_STRUCT(RequestTemplateUpdateParam, (RequestTemplateTable), (mgmtRoles, useRoles))

// A template row with its roles and the operations the front end offers on it.
struct RequestTemplateQueryObj : RequestTemplateTable {
  std::vector<RoleTable> mgmtRoles;
  std::vector<RoleTable> useRoles;
  std::optional<std::vector<std::string>> operateOptions;
};
BOOST_DESCRIBE_STRUCT(RequestTemplateQueryObj, (RequestTemplateTable), (mgmtRoles, useRoles, operateOptions))

// The request form of a template as the editor reads and saves it.
struct FormTemplateDto {
  std::string id;
  std::string name;
  std::string description;
  int64_t expireDay = 0;
  std::string updatedBy;
  std::string updatedTime;
  std::string nowTime;  // time stamp of the save; never read from or written to JSON
  std::vector<FormItemTemplateTable> items;
};
BOOST_DESCRIBE_STRUCT(FormTemplateDto, (), (id, name, description, expireDay, updatedBy, updatedTime, nowTime, items))
VETRIK_TAGS(FormTemplateDto, {"nowTime", "-", "-"})

// The task template of one task node as the editor reads and saves it. The
// role objects are answered only: null where a role id has no local role.
struct TaskTemplateDto {
  std::string id;
  std::string nodeId;
  std::string nodeDefId;
  std::string nodeDefName;
  std::string name;
  std::string description;
  int64_t expireDay = 0;
  std::string handler;
  std::string updatedTime;
  std::string updatedBy;
  std::optional<std::vector<std::string>> mgmtRoles;
  std::optional<std::vector<std::string>> useRoles;
  std::optional<std::vector<std::optional<RoleTable>>> mgmtRoleObjs;
  std::optional<std::vector<std::optional<RoleTable>>> useRoleObjs;
  std::optional<std::vector<FormItemTemplateTable>> items;
};
BOOST_DESCRIBE_STRUCT(TaskTemplateDto, (),
                      (id, nodeId, nodeDefId, nodeDefName, name, description, expireDay, handler, updatedTime,
                       updatedBy, mgmtRoles, useRoles, mgmtRoleObjs, useRoleObjs, items))

}  // namespace vetrik::models
