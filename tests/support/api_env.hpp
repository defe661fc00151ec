// The setting of the role, group and catalogue tests: a fresh database, the
// platform core stand-in with a live core token, the system's own server and
// user tokens.
#pragma once

#include <boost/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "models/config.hpp"
#include "models/platform.hpp"
#include "standin/standin.hpp"
#include "support/server.hpp"

namespace vetrik::test {

struct EnvReply {
  long httpStatus = 0;
  boost::json::value body;
  std::string statusCode() const;
  std::string message() const;
  const boost::json::value& data() const;
};

class ApiEnv {
 public:
  explicit ApiEnv(const std::string& suite);
  ~ApiEnv();
  ApiEnv(const ApiEnv&) = delete;
  ApiEnv& operator=(const ApiEnv&) = delete;

  std::string token(const std::string& user, const std::vector<std::string>& roles) const;
  // A token without an "authority" claim: the caller has no role at all.
  std::string tokenWithoutRoles(const std::string& user) const;
  // A call under the API prefix; an empty token sends no "Authorization".
  EnvReply call(const std::string& method, const std::string& path, const std::string& body,
                const std::string& token) const;

  // Direct SQL on the suite's database, outside the system.
  void sql(const std::string& text) const;
  std::vector<std::map<std::string, std::string>> rows(const std::string& query) const;

  standin::Standin& core() { return *core_; }
  // The role list the platform core answers from now on; it answers only
  // the live core token, anything else with 401 and "ERROR".
  void scriptRoles(const std::vector<models::CoreRoleDataObj>& roles, const std::string& status = "OK",
                   const std::string& message = "");
  // The role list answer as raw text (any status, no list, broken JSON).
  void scriptRolesBody(const std::string& body, int httpStatus = 200);
  // The users the platform core answers for one role (by its core id).
  void scriptRoleUsers(const std::string& coreId, const std::vector<std::string>& users,
                       const std::string& status = "OK", const std::string& message = "");

 private:
  models::GlobalConfig saved_;
  models::DatabaseConfig database_;
  std::unique_ptr<standin::Standin> core_;
  std::unique_ptr<TestServer> server_;
};

// The text of a JSON string value ("" for any other value).
std::string jsonText(const boost::json::value& v);

}  // namespace vetrik::test
