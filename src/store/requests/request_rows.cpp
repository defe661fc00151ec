#include "store/requests/request_rows.hpp"

#include "store/reads.hpp"

namespace vetrik::store {

using models::RequestTable;

namespace {

// One column of the request's row, read into a request record.
Result<std::optional<std::string>> requestColumn(const std::string& sql, const std::string& requestId,
                                                 std::string RequestTable::*column) {
  auto row = firstRowOf<RequestTable>(sql, {requestId});
  if (!row) return row.error();
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(std::move((**row).*column));
}

}  // namespace

// --- reads of one request ------------------------------------------------------------

Result<std::optional<RequestTable>> requestById(const std::string& requestId) {
  return firstRowOf<RequestTable>(
      "select id,name,form,request_template,proc_instance_id,proc_instance_key,reporter,report_time,emergency,status "
      "from request where id=?",
      {requestId});
}

Result<std::optional<RequestTable>> requestWithRootById(const std::string& requestId) {
  return firstRowOf<RequestTable>(
      "select id,name,form,request_template,proc_instance_id,proc_instance_key,reporter,report_time,emergency,status,"
      "cache,expire_time,expect_time,confirm_time,handler from request where id=?",
      {requestId});
}

Result<std::optional<RequestTable>> requestRowById(const std::string& requestId) {
  return firstRowOf<RequestTable>("select * from request where id=?", {requestId});
}

Result<std::optional<std::string>> requestTemplateIdOf(const std::string& requestId) {
  return requestColumn("select request_template from request where id=?", requestId, &RequestTable::requestTemplate);
}

Result<std::optional<std::string>> requestCacheOf(const std::string& requestId) {
  return requestColumn("select cache from request where id=?", requestId, &RequestTable::cache);
}

Result<std::optional<std::string>> requestBindCacheOf(const std::string& requestId) {
  return requestColumn("select bind_cache from request where id=?", requestId, &RequestTable::bindCache);
}

Result<std::optional<models::RequestTemplateTable>> templateOfRequest(const std::string& requestId) {
  return firstRowOf<models::RequestTemplateTable>(
      "select * from request_template where id in (select request_template from request where id=?)", {requestId});
}

Result<std::optional<models::RequestInstanceRow>> requestInstanceOf(const std::string& requestId) {
  return firstRowOf<models::RequestInstanceRow>(
      "select proc_instance_id,proc_instance_key,start_claim from request where id=?", {requestId});
}

// --- changes ---------------------------------------------------------------------------

Error insertRequest(Tx& tx, const RequestTable& row) {
  return changed(tx.Exec("insert into request(id,name,form,request_template,reporter,emergency,report_role,status,"
                         "expire_time,expect_time,handler,created_by,created_time,updated_by,updated_time) value "
                         "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                         {row.id, row.name, row.form, row.requestTemplate, row.reporter, row.emergency,
                          row.reportRole, row.status, row.expireTime, row.expectTime, row.handler, row.createdBy,
                          row.createdTime, row.updatedBy, row.updatedTime}));
}

Error updateRequestFields(const RequestTable& row) {
  return changed(
      Exec("update request set name=?,expect_time=?,emergency=?,handler=?,updated_by=?,updated_time=? where id=?",
           {row.name, row.expectTime, row.emergency, row.handler, row.updatedBy, row.updatedTime, row.id}));
}

Error markRequestDeleted(const std::string& requestId, const std::string& user, const std::string& now) {
  return changed(Exec("update request set del_flag=1,updated_by=?,updated_time=? where id=?", {user, now, requestId}));
}

Error saveRequestDataCache(const std::string& requestId, const std::string& cacheText, const std::string& user,
                           const std::string& now, const std::vector<FormItemWrite>& items) {
  std::vector<execAction> statements;
  statements.reserve(items.size() + 2);
  statements.push_back(
      {"update request set cache=?,updated_by=?,updated_time=? where id=?", {cacheText, user, now, requestId}});
  statements.push_back(requestFormItemsDelete(requestId));
  for (const auto& item : items) statements.push_back(formItemInsert(item));
  return transaction(statements);
}

Error saveRequestBindCache(const std::string& requestId, const std::string& bindCacheText, const std::string& user,
                           const std::string& now) {
  return changed(Exec("update request set status='Draft',bind_cache=?,updated_by=?,updated_time=? where id=?",
                      {bindCacheText, user, now, requestId}));
}

Error setRequestStatus(const std::string& requestId, const std::string& status, const std::string& user,
                       const std::string& now) {
  return changed(
      Exec("update request set status=?,updated_by=?,updated_time=? where id=?", {status, user, now, requestId}));
}

Error storeRequestSubmission(const RequestTable& row) {
  return changed(Exec(
      "update request set status=?,reporter=?,report_time=?,bind_cache=?,updated_by=?,updated_time=? where id=?",
      {row.status, row.reporter, row.reportTime, row.bindCache, row.updatedBy, row.updatedTime, row.id}));
}

Error insertRequestLog(const std::string& logId, const std::string& requestId, const std::string& operation,
                       const std::string& operatorName, const std::string& opTime) {
  return changed(Exec("insert into operation_log(id,request,operation,operator,op_time) value (?,?,?,?,?)",
                      {logId, requestId, operation, operatorName, opTime}));
}

// --- start and termination -------------------------------------------------------------

Result<int64_t> claimRequestStart(const std::string& requestId, const Claim& claim) {
  return Exec(
      "update request set start_claim=? where id=? and (start_claim is null or start_claim<?) and "
      "(proc_instance_id is null or proc_instance_id='' or status='Termination')",
      {claim.token, requestId, claim.staleBefore});
}

Result<int64_t> storeStartedInstance(const RequestTable& row, const std::string& claimToken) {
  return Exec(
      "update request set handler=?,proc_instance_id=?,proc_instance_key=?,confirm_time=?,expire_time=?,status=?,"
      "bind_cache=?,updated_by=?,updated_time=?,start_claim=NULL where id=? and start_claim=?",
      {row.handler, row.procInstanceId, row.procInstanceKey, row.confirmTime, row.expireTime, row.status,
       row.bindCache, row.updatedBy, row.updatedTime, row.id, claimToken});
}

Result<int64_t> giveBackRequestStart(const std::string& requestId, const std::string& claimToken) {
  return Exec("update request set start_claim=NULL where id=? and start_claim=?", {requestId, claimToken});
}

KeptClaim keepUnknownRequestStart(const std::string& requestId, const Claim& claim, const Error& cause) {
  return keepUnknownOutcome("update request set start_claim=? where id=? and start_claim=?", {},
                            "Start instance outcome unknown", "request", requestId, claim, cause);
}

Result<int64_t> markRequestTerminated(const std::string& requestId, const std::string& instanceId,
                                      const std::string& user, const std::string& now) {
  return Exec(
      "update request set status='Termination',updated_by=?,updated_time=? "
      "where id=? and coalesce(proc_instance_id,'')=?",
      {user, now, requestId, instanceId});
}

}  // namespace vetrik::store
