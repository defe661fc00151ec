#include "store/requests/request_list.hpp"

#include <map>

#include "store/lists/list_query.hpp"

namespace vetrik::store {

using models::RequestTable;

namespace {

const char* kListColumns =
    "id,name,form,request_template,proc_instance_id,proc_instance_key,reporter,handler,report_time,emergency,"
    "status,expire_time,expect_time,confirm_time,created_by,created_time,updated_by,updated_time";

// The requests in creation order, with the template and maker of each.
constexpr const char* kCreatedOrder = "idx_request_created";

// The templates in which one of the roles has the role type, read over the role index.
Result<std::vector<std::string>> roleTemplates(const std::string& roleType, const std::vector<std::string>& roles) {
  auto list = createListParams(roles, "");
  std::vector<Value> params{roleType};
  params.insert(params.end(), list.params.begin(), list.params.end());
  auto rows = QueryMaps("select id from request_template where id in (select request_template from "
                        "request_template_role where role_type=? and `role` in (" +
                            list.placeholders + "))",
                        params);
  if (!rows) return rows.error();
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (auto& row : *rows) out.push_back(std::move(row["id"]));
  return out;
}

}  // namespace

Result<ListStatements> requestListStatements(const models::QueryRequestParam& param,
                                             const std::vector<std::string>& roles, const std::string& roleType,
                                             const std::string& user) {
  ListFilter filter = recordListFilter<RequestTable>(param);

  // The requests of the caller's templates, whoever made them, and his own
  // requests of other templates (or none): counted apart, each over an index
  // of its own.
  std::vector<std::string> templates;
  if (!roles.empty()) {
    auto found = roleTemplates(roleType, roles);
    if (!found) return found.error();
    templates = std::move(*found);
  }
  auto list = createListParams(templates, "");
  auto statement = [&](const std::string& head, const std::string& cond, std::vector<Value> params) {
    return filteredStatement(head, "del_flag=0 and " + cond, std::move(params), filter);
  };
  std::vector<ListPart> parts;
  if (templates.empty()) {
    parts.push_back({{"del_flag=0 and created_by=?", {user}}, "idx_request_list"});
  } else {
    parts.push_back({{"del_flag=0 and request_template in (" + list.placeholders + ")", list.params},
                     "idx_request_template_list",
                     kCreatedOrder,
                     "created_time",
                     "del_flag=0 and request_template=?",
                     list.params,
                     "idx_request_template_list"});
    parts.push_back({{"del_flag=0 and created_by=? and (request_template is null or request_template not in (" +
                          list.placeholders + "))",
                      {user}},
                     "idx_request_list"});
    parts.back().where.Param.insert(parts.back().where.Param.end(), list.params.begin(), list.params.end());
  }
  ListStatements out;
  out.table = "request";
  for (const auto& part : parts) out.counts.push_back(partCount("request", "id", part, filter));
  if (pagingRequested(param)) {
    out.page = [parts, filter, startIndex = param.pageable->startIndex,
                pageSize = param.pageable->pageSize](const std::vector<int64_t>& partCounts, int64_t tableRows) {
      return pageOfParts("request", kListColumns, "id", parts, filter, startIndex, pageSize, partCounts, tableRows);
    };
    out.rows = out.page({}, 0);
    return out;
  }
  const std::string rowsHead = std::string("select ") + kListColumns + " from request";
  if (templates.empty()) {
    out.rows = statement(rowsHead, "(created_by=?)", {user});
  } else {
    std::vector<Value> params{user};
    params.insert(params.end(), list.params.begin(), list.params.end());
    out.rows = statement(rowsHead, "(created_by=? or request_template in (" + list.placeholders + "))", params);
  }
  return out;
}

Result<std::vector<RequestPageTemplate>> requestPageTemplates(const std::vector<std::string>& templateIds) {
  auto ids = createListParams(templateIds, "");
  auto rows = queryRows("select t.id,t.name,t.status,t.version,r.`role` from request_template t "
                        "left join request_template_role r on r.request_template=t.id and r.role_type='MGMT' "
                        "where t.id in (" + ids.placeholders + ") order by t.id,r.id",
                        ids.params);
  if (!rows) return rows.error();
  std::vector<RequestPageTemplate> out;
  std::map<std::string, size_t> index;  // ids that differ only in case sort together, not apart
  for (const auto& row : rows->rows) {
    if (row.size() < 5 || !row[0]) continue;
    auto text = [&](size_t i) { return row[i] ? *row[i] : std::string(); };
    auto [at, added] = index.emplace(*row[0], out.size());
    if (added) {
      RequestPageTemplate tpl;
      tpl.row.id = *row[0];
      tpl.row.name = text(1);
      tpl.row.status = text(2);
      tpl.row.version = text(3);
      out.push_back(std::move(tpl));
    }
    if (row[4]) out[at->second].mgmtRoles.push_back(*row[4]);
  }
  return out;
}

Error setRefreshedStatuses(const std::vector<RequestTable>& rows) {
  std::vector<execAction> actions;
  actions.reserve(rows.size());
  for (const auto& row : rows) {
    actions.push_back({"update request set status=? where id=? and proc_instance_id=?",
                       {row.status, row.id, row.procInstanceId}});
  }
  return transaction(actions);
}

}  // namespace vetrik::store
