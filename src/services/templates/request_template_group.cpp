#include "services/templates/request_template_group.hpp"

#include "services/jobs/expire.hpp"
#include "services/templates/role.hpp"
#include "shared/guid/guid.hpp"
#include "store/list_query.hpp"
#include "store/template_list.hpp"

namespace vetrik::services {

using namespace store;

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
  group.id = guid::CreateGuid();
  std::string now = nowTimeStamp();
  auto done = Exec(
      "insert into request_template_group(id,name,description,manage_role,created_by,created_time,updated_by,"
      "updated_time) value (?,?,?,?,?,?,?,?)",
      {group.id, group.name, group.description, group.manageRole, group.createdBy, now, group.createdBy, now});
  if (!done) return Error(strf("Insert database error:%s ", done.error()));
  return {};
}

Error UpdateRequestTemplateGroup(const RequestTemplateGroupTable& group) {
  auto done = Exec(
      "update request_template_group set name=?,description =?,manage_role=?,updated_by=?,updated_time=? where id=?",
      {group.name, group.description, group.manageRole, group.updatedBy, nowTimeStamp(), group.id});
  if (!done) return Error(strf("Update database error:%s ", done.error()));
  return {};
}

Error DeleteRequestTemplateGroup(const std::string& id) {
  auto done = Exec("update request_template_group set del_flag=1 where id=?", {id});
  if (!done) return Error(strf("Delete database error:%s ", done.error()));
  return {};
}

Result<bool> isRequestTemplateGroupManager(const std::string& id, const std::vector<std::string>& roles) {
  if (roles.empty()) return false;
  ListParams roleList = createListParams(roles, "");
  std::vector<Value> params{id};
  params.insert(params.end(), roleList.params.begin(), roleList.params.end());
  auto rows = QueryMaps("select id from request_template_group where id=? and manage_role in (" +
                            roleList.placeholders + ")",
                        params);
  if (!rows) return Error(strf("Try to query database data fail,%s ", rows.error()));
  return !rows->empty();
}

}  // namespace vetrik::services
