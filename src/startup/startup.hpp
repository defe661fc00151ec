// Start-up of the server process: option, configuration, logs, database,
// background job and HTTP server, in this order.
#pragma once

#include <map>
#include <string>

#include "shared/smtp/smtp.hpp"

namespace vetrik {

// Loads the configuration file; "" on success, else the failure text.
std::string InitConfig(const std::string& path);

// Runs the process; returns its exit status.
int Main(int argc, char** argv);

// 1 "high", 2 "medium", 3 "low".
extern const std::map<int, std::string> emergencyLevelNames;

// The mail sender made at start-up; mails are sent only when mailEnabled.
extern smtp::MailSender mailSender;
extern bool mailEnabled;

}  // namespace vetrik
