#include "services/requests/request.hpp"

#include <algorithm>

#include "common/log/log.hpp"
#include "models/config.hpp"
#include "services/requests/attach_file.hpp"
#include "clients/halvic.hpp"
#include "clients/instance_status.hpp"
#include "clients/platform_core.hpp"
#include "services/templates/request_template.hpp"
#include "services/tasks/task.hpp"
#include "shared/guid/guid.hpp"
#include "store/request_list.hpp"

namespace vetrik::services {

using namespace store;

using models::RequestTable;

// --- list and status refresh ----------------------------------------------------------

Result<RequestListResult> ListRequest(const models::QueryRequestParam& param, const std::vector<std::string>& roles,
                                      const std::string& userToken, const std::string& permission,
                                      const std::string& user) {
  // The caller's requests and those of the templates in which one of his
  // roles has the role type of the permission.
  const std::string roleType = json::lowerAscii(permission) == "mgmt" ? "MGMT" : "USE";
  auto statements = store::requestListStatements(param, roles, roleType, user);
  if (!statements) return statements.error();
  auto list = store::runPagedListOf<RequestTable>(*statements, param);
  if (!list) return list.error();
  RequestListResult result{list->pageInfo, std::move(list->rows)};
  if (result.rows.empty()) return result;

  std::vector<std::string> pageTemplates;
  for (const auto& row : result.rows) {
    if (std::find(pageTemplates.begin(), pageTemplates.end(), row.requestTemplate) == pageTemplates.end()) {
      pageTemplates.push_back(row.requestTemplate);
    }
  }
  // The page's templates with their "MGMT" roles.
  std::map<std::string, std::string> templateNames;
  std::map<std::string, std::vector<std::string>> mgmtRoles;
  auto templates = store::requestPageTemplates(pageTemplates);
  if (!templates) {
    serverLogger->error("Try to query request template fail", {logger::Err(templates.error())});
  } else {
    for (auto& tpl : *templates) {
      const auto& t = tpl.row;
      templateNames[t.id] = t.status == "confirm" ? strf("%s(%s)", t.name, t.version) : strf("%s(beta)", t.name);
      mgmtRoles[t.id] = std::move(tpl.mgmtRoles);
    }
  }

  std::vector<RequestTable*> running;
  std::vector<std::string> instances;
  for (auto& row : result.rows) {
    auto name = templateNames.find(row.requestTemplate);
    row.requestTemplateName = name == templateNames.end() ? std::string() : name->second;
    auto handle = mgmtRoles.find(row.requestTemplate);
    row.handleRoles = handle == mgmtRoles.end() ? std::vector<std::string>{} : handle->second;
    if (row.status.find("InProgress") == std::string::npos || row.procInstanceId.empty()) continue;
    running.push_back(&row);
    instances.push_back(row.procInstanceId);
  }
  // A row that the platform core did not answer for keeps its status.
  std::vector<std::string> statuses = clients::refreshInstanceStatuses(instances, userToken);
  std::vector<RequestTable> changed;
  for (size_t i = 0; i < running.size(); ++i) {
    RequestTable& row = *running[i];
    std::string status = statuses[i];
    if (status == "InternallyTerminated") status = "Termination";
    if (status.empty() || status == row.status) continue;
    row.status = status;
    changed.push_back(row);
  }
  if (!changed.empty()) {
    if (Error err = store::setRefreshedStatuses(changed)) {
      serverLogger->error("Try to update request status fail", {logger::Err(err)});
    }
  }
  return result;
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

// --- detail ------------------------------------------------------------------------------

Result<models::TaskQueryResult> GetRequestTaskList(const std::string& requestId) {
  std::vector<models::TaskTable> tasks;
  if (Error err = Query(tasks, "select id from task where request=? order by created_time desc", {requestId})) {
    return err;
  }
  // A request with tasks answers the timeline of its newest task.
  if (!tasks.empty()) return GetTask(tasks.front().id);

  std::vector<RequestTable> rows;
  if (Error err = Query(rows, "select * from request where id=?", {requestId})) return err;
  if (rows.empty()) return Error(strf("Can not find request with id:%s ", requestId));
  const RequestTable& row = rows.front();
  models::RequestPreDataDto cache;
  if (Error err = json::decode(row.cache, cache)) {
    return Error(strf("Try to json unmarshal request cache fail,%s ", err));
  }
  models::TaskQueryResult result;
  models::TaskQueryObj step;
  step.requestId = row.id;
  step.requestName = row.name;
  step.reporter = row.reporter;
  step.reportTime = row.reportTime;
  step.comment = row.result;
  step.formData = cache.data;
  step.attachFiles = GetRequestAttachFileList(requestId);
  result.data.push_back(std::move(step));
  auto steps = getRequestTimeStep(row.requestTemplate);
  if (!steps) return steps.error();
  result.timeStep = std::move(*steps);
  if (!result.timeStep.empty()) result.timeStep.front().active = true;
  return result;
}

}  // namespace vetrik::services
