#include "services/jobs/mail.hpp"

#include "common/log/log.hpp"
#include "models/tables.hpp"
#include "store/list_query.hpp"
#include "services/templates/role.hpp"
#include "services/tasks/task.hpp"
#include "startup/startup.hpp"

namespace vetrik::services {

using namespace store;

namespace {

std::string priorityWord(int64_t emergency) {
  auto it = emergencyLevelNames.find(static_cast<int>(emergency));
  return it == emergencyLevelNames.end() ? std::string() : it->second;
}

}  // namespace

std::vector<std::string> reportRoleIds(const std::string& reportRole) {
  std::vector<std::string> ids;
  std::string current;
  for (char c : reportRole) {
    if (c == '[' || c == ']') continue;
    if (c == ',') {
      if (!current.empty()) ids.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) ids.push_back(std::move(current));
  return ids;
}

Error notifyRoleMail(const std::string& requestId) {
  if (!mailEnabled) return {};
  serverLogger->info("Start notify request mail", {logger::String("requestId", requestId)});
  std::vector<models::RoleTable> roles;
  if (Error err = Query(roles,
                        "select id,email from `role` where id in (select `role` from request_template_role where "
                        "role_type='MGMT' and request_template in (select request_template from request where id=?))",
                        {requestId})) {
    return Error(strf("Notify role mail query roles fail,%s ", err));
  }
  if (roles.empty()) return {};
  auto mails = getRoleMail(roles);
  if (mails.empty()) {
    serverLogger->warn("Notify role mail break,email is empty", {logger::String("role", roles[0].id)});
    return {};
  }
  std::vector<models::RequestTable> requests;
  Query(requests,
        "select t1.id,t1.name,t2.name as request_template,t1.reporter,t1.report_time,t1.emergency from request t1 "
        "left join request_template t2 on t1.request_template=t2.id where t1.id=?",
        {requestId});
  if (requests.empty()) return {};
  const auto& r = requests[0];
  std::string priority = priorityWord(r.emergency);
  std::string subject =
      strf("Vetrik Request [%s] %s[%s]", priority, r.name, r.requestTemplate);
  std::string body = strf("Vetrik Request \nID:%s \nPriority:%s \nName:%s \nTemplate:%s \nReporter:%s \nReportTime:%s\n",
                          r.id, priority, r.name, r.requestTemplate,
                          r.reporter, r.reportTime);
  if (Error err = mailSender.Send(subject, body, mails)) {
    serverLogger->error("Notify role mail fail", {logger::Err(err)});
    return Error(strf("Notify role mail fail,%s ", err));
  }
  return {};
}

Error NotifyTaskMail(const std::string& taskId) {
  if (!mailEnabled) return {};
  // A task that cannot be read counts as one without report roles.
  auto task = getSimpleTask(taskId);
  std::string reportRole = task ? task->reportRole : "";
  serverLogger->info("Start notify task mail", {logger::String("taskId", taskId)});
  std::vector<models::RoleTable> roles;
  Query(roles,
        "select id,email from `role` where id in (select `role` from task_template_role where role_type='USE' and "
        "task_template in (select task_template from task where id=?))",
        {taskId});
  for (auto& id : reportRoleIds(reportRole)) roles.push_back(models::RoleTable{std::move(id), "", "", "", ""});
  if (roles.empty()) return Error(strf("can not find handle role with task:%s ", taskId));
  auto mails = getRoleMail(roles);
  if (mails.empty()) {
    serverLogger->warn("Notify task mail break,email is empty", {logger::String("role", roles[0].id)});
    return Error("handle role email is empty ");
  }
  std::vector<models::TaskTable> rows;
  Query(rows,
        "select t1.id,t1.name,t1.description,t2.name as request,t1.node_name,t1.emergency,t1.reporter,"
        "t1.created_time from task t1 left join request t2 on t1.request=t2.id where t1.id=?",
        {taskId});
  if (rows.empty()) return Error(strf("can not find task with id:%s ", taskId));
  const auto& t = rows[0];
  std::string priority = priorityWord(t.emergency);
  std::string subject = strf("Vetrik task [%s] %s[%s]", priority, t.name, t.request);
  std::string body = strf(
      "Vetrik task \nID:%s \nPriority:%s \nName:%s \nRequest:%s \nDescription:%s \nReporter:%s \nCreateTime:%s \n",
      t.id, priority, t.name, t.request, t.description, t.reporter,
      t.createdTime);
  if (Error err = mailSender.Send(subject, body, mails)) {
    return Error(strf("send notify email fail:%s ", err));
  }
  return {};
}

}  // namespace vetrik::services
