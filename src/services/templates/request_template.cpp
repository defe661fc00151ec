#include "services/templates/request_template.hpp"

#include <optional>
#include <utility>

#include "services/templates/request_template_process.hpp"
#include "store/template_rows.hpp"

namespace vetrik::services {

using namespace store;

using models::RequestTemplateQueryObj;
using models::RequestTemplateTable;

namespace {

constexpr const char* kVisibleTemplates =
    "select * from request_template where del_flag=0 or (del_flag=2 and id not in (select record_id from "
    "request_template where del_flag=2 and record_id<>''))";

void append(std::vector<Value>& params, const std::vector<Value>& more) {
  params.insert(params.end(), more.begin(), more.end());
}

struct TemplateRoleRow {
  std::string requestTemplate;
  std::string role;
  std::string roleType;
  std::string displayName;
};
BOOST_DESCRIBE_STRUCT(TemplateRoleRow, (), (requestTemplate, role, roleType, displayName))

std::optional<std::vector<std::string>> operateOptionsOf(const std::string& status) {
  if (status == "confirm") return std::vector<std::string>{"query", "fork", "export"};
  if (status == "created") return std::vector<std::string>{"edit", "delete"};
  return std::nullopt;
}

// The role ids of a "mgmtRoles" or "useRoles" filter; null entries are empty ids.
Result<std::vector<std::string>> filterRoleIds(const models::QueryRequestFilterObj& filter) {
  std::vector<std::string> out;
  if (filter.value.is_null()) return out;
  if (!filter.value.is_array()) return Error(strf("Param %s must be a list of role ids ", filter.name));
  for (const auto& entry : filter.value.get_array()) {
    if (entry.is_null()) out.emplace_back();
    else if (entry.is_string()) out.emplace_back(entry.get_string().c_str(), entry.get_string().size());
    else return Error(strf("Param %s must be a list of role ids ", filter.name));
  }
  return out;
}

}  // namespace

// --- one template, its roles -------------------------------------------------------

namespace {

Result<RequestTemplateTable> foundTemplate(Result<std::optional<RequestTemplateTable>> row, const std::string& id) {
  if (!row) return Error(strf("Try to query database fail,%s ", row.error()));
  if (!*row) return Error(strf("Can not find request template with id:%s ", id));
  return std::move(**row);
}

}  // namespace

Result<RequestTemplateTable> getSimpleRequestTemplate(const std::string& id) {
  return foundTemplate(store::requestTemplateById(id), id);
}

Result<RequestTemplateTable> getSimpleRequestTemplate(store::Tx& tx, const std::string& id, RowLock lock) {
  return foundTemplate(store::requestTemplateById(tx, id, lock), id);
}

Result<bool> isRequestTemplateManager(const std::string& requestTemplateId, const std::vector<std::string>& roles) {
  // Without roles nobody manages anything; "in ()" would not even parse.
  if (roles.empty()) return false;
  auto managed = store::requestTemplateManagedBy(requestTemplateId, roles);
  if (!managed) return Error(strf("Try to query database data fail:%s ", managed.error()));
  return *managed;
}

Error CheckRequestTemplateRoles(const std::string& requestTemplateId, const std::vector<std::string>& roles) {
  auto managed = isRequestTemplateManager(requestTemplateId, roles);
  if (!managed) return managed.error();
  if (!*managed) return Error("Row data permission deny ");
  return {};
}

// --- list ----------------------------------------------------------------------------

Error validateRequestTemplateQuery(const models::QueryRequestParam& param) {
  for (const auto& filter : param.filters) {
    if (filter.name != "mgmtRoles" && filter.name != "useRoles") continue;
    if (auto ids = filterRoleIds(filter); !ids) return ids.error();
  }
  return {};
}

Result<std::vector<std::string>> getRequestTemplateIdsBySql(const std::string& sql, const std::vector<Value>& params) {
  std::vector<RequestTemplateTable> rows;
  if (Error err = Query(rows, sql, params)) return err;
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(r.id);
  return ids;
}

Result<RequestTemplatePage> QueryRequestTemplate(const models::QueryRequestParam& param, const std::string& userToken,
                                                 const std::vector<std::string>& roles) {
  RequestTemplatePage page;
  bool renew = false;
  models::QueryRequestParam rest = param;
  rest.filters.clear();
  std::string roleConditions;
  std::vector<Value> roleParams;
  for (const auto& filter : param.filters) {
    if (filter.name == "mgmtRoles" || filter.name == "useRoles") {
      auto ids = filterRoleIds(filter);
      if (!ids) return ids.error();
      if (ids->empty()) continue;
      std::string roleType = filter.name == "mgmtRoles" ? "MGMT" : "USE";
      auto idList = createListParams(*ids, "");
      auto found = getRequestTemplateIdsBySql(
          "select t1.id from request_template t1 left join request_template_role t2 on t1.id=t2.request_template "
          "where t2.role_type='" + roleType + "' and t2.role in (" + idList.placeholders + ")",
          idList.params);
      if (!found) return Error(strf("Try to query filter role id fail,%s ", found.error()));
      if (found->empty()) {
        roleConditions += " and 1=0 ";
      } else {
        auto foundList = createListParams(*found, "");
        roleConditions += " and t1.id in (" + foundList.placeholders + ") ";
        append(roleParams, foundList.params);
      }
      continue;
    }
    if (filter.name == "id") renew = true;
    rest.filters.push_back(filter);
  }

  TransFiltersParam transParam;
  transParam.IsStruct = true;
  transParam.StructObj = &getJsonToColumnMap<RequestTemplateTable>;
  transParam.Prefix = "t1";
  transParam.PrimaryKey = "id";
  ListFilter filter = listFilter(rest, transParam);
  bool paging = pagingRequested(param);
  if (paging) filter.orderForPaging();
  const std::string filterSql = filter.conditions + filter.order();
  const std::string& columns = filter.sql.columns;
  const std::vector<Value>& filterParams = filter.sql.params;

  models::PageInfo pageable = param.pageable.value_or(models::PageInfo{});
  if (paging) page.pageInfo = models::PageInfo{pageable.startIndex, pageable.pageSize, 0};
  // A caller without roles manages no template.
  if (roles.empty()) return page;

  auto roleList = createListParams(roles, "");
  std::string sql = "select " + columns + " from (" + kVisibleTemplates +
                    ") t1 where t1.id in (select request_template from request_template_role where role_type='MGMT' "
                    "and `role` in (" + roleList.placeholders + "))" + roleConditions + filterSql;
  std::vector<Value> params = roleList.params;
  append(params, roleParams);
  append(params, filterParams);
  if (paging) {
    page.pageInfo.totalRows = queryCount(sql, params);
    sql += " LIMIT ?,? ";
    params.emplace_back(pageable.startIndex);
    params.emplace_back(pageable.pageSize);
  }

  std::vector<RequestTemplateTable> rows;
  if (Error err = Query(rows, sql, params)) return err;
  if (rows.empty()) return page;

  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  auto idList = createListParams(ids, "");
  std::vector<TemplateRoleRow> roleRows;
  if (Error err = Query(roleRows,
                        "select t1.request_template,t1.`role`,t1.role_type,t2.display_name from request_template_role "
                        "t1 join `role` t2 on t1.`role`=t2.id where t1.request_template in (" +
                            idList.placeholders + ") order by t1.id",
                        idList.params)) {
    return err;
  }

  if (renew) {
    for (const auto& r : rows) {
      if (Error err = SyncProcDefId(r.id, r.procDefId, r.procDefName, r.procDefKey, userToken)) {
        return Error(strf("Try to sync proDefId fail,%s ", err));
      }
    }
  }

  page.contents.reserve(rows.size());
  for (const auto& r : rows) {
    RequestTemplateQueryObj obj;
    static_cast<RequestTemplateTable&>(obj) = r;
    for (const auto& rr : roleRows) {
      if (rr.requestTemplate != r.id) continue;
      models::RoleTable role{.id = rr.role, .displayName = rr.displayName};
      std::string type = json::lowerAscii(rr.roleType);
      if (type == "mgmt") obj.mgmtRoles.push_back(role);
      else if (type == "use") obj.useRoles.push_back(role);
    }
    obj.operateOptions = operateOptionsOf(r.status);
    page.contents.push_back(std::move(obj));
  }
  return page;
}

}  // namespace vetrik::services
