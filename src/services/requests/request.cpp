#include "services/requests/request.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "common/log/log.hpp"
#include "models/config.hpp"
#include "services/requests/attach_file.hpp"
#include "clients/halvic.hpp"
#include "clients/platform_core.hpp"
#include "services/templates/request_template.hpp"
#include "shared/guid/guid.hpp"

namespace vetrik::services {

using namespace store;

using models::RequestTable;

// --- list and status refresh ----------------------------------------------------------

static const char* kListColumns =
    "id,name,form,request_template,proc_instance_id,proc_instance_key,reporter,handler,report_time,emergency,"
    "status,expire_time,expect_time,confirm_time,created_by,created_time,updated_by,updated_time";

namespace {

// The whole status refresh of one list call ends by this deadline, and asks
// the platform core about this many rows at a time.
constexpr std::chrono::seconds kStatusRefreshDeadline{5};
constexpr size_t kStatusRefreshCalls = 8;

// The instance statuses of the rows, in their order; a row that the platform
// core did not answer for before the deadline gets "" and keeps its status.
std::vector<std::string> refreshInstanceStatuses(const std::vector<RequestTable*>& rows, const std::string& userToken) {
  std::vector<std::string> statuses(rows.size());
  const auto deadline = std::chrono::steady_clock::now() + kStatusRefreshDeadline;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < rows.size(); i = next++) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      statuses[i] = getInstanceStatus(rows[i]->procInstanceId, userToken, left);
    }
  };
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < std::min(rows.size(), kStatusRefreshCalls); ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no thread to be had: fewer calls at a time
    }
  }
  work();
  for (auto& h : helpers) h.join();
  return statuses;
}

}  // namespace

// The templates in which one of the roles has the role type, read over the role index.
static Result<std::vector<std::string>> roleTemplates(const std::string& roleType,
                                                      const std::vector<std::string>& roles) {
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

// The requests in creation order, with the template and maker of each.
constexpr const char* kCreatedOrder = "idx_request_created";

Result<ListStatements> requestListStatements(const models::QueryRequestParam& param,
                                             const std::vector<std::string>& roles, const std::string& permission,
                                             const std::string& user) {
  std::string roleType = json::lowerAscii(permission) == "mgmt" ? "MGMT" : "USE";
  TransFiltersParam filterParam;
  filterParam.IsStruct = true;
  filterParam.StructObj = &getJsonToColumnMap<RequestTable>;
  filterParam.PrimaryKey = "id";
  ListFilter filter = listFilter(param, filterParam);
  if (pagingRequested(param)) filter.orderForPaging();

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
    parts.back().where.params.insert(parts.back().where.params.end(), list.params.begin(), list.params.end());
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

Result<RequestListResult> ListRequest(const models::QueryRequestParam& param, const std::vector<std::string>& roles,
                                      const std::string& userToken, const std::string& permission,
                                      const std::string& user) {
  auto statements = requestListStatements(param, roles, permission, user);
  if (!statements) return statements.error();
  Statement rows = std::move(statements->rows);

  RequestListResult result;
  if (pagingRequested(param)) {
    std::vector<int64_t> counts = countParts(statements->counts);
    for (int64_t n : counts) result.pageInfo.totalRows += n;
    result.pageInfo.startIndex = param.pageable->startIndex;
    result.pageInfo.pageSize = param.pageable->pageSize;
    rows = statements->page(counts, estimatedTableRows(statements->table));
  }
  if (Error err = Query(result.rows, rows.sql, rows.params)) return err;
  if (result.rows.empty()) return result;

  std::vector<std::string> pageTemplates;
  for (const auto& row : result.rows) {
    if (std::find(pageTemplates.begin(), pageTemplates.end(), row.requestTemplate) == pageTemplates.end()) {
      pageTemplates.push_back(row.requestTemplate);
    }
  }
  // The page's templates with their "MGMT" roles, in the order of the role rows' keys.
  auto pageIds = createListParams(pageTemplates, "");
  std::map<std::string, std::string> templateNames;
  std::map<std::string, std::vector<std::string>> mgmtRoles;
  auto templates = queryRows("select t.id,t.name,t.status,t.version,r.`role` from request_template t "
                             "left join request_template_role r on r.request_template=t.id and r.role_type='MGMT' "
                             "where t.id in (" + pageIds.placeholders + ") order by t.id,r.id",
                             pageIds.params);
  if (!templates) {
    serverLogger->error("Try to query request template fail", {logger::Err(templates.error())});
  } else {
    for (const auto& row : templates->rows) {
      if (row.size() < 5 || !row[0]) continue;
      auto text = [&](size_t i) { return row[i] ? *row[i] : std::string(); };
      const std::string& id = *row[0];
      if (!templateNames.count(id)) {
        templateNames[id] = text(2) == "confirm" ? strf("%s(%s)", text(1), text(3)) : strf("%s(beta)", text(1));
      }
      if (row[4]) mgmtRoles[id].push_back(*row[4]);
    }
  }

  std::vector<RequestTable*> running;
  for (auto& row : result.rows) {
    auto name = templateNames.find(row.requestTemplate);
    row.requestTemplateName = name == templateNames.end() ? std::string() : name->second;
    auto handle = mgmtRoles.find(row.requestTemplate);
    row.handleRoles = handle == mgmtRoles.end() ? std::vector<std::string>{} : handle->second;
    if (row.status.find("InProgress") == std::string::npos || row.procInstanceId.empty()) continue;
    running.push_back(&row);
  }
  std::vector<std::string> statuses = refreshInstanceStatuses(running, userToken);
  std::vector<Statement> actions;
  for (size_t i = 0; i < running.size(); ++i) {
    RequestTable& row = *running[i];
    std::string status = statuses[i];
    if (status == "InternallyTerminated") status = "Termination";
    if (status.empty() || status == row.status) continue;
    // Only while the row holds the instance asked about: a request terminated
    // and started again meanwhile keeps the status of its new instance.
    actions.push_back({"update request set status=? where id=? and proc_instance_id=?",
                       {status, row.id, row.procInstanceId}});
    row.status = status;
  }
  if (!actions.empty()) {
    if (Error err = transaction(actions)) serverLogger->error("Try to update request status fail", {logger::Err(err)});
  }
  return result;
}

std::string getInstanceStatus(const std::string& instanceId, const std::string& userToken,
                              std::chrono::milliseconds timeout) {
  auto reply = clients::GetInstanceStatusQuery(userToken, instanceId, clients::kInstanceStatusTexts, timeout);
  if (!reply) {
    const std::string& text = reply.error().text();
    const char* msg = text.rfind("new http request fail", 0) == 0 ? "new http request fail" : "Try to do http request fail";
    serverLogger->error("GetInstanceStatus fail", {logger::String("msg", msg), logger::Err(reply.error())});
    return "";
  }
  if (reply->parseError) {
    serverLogger->error("GetInstanceStatus fail",
                        {logger::String("msg", "Try to json unmarshal body fail"), logger::Err(reply->parseError)});
    return "";
  }
  const auto& answer = reply->answer;
  if (answer.status != "OK") {
    serverLogger->error("GetInstanceStatus fail", {logger::String("msg", answer.message)});
    return "";
  }
  if (answer.data.status != "InProgress") return answer.data.status;
  if (answer.data.taskNodeInstances) {
    for (const auto& node : *answer.data.taskNodeInstances) {
      if (node.status == "Faulted") return "InProgress(Faulted)";
      if (node.status == "Timeouted") return "InProgress(Timeouted)";
    }
  }
  return "InProgress";
}

// --- single records --------------------------------------------------------------------

Result<RequestTable> GetRequest(const std::string& requestId) {
  std::vector<RequestTable> rows;
  if (Error err = Query(rows,
                        "select id,name,form,request_template,proc_instance_id,proc_instance_key,reporter,report_time,"
                        "emergency,status from request where id=?",
                        {requestId})) {
    return err;
  }
  if (rows.empty()) return Error(strf("Can not find any request with id:%s ", requestId));
  return rows.front();
}

Result<RequestTable> GetRequestWithRoot(const std::string& requestId) {
  std::vector<RequestTable> rows;
  if (Error err = Query(rows,
                        "select id,name,form,request_template,proc_instance_id,proc_instance_key,reporter,report_time,"
                        "emergency,status,cache,expire_time,expect_time,confirm_time,handler from request where id=?",
                        {requestId})) {
    return err;
  }
  if (rows.empty()) return Error(strf("Can not find any request with id:%s ", requestId));
  RequestTable row = rows.front();
  if (!row.cache.empty()) {
    models::RequestPreDataDto cache;
    if (Error err = json::decode(row.cache, cache)) {
      return Error(strf("Try to json unmarshal cache data fail,%s ", err));
    }
    row.cache = cache.rootEntityId;
  }
  row.attachFiles = GetRequestAttachFileList(requestId);
  return row;
}

Error CreateRequest(RequestTable& param, const std::vector<std::string>& roles, const std::string& userToken) {
  auto tpl = getSimpleRequestTemplate(param.requestTemplate);
  if (!tpl) return tpl.error();
  // The stored process definition id is renewed by name (no key) before the request takes it.
  if (Error err = SyncProcDefId(tpl->id, tpl->procDefId, tpl->procDefName, "", userToken)) {
    return Error(strf("Try to sync proDefId fail,%s ", err));
  }
  std::string now = nowTimeStamp();
  std::string formId = guid::CreateGuid();
  param.id = guid::CreateGuid();
  std::string reportRole;
  for (size_t i = 0; i < roles.size(); ++i) {
    if (i) reportRole += ",";
    reportRole += roles[i];
  }
  // The template is read again in the transaction and kept locked until the
  // request is stored: a delete of the template waits for it and then deletes
  // the new request with the rest, or runs first and the request is refused.
  Error err = withTransaction([&](Tx& tx) -> Error {
    auto current = getSimpleRequestTemplate(tx, param.requestTemplate, RowLock::Shared);
    if (!current) return current.error();
    auto form = tx.Exec("insert into form(id,name,description,form_template,created_time,created_by,updated_time,"
                        "updated_by) value (?,?,?,?,?,?,?,?)",
                        {formId, param.name + "__form", "", current->formTemplate, now, param.createdBy, now,
                         param.createdBy});
    if (!form) return form.error();
    auto request = tx.Exec("insert into request(id,name,form,request_template,reporter,emergency,report_role,status,"
                           "expire_time,expect_time,handler,created_by,created_time,updated_by,updated_time) value "
                           "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                           {param.id, param.name, formId, current->id, param.createdBy, param.emergency, reportRole,
                            "Draft", "", param.expectTime, current->handler, param.createdBy, now, param.createdBy,
                            now});
    return request ? Error() : request.error();
  });
  if (err) param.id.clear();
  return err;
}

Error UpdateRequest(const RequestTable& param) {
  auto res = Exec("update request set name=?,expect_time=?,emergency=?,handler=?,updated_by=?,updated_time=? where id=?",
                  {param.name, param.expectTime, param.emergency, param.handler, param.updatedBy, nowTimeStamp(),
                   param.id});
  return res ? Error() : res.error();
}

Error DeleteRequest(const std::string& requestId, const std::string& user) {
  auto res = Exec("update request set del_flag=1,updated_by=?,updated_time=? where id=?",
                  {user, nowTimeStamp(), requestId});
  return res ? Error() : res.error();
}

void RecordRequestLog(const std::string& requestId, const std::string& operatorName, const std::string& operation) {
  auto res = Exec("insert into operation_log(id,request,operation,operator,op_time) value (?,?,?,?,?)",
                  {guid::CreateGuid(), requestId, operation, operatorName, nowTimeStamp()});
  if (!res) serverLogger->error("Record request operation log fail", {logger::Err(res.error())});
}

}  // namespace vetrik::services
