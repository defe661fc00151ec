#include "services/templates/request_template_group.hpp"

#include "store/list_query.hpp"
#include "common/time_stamp.hpp"
#include "services/templates/role.hpp"
#include "shared/guid/guid.hpp"
#include "store/template_group_rows.hpp"

namespace vetrik::services {

using namespace store;

using models::PageInfo;
using models::RequestTemplateGroupTable;

Result<std::pair<PageInfo, std::vector<RequestTemplateGroupTable>>> QueryRequestTemplateGroup(
    const models::QueryRequestParam& query, const std::vector<std::string>& roles) {
  std::pair<PageInfo, std::vector<RequestTemplateGroupTable>> out;
  PageInfo& page = out.first;
  if (pagingRequested(query)) {
    page.startIndex = query.pageable->startIndex;
    page.pageSize = query.pageable->pageSize;
  }
  // A caller without roles manages no group.
  if (roles.empty()) return out;

  TransFiltersParam param;
  param.IsStruct = true;
  param.StructObj = &getJsonToColumnMap<RequestTemplateGroupTable>;
  param.PrimaryKey = "id";
  ListFilter filter = listFilter(query, param);
  if (pagingRequested(query)) filter.orderForPaging();
  ListParams roleList = createListParams(roles, "");
  std::string sql = "SELECT " + filter.sql.columns + " FROM request_template_group WHERE manage_role in (" +
                    roleList.placeholders + ") and del_flag=0 " + filter.conditions + filter.order();
  std::vector<Value> params = roleList.params;
  params.insert(params.end(), filter.sql.params.begin(), filter.sql.params.end());
  if (pagingRequested(query)) {
    page.totalRows = queryCount(sql, params);
    sql += " LIMIT ?,? ";
    params.insert(params.end(), {Value(page.startIndex), Value(page.pageSize)});
  }
  if (Error err = Query(out.second, sql, params)) return err;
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

Result<bool> isRequestTemplateGroupManager(const std::string& id, const std::vector<std::string>& roles) {
  if (roles.empty()) return false;
  auto managed = store::templateGroupManagedBy(id, roles);
  if (!managed) return Error(strf("Try to query database data fail,%s ", managed.error()));
  return *managed;
}

}  // namespace vetrik::services
