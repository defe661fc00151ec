/*
 * Holds the SQL behind task notices: which tasks are open, who claims a notice, and what its mail
 * contains. A claim is one conditional update, so of several runs only the one that changes a row
 * sends the mail. The lease value is both the claim's end and its mark of ownership, so the same
 * text must be passed on to confirm or give back.
 */
#include "store/jobs/notify_rows.hpp"

#include "store/engine.hpp"
#include "store/reads.hpp"

namespace vetrik::store {

Result<std::vector<models::NotifyTaskRow>> tasksNotDone() {
  return rowsOf<models::NotifyTaskRow>(
      "select id,created_time,expire_time,notify_count,notify_lease,approve_claim from task where status<>'done'", {});
}

Result<int64_t> claimTaskNotice(const std::string& taskId, const std::string& lease, const std::string& now) {
  // With count 0 the claim sets 1 and the lease. A second run then finds count 1 and a lease later
  // than now, and changes nothing. Once the lease has run out the claim succeeds again, with the
  // count staying at 1.
  return Exec("update task set notify_count=if(notify_count<1,notify_count+1,notify_count),notify_lease=? "
              "where id=? and (notify_count<1 or (notify_lease<>'' and notify_lease<=?))",
              {lease, taskId, now});
}

Result<int64_t> giveBackTaskNotice(const std::string& taskId, const std::string& lease) {
  // Matching the lease keeps a late run from undoing a newer claim. Going from 1 back to 0 lets
  // the next run claim at once.
  return Exec("update task set notify_count=notify_count-1,notify_lease=NULL where id=? and notify_lease=? "
              "and notify_count>0",
              {taskId, lease});
}

Result<int64_t> confirmTaskNotice(const std::string& taskId, const std::string& lease) {
  // The count stays at 1 and a NULL lease fails both lease tests of the claim, so the notice is
  // not sent again.
  return Exec("update task set notify_lease=NULL where id=? and notify_lease=?", {taskId, lease});
}

Result<std::vector<models::RoleTable>> requestManageRoles(const std::string& requestId) {
  // The nested in conditions return each role once, even if it is linked several times.
  return rowsOf<models::RoleTable>(
      "select id,email from `role` where id in (select `role` from request_template_role where "
      "role_type='MGMT' and request_template in (select request_template from request where id=?))",
      {requestId});
}

Result<std::optional<models::RequestTable>> requestForNotice(const std::string& requestId) {
  // The left join keeps the request when its template row is missing; the template name is then
  // NULL.
  return firstRowOf<models::RequestTable>(
      "select t1.id,t1.name,t2.name as request_template,t1.reporter,t1.report_time,t1.emergency from request t1 "
      "left join request_template t2 on t1.request_template=t2.id where t1.id=?",
      {requestId});
}

Result<std::vector<models::RoleTable>> taskUseRoles(const std::string& taskId) {
  return rowsOf<models::RoleTable>(
      "select id,email from `role` where id in (select `role` from task_template_role where role_type='USE' and "
      "task_template in (select task_template from task where id=?))",
      {taskId});
}

Result<std::optional<models::TaskTable>> taskForNotice(const std::string& taskId) {
  // The alias request carries the request's name, not its id, and is NULL for a task without a
  // request.
  return firstRowOf<models::TaskTable>(
      "select t1.id,t1.name,t1.description,t2.name as request,t1.node_name,t1.emergency,t1.reporter,"
      "t1.created_time from task t1 left join request t2 on t1.request=t2.id where t1.id=?",
      {taskId});
}

}  // namespace vetrik::store
