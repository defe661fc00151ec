/*
 * Reads request templates, one by id or as a page of the list for a caller's roles. Both reads by
 * id pass their store result through foundTemplate, so a failed read and a missing row give
 * different errors. QueryRequestTemplate takes the role filters out of the body, turns each into a
 * set of template ids and gives the store those sets with the other filters. It then adds the role
 * records and the allowed operations to the rows of the page. validateRequestTemplateQuery makes
 * the same check of the role filters without a store read.
 */
#include "services/templates/request_template.hpp"

#include <optional>
#include <utility>

#include "clients/halvic.hpp"
#include "clients/platform_core.hpp"
#include "common/log/log.hpp"
#include "services/templates/request_template_process.hpp"
#include "services/templates/task_template.hpp"
#include "shared/guid/guid.hpp"
#include "store/templates/template_list.hpp"
#include "store/templates/template_rows.hpp"

namespace vetrik::services {

using models::RequestTemplateQueryObj;
using models::RequestTemplateTable;

namespace {

// A status other than these two gives no value at all, which is not the same as an empty list of
// operations.
std::optional<std::vector<std::string>> operateOptionsOf(const std::string& status) {
  if (status == "confirm") return std::vector<std::string>{"query", "fork", "export"};
  if (status == "created") return std::vector<std::string>{"edit", "delete"};
  return std::nullopt;
}

// The role ids of a "mgmtRoles" or "useRoles" filter; null entries are empty ids.
Result<std::vector<std::string>> filterRoleIds(const models::QueryRequestFilterObj& filter) {
  std::vector<std::string> out;
  // Null and [] both give no ids, and QueryRequestTemplate then skips the filter. [null] gives one
  // empty id, so that filter still limits the list.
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

// The outer Result tells whether the read worked, the optional inside it whether the row exists;
// they are tested in that order. The row is taken by value so that it can be moved out.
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

// --- list ----------------------------------------------------------------------------

Error validateRequestTemplateQuery(const models::QueryRequestParam& param) {
  for (const auto& filter : param.filters) {
    // Filters with other names pass unchecked here.
    if (filter.name != "mgmtRoles" && filter.name != "useRoles") continue;
    if (auto ids = filterRoleIds(filter); !ids) return ids.error();
  }
  return {};
}

Result<RequestTemplatePage> QueryRequestTemplate(const models::QueryRequestParam& param, const std::string& userToken,
                                                 const std::vector<std::string>& roles) {
  // The role filters are answered here: each limits the list to the
  // templates that have one of its roles with its role type.
  bool renew = false;
  // Keeps the rest of the body as it came; only the filters are rebuilt, without the two role
  // filters.
  models::QueryRequestParam rest = param;
  rest.filters.clear();
  std::vector<std::vector<std::string>> idSets;
  for (const auto& filter : param.filters) {
    if (filter.name == "mgmtRoles" || filter.name == "useRoles") {
      auto ids = filterRoleIds(filter);
      if (!ids) return ids.error();
      if (ids->empty()) continue;
      auto found = store::templateIdsWithRoles(filter.name == "mgmtRoles", *ids);
      if (!found) return Error(strf("Try to query filter role id fail,%s ", found.error()));
      // One set per filter, not one merged set: mgmtRoles ["a"] with useRoles ["b"] gives two
      // sets, and a template must be in both.
      idSets.push_back(std::move(*found));
      continue;
    }
    // A filter on the id also asks for the process definitions of the listed templates to be
    // synced before the answer.
    if (filter.name == "id") renew = true;
    rest.filters.push_back(filter);
  }

  // A caller without roles manages no template.
  store::ListStatements statements;
  if (!roles.empty()) statements = store::templateListStatements(rest, roles, idSets);
  auto list = store::runPagedListOf<RequestTemplateTable>(statements, param);
  if (!list) return list.error();
  RequestTemplatePage page;
  page.pageInfo = list->pageInfo;
  const std::vector<RequestTemplateTable>& rows = list->rows;
  // Ends before the role read, so templateRoleRows is not called with an empty id list.
  if (rows.empty()) return page;

  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  auto roleRows = store::templateRoleRows(ids);
  if (!roleRows) return roleRows.error();

  if (renew) {
    // The first failed sync ends the call with its error and no page is returned.
    for (const auto& r : rows) {
      if (Error err = SyncProcDefId(r.id, r.procDefId, r.procDefName, r.procDefKey, userToken)) {
        return Error(strf("Try to sync proDefId fail,%s ", err));
      }
    }
  }

  page.contents.reserve(rows.size());
  for (const auto& r : rows) {
    RequestTemplateQueryObj obj;
    // Fills only the table columns of the answer; roles and operations are added below.
    static_cast<RequestTemplateTable&>(obj) = r;
    for (const auto& rr : *roleRows) {
      if (rr.requestTemplate != r.id) continue;
      models::RoleTable role{.id = rr.role, .displayName = rr.displayName};
      // Compared in lower case, so a stored "MGMT" counts as "mgmt". A role row of another type is
      // left out of both lists.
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
