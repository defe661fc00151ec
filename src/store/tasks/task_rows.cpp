/*
 * Holds the statements that carry a task from its creation to "done", and the reads around them.
 * Changes that compete with each other put their conditions into the update itself and return the
 * number of rows, so 0 tells the caller that the task was not in the expected state. approve_claim
 * links the steps of an approval: claimTaskApproval sets a token, and the later steps give it
 * back, replace it or clear it as the task ends. The status changes and the operation log take a
 * Tx, so that a caller can commit them together.
 */
#include "store/tasks/task_rows.hpp"

#include "shared/guid/guid.hpp"
#include "store/reads.hpp"

namespace vetrik::store {

using models::TaskTable;

// --- reading ---------------------------------------------------------------------

Result<std::optional<TaskTable>> taskById(const std::string& id) {
  return firstRowOf<TaskTable>("select * from task where id=?", {id});
}

// Reads the columns that the conditions of the updates below test, plus the last update, so a
// caller that got 0 rows can find out which condition failed.
Result<std::optional<models::TaskClaimState>> taskClaimState(const std::string& id) {
  return firstRowOf<models::TaskClaimState>(
      "select status,handler,updated_by,updated_time,approve_claim from task where id=?", {id});
}

Result<std::vector<std::string>> taskIdsOfRequest(const std::string& requestId) {
  // Selects the id alone, so the other fields of these TaskTable values are not filled and must
  // not be used.
  auto tasks = rowsOf<TaskTable>("select id from task where request=? order by created_time desc", {requestId});
  if (!tasks) return tasks.error();
  std::vector<std::string> ids;
  ids.reserve(tasks->size());
  for (auto& task : *tasks) ids.push_back(std::move(task.id));
  return ids;
}

Result<std::vector<TaskTable>> requestTasksUpTo(const std::string& requestId, const std::string& reportTime) {
  // The limit is inclusive: a task reported exactly at reportTime is part of the result.
  return rowsOf<TaskTable>("select * from task where request=? and report_time<=? order by created_time",
                           {requestId, reportTime});
}

// --- creation ---------------------------------------------------------------------

Result<std::vector<models::RequestTable>> requestsOfInstance(const std::string& procInstId) {
  return rowsOf<models::RequestTable>(
      "select id,form,request_template,emergency,reporter from request where proc_instance_id=?", {procInstId});
}

Result<std::vector<models::TaskTemplateTable>> taskTemplatesOfNode(const std::string& requestTemplateId,
                                                                   const std::string& nodeDefId) {
  return rowsOf<models::TaskTemplateTable>("select * from task_template where request_template=? and node_def_id=?",
                                           {requestTemplateId, nodeDefId});
}

Error insertTaskWithoutForm(const TaskTable& task, const std::string& now) {
  // The columns form, request, task_template and cache are not named, so they get the table's
  // defaults. The report time is now, whatever task.reportTime holds. Values are matched by
  // position, so a new column needs its placeholder and its value at the same place.
  return transaction(
      {{"insert into task(id,name,description,status,proc_def_id,proc_def_key,node_def_id,node_name,callback_url,"
        "callback_parameter,reporter,report_role,report_time,expire_time,emergency,callback_request_id,"
        "next_option,handler,created_by,created_time,updated_by,updated_time) value "
        "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
        {task.id, task.name, task.description, task.status, "", "", "", "", task.callbackUrl, task.callbackParameter,
         task.reporter, task.reportRole, now, task.expireTime, 0, task.callbackRequestId, task.nextOption,
         task.handler, "system", now, "system", now}}});
}

Error insertTaskWithForm(const TaskTable& task, const Value& taskTemplate, const models::FormTable& form,
                         const std::vector<FormItemWrite>& items, const std::string& now) {
  // The task row names its form before the form row exists, which is why the foreign-key checks
  // are off for this transaction.
  return withTransactionWithoutForeignCheck([&](Tx& tx) -> Error {
    // The template comes from the taskTemplate argument and not from task.taskTemplate, because a
    // Value can be NULL. That NULL matters later: the task list finds tasks without a template by
    // their report roles.
    auto inserted = tx.Exec(
        "insert into task(id,name,description,form,status,request,task_template,proc_def_id,proc_def_key,node_def_id,"
        "node_name,callback_url,callback_parameter,reporter,report_role,report_time,emergency,cache,"
        "callback_request_id,next_option,expire_time,handler,created_by,created_time,updated_by,updated_time) value "
        "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
        {task.id, task.name, task.description, task.form, task.status, task.request, taskTemplate, task.procDefId,
         task.procDefKey, task.nodeDefId, task.nodeName, task.callbackUrl, task.callbackParameter, task.reporter,
         task.reportRole, now, task.emergency, task.cache, task.callbackRequestId, task.nextOption, task.expireTime,
         task.handler, "system", now, "system", now});
    if (!inserted) return inserted.error();
    auto formRow = tx.Exec("insert into form(id,name,form_template) value (?,?,?)",
                           {form.id, form.name, form.formTemplate});
    if (!formRow) return formRow.error();
    // The form rows come last, and an error in any of them ends the transaction with that error,
    // so no task is left with half a form.
    for (const auto& item : items) {
      auto written = writeFormItem(tx, item);
      if (!written) return written.error();
    }
    return {};
  });
}

// --- status changes ------------------------------------------------------------------

Result<int64_t> takeTask(Tx& tx, const std::string& id, const std::string& status, const std::string& user,
                         const std::string& now, const std::string& staleBefore) {
  // Test and change are one statement, so nobody can finish or claim the task between them. A
  // previous handler does not matter: whoever passes the conditions becomes the handler. A claim
  // that is not below staleBefore blocks the change, and the row count is then 0.
  return tx.Exec("update task set status=?,handler=?,updated_by=?,updated_time=? where id=? and status<>'done' and "
                 "(approve_claim is null or approve_claim<?)",
                 {status, user, user, now, id, staleBefore});
}

Result<int64_t> setHandledTaskStatus(Tx& tx, const std::string& id, const std::string& status,
                                     const std::string& user, const std::string& now,
                                     const std::string& staleBefore) {
  // The user is bound twice, as updated_by and as the handler the row must already have. If
  // someone else has taken the task meanwhile, no row matches and the count is 0.
  return tx.Exec("update task set status=?,updated_by=?,updated_time=? where id=? and status<>'done' and handler=? and "
                 "(approve_claim is null or approve_claim<?)",
                 {status, user, now, id, user, staleBefore});
}

Result<int64_t> insertTaskOperationLog(Tx& tx, const std::string& taskId, const std::string& operation,
                                       const std::string& user, const std::string& now) {
  // Runs in the caller's transaction, so the log row disappears if the status change beside it is
  // rolled back.
  return tx.Exec("insert into operation_log(id,task,operation,operator,op_time) value (?,?,?,?,?)",
                 {guid::CreateGuid(), taskId, operation, user, now});
}

// --- approval ----------------------------------------------------------------------

Result<int64_t> claimTaskApproval(const std::string& id, const Claim& claim) {
  // Of two servers that claim the same free task, the second waits for the row and then finds the
  // first one's token there. Unless that token is below its staleBefore, it changes no row and
  // must not go on with the approval. A count of 1 means that the claim was won.
  return Exec(
      "update task set approve_claim=? where id=? and status<>'done' and (approve_claim is null or approve_claim<?)",
      {claim.token, id, claim.staleBefore});
}

Result<int64_t> releaseTaskApproval(const std::string& id, const std::string& claimToken) {
  // The token is compared so that a caller whose claim was taken over as abandoned does not clear
  // the claim of the new holder; it gets 0 instead.
  return Exec("update task set approve_claim=NULL where id=? and approve_claim=?", {id, claimToken});
}

Result<int64_t> finishApprovedTask(const TaskTable& task) {
  // The row is chosen by id alone, with no test of status or claim, so the caller has to be sure
  // that the approval is its own. Clearing the claim in the same statement means that no reader
  // sees the new status with the old claim.
  return ExecRetried(
      "update task set callback_data=?,result=?,chose_option=?,status=?,updated_by=?,updated_time=?,"
      "approve_claim=NULL where id=?",
      {task.callbackData, task.result, task.choseOption, task.status, task.updatedBy, task.updatedTime, task.id});
}

Result<int64_t> finishTaskWithoutInstance(const std::string& id, const std::string& user, const std::string& now) {
  // Like finishApprovedTask it goes by id alone, but it leaves callback_data, result and
  // chose_option as they are and is not run again after a lock failure.
  return Exec("update task set status='done',updated_by=?,updated_time=?,approve_claim=NULL where id=?",
              {user, now, id});
}

Result<int64_t> markAcceptedCallback(const std::string& id, const std::string& bodyText,
                                     const std::string& acceptedClaim, const std::string& claimToken) {
  // Swaps the caller's token for the accepted claim. From then on claimToken no longer matches, so
  // releaseTaskApproval with it changes nothing, and finishAcceptedTask can find the task by the
  // new value.
  return ExecRetried("update task set callback_data=?,approve_claim=? where id=? and approve_claim=?",
                     {bodyText, acceptedClaim, id, claimToken});
}

Result<int64_t> finishAcceptedTask(const std::string& id, const std::string& approveClaim, const std::string& now) {
  // Running it twice does no harm: the first run sets the claim to NULL, which equals no value, so
  // the second matches no row. updated_by is not touched and still names the user of the last
  // change.
  return ExecRetried("update task set status='done',updated_time=?,approve_claim=NULL where id=? and approve_claim=?",
                     {now, id, approveClaim});
}

KeptClaim markUnknownCallback(const std::string& id, const Claim& claim, const std::string& bodyText,
                             const Error& cause) {
  // The statement has four placeholders but only the body is bound here. The new claim, the id and
  // the claim held so far have to be added by keepUnknownOutcome from id and claim, so their order
  // in this text must not change.
  return keepUnknownOutcome("update task set callback_data=?,approve_claim=? where id=? and approve_claim=?",
                            {bodyText}, "Callback outcome unknown", "task", id, claim, cause);
}

// --- the request and progress steps of a detail ---------------------------------------

Result<std::optional<models::RequestTable>> timelineRequest(const std::string& requestId) {
  return firstRowOf<models::RequestTable>("select * from request where id=?", {requestId});
}

Result<std::vector<models::RequestTemplateTable>> timelineRequestTemplate(const std::string& requestId) {
  // Starts from the request's id, so the result is empty if the request does not exist or its
  // template is gone.
  return rowsOf<models::RequestTemplateTable>(
      "select * from request_template where id in (select request_template from request where id=?)", {requestId});
}

Result<std::vector<models::RequestTemplateTable>> timelineTemplate(const std::string& requestTemplateId) {
  // Fills id and name alone; use timelineRequestTemplate where other fields of the template are
  // needed.
  return rowsOf<models::RequestTemplateTable>("select id,name from request_template where id=?", {requestTemplateId});
}

Result<std::vector<models::TaskTemplateTable>> timelineTaskTemplates(const std::string& requestTemplateId) {
  return rowsOf<models::TaskTemplateTable>("select id,name from task_template where request_template=?",
                                           {requestTemplateId});
}

}  // namespace vetrik::store
