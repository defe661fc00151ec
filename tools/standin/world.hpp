// What the stand-ins know: process definitions with their task nodes, roles
// and their users, root entities and preview trees, and Halvic's attributes,
// categories, reference data and entities.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "models/halvic.hpp"
#include "models/platform.hpp"

namespace vetrik::standin {

struct DemoNode {
  models::ProcNodeObj node;
  std::string roleName;                     // the roles of its tasks, joined with ","
  std::vector<std::string> allowedOptions;  // the options an approver may choose
};

struct DemoProcess {
  models::ProcDefObj def;
  std::vector<DemoNode> nodes;  // in process order
  std::vector<models::WorkflowEntityDataObj> rootEntities;
  std::map<std::string, std::vector<models::EntityTreeObj>> previews;  // by root entity data id
};

struct DemoRole {
  models::CoreRoleDataObj role;
  std::vector<std::string> users;
};

struct World {
  std::vector<DemoProcess> processes;
  std::vector<DemoRole> roles;
  std::map<std::string, std::vector<models::SysCiTypeAttrTable>> attributes;       // by CI type
  std::map<std::string, std::vector<models::CMDBCategoriesObj>> categories;        // by category id
  std::map<std::string, std::vector<models::CiReferenceDataQueryObj>> referenceData;  // by attribute id
  std::map<std::string, std::vector<boost::json::object>> entities;                // by CI type
  // The user in whose name the stand-in calls the plugin interface.
  std::string systemUser = "corvane";
  std::vector<std::string> systemRoles{"SUPER_ADMIN"};

  // Two processes of package "halvic": deploying an application system (two
  // task nodes and an automated one) and applying for a host (one task node).
  static World demo();

  const DemoProcess* process(const std::string& procDefId) const;
  const DemoRole* roleById(const std::string& coreId) const;
  std::vector<std::string> rolesOf(const std::string& user) const;
};

}  // namespace vetrik::standin
