/*
 * Lists, inserts, updates and deletes template groups through the store, putting its own text in
 * front of a failed write. The list takes the roles' display names from a second read, so a role
 * changed between the two reads can already show its new name.
 */
#include "services/templates/request_template_group.hpp"

#include "common/time_stamp.hpp"
#include "services/templates/role.hpp"
#include "shared/guid/guid.hpp"
#include "store/lists/list_query.hpp"
#include "store/templates/template_group_rows.hpp"
#include "store/templates/template_list.hpp"

namespace vetrik::services {

using models::PageInfo;
using models::RequestTemplateGroupTable;

Result<std::pair<PageInfo, std::vector<RequestTemplateGroupTable>>> QueryRequestTemplateGroup(
    const models::QueryRequestParam& query, const std::vector<std::string>& roles) {
  // A caller without roles manages no group.
  store::ListStatements statements;
  if (!roles.empty()) statements = store::groupListStatements(query, roles);
  auto list = store::runPagedListOf<RequestTemplateGroupTable>(statements, query);
  if (!list) return list.error();
  std::pair<PageInfo, std::vector<RequestTemplateGroupTable>> out{list->pageInfo, std::move(list->rows)};
  if (out.second.empty()) return out;

  // This lookup is optional: when the role map cannot be read, or does not hold the id, the list
  // still succeeds and the role object carries just its id.
  auto roleMap = getRoleMap();
  for (auto& row : out.second) {
    if (row.manageRole.empty()) continue;
    row.manageRoleObj = models::RoleTable{};
    row.manageRoleObj.id = row.manageRole;
    if (roleMap) {
      auto it = roleMap->find(row.manageRole);
      if (it != roleMap->end()) row.manageRoleObj.displayName = it->second.displayName;
    }
  }
  return out;
}

Error CreateRequestTemplateGroup(RequestTemplateGroupTable& group) {
  // Replaces any id the caller had set, and does so before the insert, so group keeps the new id
  // after a failed insert too.
  group.id = guid::CreateGuid();
  if (Error err = store::createTemplateGroup(group, nowTimeStamp())) {
    return Error(strf("Insert database error:%s ", err));
  }
  return {};
}

Error UpdateRequestTemplateGroup(const RequestTemplateGroupTable& group) {
  if (Error err = store::updateTemplateGroup(group, nowTimeStamp())) {
    return Error(strf("Update database error:%s ", err));
  }
  return {};
}

Error DeleteRequestTemplateGroup(const std::string& id) {
  if (Error err = store::flagTemplateGroupDeleted(id)) return Error(strf("Delete database error:%s ", err));
  return {};
}

}  // namespace vetrik::services
