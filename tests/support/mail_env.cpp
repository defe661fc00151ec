#include "support/mail_env.hpp"

#include <ctime>
#include <stdexcept>

#include "clients/core_token.hpp"
#include "services/jobs/mail.hpp"
#include "support/test_db.hpp"

namespace vetrik::test {

using services::mailEnabled;
using services::mailSender;

MailEnv::MailEnv(const std::string& suite, const std::vector<models::CoreRoleDataObj>& coreRoles)
    : savedConfig_(globalConfig), savedSender_(mailSender), savedEnabled_(mailEnabled) {
  database_ = useFreshDatabase(suite);
  standin::Options options;
  options.world = standin::World{};
  // The empty braces mean that the role has no users.
  for (const auto& role : coreRoles) options.world.roles.push_back(standin::DemoRole{role, {}});
  core_ = std::make_unique<standin::Standin>(options);
  core_->start();
  coreToken = token::CoreToken{core_->baseUrl(), "", "", ""};
  int64_t later = static_cast<int64_t>(std::time(nullptr)) + 3600;
  auto [access, refresh] = core_->issueCoreTokens(later, later);
  token::SetCoreTokenPair({"Bearer " + access, later, "Bearer " + refresh, later});

  std::string rows;
  for (const auto& role : coreRoles) {
    rows += (rows.empty() ? "" : ",") + std::string("('") + role.name + "','" + role.displayName + "','" + role.id +
            "','" + role.email + "')";
  }
  // Skipped without roles, since an INSERT with no rows is not valid SQL.
  if (!rows.empty()) sql("INSERT INTO `role`(id,display_name,core_id,email) VALUES " + rows + ";");
  restartSmtp({});
}

// Both servers are stopped before the globals are put back. The core token is emptied, not
// restored.
MailEnv::~MailEnv() {
  smtp_.reset();
  core_->stop();
  token::SetCoreTokenPair({});
  coreToken = token::CoreToken{};
  mailSender = savedSender_;
  mailEnabled = savedEnabled_;
  globalConfig = savedConfig_;
}

// The login fields in options are overwritten, so it always matches the sender's. The sender is
// rebuilt from scratch with the new server's address, and mail is enabled only once Init
// succeeded.
void MailEnv::restartSmtp(SmtpServerOptions options) {
  options.authUser = kSenderMail;
  options.authPassword = kPassword;
  smtp_ = std::make_unique<SmtpServer>(std::move(options));
  if (Error err = smtp_->start()) throw std::runtime_error("smtp server: " + err.text());
  mailSender = smtp::MailSender{};
  mailSender.SenderName = kSenderName;
  mailSender.SenderMail = kSenderMail;
  mailSender.AuthServer = smtp_->address();
  mailSender.AuthPassword = kPassword;
  if (Error err = mailSender.Init()) throw std::runtime_error("mail sender: " + err.text());
  mailEnabled = true;
}

void MailEnv::sql(const std::string& text) const { adminExec(database_, text); }

// Ends with the blank line that closes the headers, so a test can append the mail text directly.
std::string mailHeader(const std::string& to, const std::string& subject) {
  return "To:" + to + "\r\nFrom:" + MailEnv::kSenderName + "<" + MailEnv::kSenderMail + ">\r\nSubject:" + subject +
         "\r\nContent-Type:text/plain;charset=UTF-8\r\n\r\n";
}

}  // namespace vetrik::test
