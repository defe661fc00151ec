/*
 * Reads the local role rows and applies the result of a role comparison to them. The reads return
 * full rows, names or bare ids, and one joins the roles to request templates. The sync takes lists
 * already worked out by its caller, builds all its statements first and then runs them in a single
 * transaction.
 */
#include "store/templates/role_rows.hpp"

#include <utility>

#include "store/lists/list_query.hpp"
#include "store/reads.hpp"

namespace vetrik::store {

using models::RoleTable;

Result<std::vector<RoleTable>> rolesById(const std::vector<std::string>& ids) {
  std::string sql = "select * from `role`";
  ListParams list = createListParams(ids, "");
  // The filter is added only for a non-empty list, since "in ()" is not valid SQL. An empty list
  // therefore selects every role, not none.
  if (!ids.empty()) sql += " where id in (" + list.placeholders + ")";
  return rowsOf<RoleTable>(sql, list.params);
}

Result<std::vector<RoleTable>> roleNames() { return rowsOf<RoleTable>("select id,display_name from `role`", {}); }

Result<std::vector<std::string>> roleIds() {
  auto rows = QueryMaps("select id from `role`", {});
  if (!rows) return rows.error();
  std::vector<std::string> ids;
  ids.reserve(rows->size());
  for (const auto& row : *rows) ids.push_back(row.at("id"));
  return ids;
}

Result<std::vector<TemplateRoleName>> templateRoleNames(const std::vector<std::string>& templateIds) {
  ListParams list = createListParams(templateIds, "");
  // The inner join leaves out template roles that have no row in `role`. The ordering keeps the
  // rows of one template together, so a caller can group them in one pass.
  auto rows = QueryMaps(
      "select t1.request_template,t1.role_type,t2.id,t2.display_name from request_template_role t1 "
      "join `role` t2 on t1.`role`=t2.id where t1.request_template in (" +
          list.placeholders + ") order by t1.request_template,t1.role_type,t2.id",
      list.params);
  if (!rows) return rows.error();
  std::vector<TemplateRoleName> out;
  out.reserve(rows->size());
  // The loop takes rows by non-const reference so the strings can be moved out; the rows are not
  // used afterwards.
  for (auto& row : *rows) {
    TemplateRoleName name;
    name.requestTemplate = std::move(row["request_template"]);
    name.roleType = std::move(row["role_type"]);
    name.role.id = std::move(row["id"]);
    name.role.displayName = std::move(row["display_name"]);
    out.push_back(std::move(name));
  }
  return out;
}

Error applyRoleSync(const std::vector<models::CoreRoleDataObj>& added, const std::vector<std::string>& vanished) {
  std::vector<execAction> statements;
  for (const auto& r : added) {
    // The core's name becomes the local primary id, while the core's own id goes to core_id. The
    // vanished list must therefore hold local ids, as roleIds returns them.
    statements.push_back({"insert into `role`(id,display_name,core_id,email,updated_time) value (?,?,?,?,NOW())",
                          {r.name, r.displayName, r.id, r.email}});
  }
  for (const auto& id : vanished) statements.push_back({"delete from `role` where id=?", {id}});
  // Without vanished roles there is nothing to clear, and the placeholder list would be empty.
  if (!vanished.empty()) {
    ListParams ids = createListParams(vanished, "");
    statements.push_back(
        {"update form_template set `role`=NULL where `role` in (" + ids.placeholders + ")", ids.params});
    statements.push_back(
        {"update request_template_group set manage_role=NULL where manage_role in (" + ids.placeholders + ")",
         ids.params});
  }
  // With foreign-key checks off, a role can be deleted before the columns naming it are set to
  // NULL. The transaction keeps the halfway state from being committed.
  return transactionWithoutForeignCheck(statements);
}

}  // namespace vetrik::store
