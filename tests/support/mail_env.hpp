// The setting of the notice-mail tests: a fresh database, the platform core
// stand-in that answers the role list (with its mail addresses) to a live core
// token, and a real SMTP server that the process-wide mail sender reaches.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "models/config.hpp"
#include "models/platform.hpp"
#include "shared/smtp/smtp.hpp"
#include "standin/standin.hpp"
#include "support/smtp_server.hpp"

namespace vetrik::test {

class MailEnv {
 public:
  // The platform core knows these roles; the local `role` table gets a row
  // for each of them.
  MailEnv(const std::string& suite, const std::vector<models::CoreRoleDataObj>& coreRoles);
  ~MailEnv();
  MailEnv(const MailEnv&) = delete;
  MailEnv& operator=(const MailEnv&) = delete;

  SmtpServer& smtp() { return *smtp_; }
  // Mails go to a fresh server with these options from now on; it asks for
  // AUTH with the sender's address and password.
  void restartSmtp(SmtpServerOptions options);
  void sql(const std::string& text) const;

  static constexpr const char* kSenderName = "Vetrik";
  static constexpr const char* kSenderMail = "vetrik@example.com";
  static constexpr const char* kPassword = "mail-test-password";

 private:
  models::GlobalConfig savedConfig_;
  smtp::MailSender savedSender_;
  bool savedEnabled_ = false;
  models::DatabaseConfig database_;
  std::unique_ptr<standin::Standin> core_;
  std::unique_ptr<SmtpServer> smtp_;
};

// The header lines the mail sender writes, as the server receives them.
std::string mailHeader(const std::string& to, const std::string& subject);

}  // namespace vetrik::test
