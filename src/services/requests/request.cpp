/*
 * Lists, reads, creates, updates, deletes and logs requests on top of the store. ListRequest does
 * more than read: it adds template names and handling roles to the page, asks the platform core
 * for the state of running process instances and writes changed statuses back. CreateRequest
 * stores a form and its request in one transaction while the template is locked. The store tells a
 * failed read from a missing row, and the single-record reads turn both into an Error.
 */
#include "services/requests/request.hpp"

#include <algorithm>

#include "clients/halvic.hpp"
#include "clients/instance_status.hpp"
#include "clients/platform_core.hpp"
#include "common/log/log.hpp"
#include "models/config.hpp"
#include "services/requests/attach_file.hpp"
#include "services/tasks/task.hpp"
#include "services/templates/request_template.hpp"
#include "services/templates/request_template_process.hpp"
#include "shared/guid/guid.hpp"
#include "store/requests/form_rows.hpp"
#include "store/requests/request_list.hpp"
#include "store/requests/request_rows.hpp"

namespace vetrik::services {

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
  // When this read fails both maps stay empty, and the page is still returned, with blank template
  // names and no roles.
  if (!templates) {
    serverLogger->error("Try to query request template fail", {logger::Err(templates.error())});
  } else {
    for (auto& tpl : *templates) {
      const auto& t = tpl.row;
      // A confirmed template shows its version, another one shows beta: "Leave" in version v2
      // becomes "Leave(v2)", and "Leave(beta)" while its status is not "confirm".
      templateNames[t.id] = t.status == "confirm" ? strf("%s(%s)", t.name, t.version) : strf("%s(beta)", t.name);
      mgmtRoles[t.id] = std::move(tpl.mgmtRoles);
    }
  }

  // running and instances grow together, so index i means the same row in both. The pointers hold
  // because result.rows is not resized from here on; adding or removing rows before the loop over
  // running would break them.
  std::vector<RequestTable*> running;
  std::vector<std::string> instances;
  for (auto& row : result.rows) {
    auto name = templateNames.find(row.requestTemplate);
    row.requestTemplateName = name == templateNames.end() ? std::string() : name->second;
    auto handle = mgmtRoles.find(row.requestTemplate);
    row.handleRoles = handle == mgmtRoles.end() ? std::vector<std::string>{} : handle->second;
    // The match is on part of the text, so a status such as "InProgress(x)" is refreshed too.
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
    // Renamed before it is stored: "Termination" no longer contains "InProgress", so later
    // listings do not ask for this row again.
    if (status == "InternallyTerminated") status = "Termination";
    if (status.empty() || status == row.status) continue;
    row.status = status;
    changed.push_back(row);
  }
  if (!changed.empty()) {
    // A failed write is only logged: the page already shows the new statuses, and a row still
    // stored as in progress is asked for again at the next listing.
    if (Error err = store::setRefreshedStatuses(changed)) {
      serverLogger->error("Try to update request status fail", {logger::Err(err)});
    }
  }
  return result;
}

// --- single records --------------------------------------------------------------------

Result<RequestTable> GetRequest(const std::string& requestId) {
  auto row = store::requestById(requestId);
  if (!row) return row.error();
  if (!*row) return Error(strf("Can not find any request with id:%s ", requestId));
  return std::move(**row);
}

Result<RequestTable> GetRequestWithRoot(const std::string& requestId) {
  auto found = store::requestWithRootById(requestId);
  if (!found) return found.error();
  if (!*found) return Error(strf("Can not find any request with id:%s ", requestId));
  RequestTable row = std::move(**found);
  // The cache JSON is replaced by its root entity id, so callers find an id in row.cache. An empty
  // cache stays empty; a text that does not decode fails the read.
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
  // Time and ids are fixed outside the transaction body, so a body that is run again writes the
  // same ones.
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
  Error err = store::withTransaction([&](store::Tx& tx) -> Error {
    // The rows below take their template values from current, the locked reading, as tpl may be
    // out of date by now.
    auto current = getSimpleRequestTemplate(tx, param.requestTemplate, RowLock::Shared);
    if (!current) return current.error();
    models::FormTable form;
    form.id = formId;
    form.name = param.name + "__form";
    form.formTemplate = current->formTemplate;
    form.createdTime = form.updatedTime = now;
    form.createdBy = form.updatedBy = param.createdBy;
    // The form goes in first because the request row refers to it by formId; an error from either
    // insert fails the transaction as a whole.
    if (Error formErr = store::insertForm(tx, form)) return formErr;
    RequestTable row;
    row.id = param.id;
    row.name = param.name;
    row.form = formId;
    row.requestTemplate = current->id;
    row.reporter = param.createdBy;
    row.emergency = param.emergency;
    row.reportRole = reportRole;
    row.status = "Draft";
    row.expectTime = param.expectTime;
    row.handler = current->handler;
    row.createdBy = row.updatedBy = param.createdBy;
    row.createdTime = row.updatedTime = now;
    return store::insertRequest(tx, row);
  });
  // param.id was set before the insert; it is emptied again so that the caller holds no id of a
  // request that was not stored.
  if (err) param.id.clear();
  return err;
}

Error UpdateRequest(const RequestTable& param) {
  RequestTable row = param;
  row.updatedTime = nowTimeStamp();
  return store::updateRequestFields(row);
}

Error DeleteRequest(const std::string& requestId, const std::string& user) {
  return store::markRequestDeleted(requestId, user, nowTimeStamp());
}

// Returns nothing, so a log entry that cannot be written does not fail the operation it records.
void RecordRequestLog(const std::string& requestId, const std::string& operatorName, const std::string& operation) {
  if (Error err = store::insertRequestLog(guid::CreateGuid(), requestId, operation, operatorName, nowTimeStamp())) {
    serverLogger->error("Record request operation log fail", {logger::Err(err)});
  }
}

}  // namespace vetrik::services
