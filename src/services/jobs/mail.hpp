// Notice mails: to the managers of a request's template when it is submitted,
// and to the roles of a task when it is created or nears its expiry.
#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"
#include "shared/smtp/smtp.hpp"

namespace vetrik::services {

// The mail sender, set up at start-up; notices are mailed only when mailEnabled.
extern smtp::MailSender mailSender;
extern bool mailEnabled;

// Mails the "MGMT" roles of the request's template about the request. No
// error when mail is disabled, nobody is to be mailed or the request is gone.
Error notifyRoleMail(const std::string& requestId);

// Mails the roles that handle the task: the "USE" roles of its task template,
// then the roles named in its report_role. No error when mail is disabled or
// the mail was sent.
Error NotifyTaskMail(const std::string& taskId);

// The role ids named in a report_role text: "[" and "]" removed, split at
// ",", empty parts dropped.
std::vector<std::string> reportRoleIds(const std::string& reportRole);

}  // namespace vetrik::services
