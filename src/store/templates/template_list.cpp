/*
 * Puts together the select statements of the template, group and catalogue lists, and runs the
 * small reads that go with them. The list builders only return text and parameters; running them
 * is left to the caller. Conditions are joined as text while their values are collected apart, so
 * both must be put together in the same order.
 */
#include "store/templates/template_list.hpp"

#include "store/lists/list_query.hpp"

namespace vetrik::store {

using models::RequestTemplateGroupTable;
using models::RequestTemplateTable;

namespace {

// Example: A is confirmed (del_flag 2) and B is its fork with record_id A. While B has del_flag 0
// both are listed; once B is confirmed, A is named by a confirmed successor and drops out. The
// test record_id<>'' also keeps NULL out of the subquery, where a single NULL would make "not in"
// true for no row.
constexpr const char* kVisibleTemplates =
    "select * from request_template where del_flag=0 or (del_flag=2 and id not in (select record_id from "
    "request_template where del_flag=2 and record_id<>''))";

void append(std::vector<Value>& params, const std::vector<Value>& more) {
  params.insert(params.end(), more.begin(), more.end());
}

}  // namespace

// --- request template list ----------------------------------------------------------

Result<std::vector<std::string>> getRequestTemplateIdsBySql(const std::string& sql, const std::vector<Value>& params) {
  std::vector<RequestTemplateTable> rows;
  if (Error err = Query(rows, sql, params)) return err;
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(r.id);
  return ids;
}

Result<std::vector<std::string>> templateIdsWithRoles(bool manageRoles, const std::vector<std::string>& roles) {
  // Goes into the SQL text directly, which is possible because it is one of two fixed words and
  // not input.
  const std::string roleType = manageRoles ? "MGMT" : "USE";
  auto idList = createListParams(roles, "");
  // The where clause tests t2, so templates without role rows fall out despite the left join. A
  // template that holds two of the roles comes back twice.
  return getRequestTemplateIdsBySql(
      "select t1.id from request_template t1 left join request_template_role t2 on t1.id=t2.request_template "
      "where t2.role_type='" + roleType + "' and t2.role in (" + idList.placeholders + ")",
      idList.params);
}

ListStatements templateListStatements(const models::QueryRequestParam& query, const std::vector<std::string>& roles,
                                      const std::vector<std::vector<std::string>>& idSets) {
  std::string roleConditions;
  std::vector<Value> roleParams;
  for (const auto& ids : idSets) {
    if (ids.empty()) {
      // An empty set must match nothing, and MySQL does not accept an empty "in ()", so a false
      // condition stands in for it and binds no value.
      roleConditions += " and 1=0 ";
      continue;
    }
    auto idList = createListParams(ids, "");
    roleConditions += " and t1.id in (" + idList.placeholders + ") ";
    append(roleParams, idList.params);
  }

  ListFilter filter = recordListFilter<RequestTemplateTable>(query, "t1");

  auto roleList = createListParams(roles, "");
  ListStatements out;
  // The visible templates are wrapped as a derived table so that their "or" cannot mix with the
  // conditions joined by "and" after it.
  out.rows.Sql = "select " + filter.sql.columns + " from (" + kVisibleTemplates +
                 ") t1 where t1.id in (select request_template from request_template_role where role_type='MGMT' "
                 "and `role` in (" + roleList.placeholders + "))" + roleConditions + filter.conditions +
                 filter.order();
  // Same order as in the text: caller's roles, id sets, query filter. Two roles, one set of three
  // ids and a filter with one value give 2+3+1 parameters.
  out.rows.Param = roleList.params;
  append(out.rows.Param, roleParams);
  append(out.rows.Param, filter.sql.params);
  return out;
}

Result<std::vector<TemplateRoleRow>> templateRoleRows(const std::vector<std::string>& templateIds) {
  auto idList = createListParams(templateIds, "");
  std::vector<TemplateRoleRow> rows;
  if (Error err = Query(rows,
                        "select t1.request_template,t1.`role`,t1.role_type,t2.display_name from request_template_role "
                        "t1 join `role` t2 on t1.`role`=t2.id where t1.request_template in (" +
                            idList.placeholders + ") order by t1.id",
                        idList.params)) {
    return err;
  }
  return rows;
}

// --- template group list ------------------------------------------------------------

ListStatements groupListStatements(const models::QueryRequestParam& query, const std::vector<std::string>& roles) {
  ListFilter filter = recordListFilter<RequestTemplateGroupTable>(query);
  ListParams roleList = createListParams(roles, "");
  ListStatements out;
  out.rows.Sql = "SELECT " + filter.sql.columns + " FROM request_template_group WHERE manage_role in (" +
                 roleList.placeholders + ") and del_flag=0 " + filter.conditions + filter.order();
  // The role placeholders stand before the filter's conditions, so their values go first.
  out.rows.Param = roleList.params;
  append(out.rows.Param, filter.sql.params);
  return out;
}

// --- catalogue ---------------------------------------------------------------------

ListStatements catalogueListStatements(const std::vector<std::string>& roles) {
  ListParams roleList = createListParams(roles, "");
  ListStatements out;
  out.rows.Sql = "select * from request_template where (del_flag=2 and id in (select request_template from "
                 "request_template_role where role_type='USE' and `role` in (" +
                 roleList.placeholders +
                 "))) or (del_flag=0 and id in (select request_template from request_template_role "
                 "where role_type='MGMT' and `role` in (" +
                 roleList.placeholders + "))) order by `group`,cast(tags as binary),status,id";
  // The role list appears twice in the text, for USE and for MGMT, so its values are bound twice:
  // two roles give four parameters.
  out.rows.Param = roleList.params;
  append(out.rows.Param, roleList.params);
  return out;
}

Result<std::vector<RequestTemplateGroupTable>> catalogueGroups() {
  std::vector<RequestTemplateGroupTable> groups;
  // Only these three columns are read, so the other fields of the rows carry nothing from the
  // table. Groups flagged deleted are included.
  if (Error err = Query(groups, "select id,name,description from request_template_group", {})) return err;
  return groups;
}

}  // namespace vetrik::store
