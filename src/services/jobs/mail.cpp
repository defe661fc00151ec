#include "services/jobs/mail.hpp"

#include <map>

#include "common/log/log.hpp"
#include "models/tables.hpp"
#include "services/tasks/task.hpp"
#include "services/templates/role.hpp"
#include "store/jobs/notify_rows.hpp"

namespace vetrik::services {

smtp::MailSender mailSender;
bool mailEnabled = false;

namespace {

// The words of the emergency levels: 1 "high", 2 "medium", 3 "low".
const std::map<int, std::string> emergencyLevelNames = {{1, "high"}, {2, "medium"}, {3, "low"}};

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
  auto roles = store::requestManageRoles(requestId);
  if (!roles) return Error(strf("Notify role mail query roles fail,%s ", roles.error()));
  if (roles->empty()) return {};
  auto mails = getRoleMail(*roles);
  if (mails.empty()) {
    serverLogger->warn("Notify role mail break,email is empty", {logger::String("role", roles->front().id)});
    return {};
  }
  // A request that cannot be read is mailed about as one without row: not at all.
  auto request = store::requestForNotice(requestId);
  if (!request || !*request) return {};
  const auto& r = **request;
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
  // Roles that cannot be read count as none.
  auto useRoles = store::taskUseRoles(taskId);
  std::vector<models::RoleTable> roles = useRoles ? std::move(*useRoles) : std::vector<models::RoleTable>();
  for (auto& id : reportRoleIds(reportRole)) roles.push_back(models::RoleTable{std::move(id), "", "", "", ""});
  if (roles.empty()) return Error(strf("can not find handle role with task:%s ", taskId));
  auto mails = getRoleMail(roles);
  if (mails.empty()) {
    serverLogger->warn("Notify task mail break,email is empty", {logger::String("role", roles[0].id)});
    return Error("handle role email is empty ");
  }
  // A task that cannot be read is answered as one without row.
  auto row = store::taskForNotice(taskId);
  if (!row || !*row) return Error(strf("can not find task with id:%s ", taskId));
  const auto& t = **row;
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
