// The setting of the template tests: a fresh database, the platform core
// stand-in, the system's own server, user tokens and direct SQL.
#pragma once

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "models/config.hpp"
#include "models/platform.hpp"
#include "standin/standin.hpp"
#include "support/server.hpp"

namespace vetrik::test {

struct ApiReply {
  long httpStatus = 0;
  boost::json::value body;
  std::string text;  // the body as received
  std::string statusCode() const;
  std::string message() const;
  const boost::json::value& data() const;
};

class TemplateEnv {
 public:
  // A fresh database named after the suite, a stand-in without processes and
  // the server serving the system's routes.
  explicit TemplateEnv(const std::string& suite);
  ~TemplateEnv();

  std::string token(const std::string& user, const std::vector<std::string>& roles) const;
  // A token without an "authority" claim: the caller has no role at all.
  std::string tokenWithoutRoles(const std::string& user) const;
  // A call under the API prefix with the given token ("" sends none).
  ApiReply call(const std::string& method, const std::string& path, const std::string& body,
                const std::string& token) const;
  // The same call to another server ("http://host:port").
  ApiReply callAt(const std::string& server, const std::string& method, const std::string& path,
                  const std::string& body, const std::string& token) const;

  // The full URL of a path under the API prefix.
  std::string apiUrl(const std::string& path) const;
  // The server's own "http://host:port".
  std::string serverUrl() const;

  // Direct SQL on the suite's database, outside the system.
  void sql(const std::string& text) const;
  std::vector<std::map<std::string, std::string>> rows(const std::string& query) const;
  int64_t count(const std::string& query) const;  // rows of a query

  // Scripts the task nodes of a process definition and the two definition lists.
  void scriptNodes(const std::string& procDefId, const std::vector<models::ProcNodeObj>& nodes,
                   const std::string& status = "OK", const std::string& message = "");
  void scriptDefinitions(const std::vector<models::ProcDefObj>& defs);
  void scriptUsableDefinitions(const std::vector<models::ProcAllDefObj>& defs);

  standin::Standin& core() { return *core_; }
  const models::DatabaseConfig& database() const { return database_; }

 private:
  models::DatabaseConfig database_;
  std::unique_ptr<standin::Standin> core_;
  std::unique_ptr<TestServer> server_;
};

// A test suite sharing one TemplateEnv, named by Derived::kSuite; a static
// Derived::seed() runs once after it is made.
template <class Derived>
class TemplateSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env = new TemplateEnv(Derived::kSuite);
    if constexpr (requires { Derived::seed(); }) Derived::seed();
  }
  static void TearDownTestSuite() {
    delete env;
    env = nullptr;
  }
  static inline TemplateEnv* env = nullptr;
};

models::ProcNodeObj node(const std::string& nodeId, const std::string& nodeDefId, const std::string& orderedNo,
                         const std::string& nodeType = "subProcess", const std::string& taskCategory = "SUTN",
                         const std::string& dynamicBind = "");

// The text of a JSON string value ("" for any other value).
std::string str(const boost::json::value& v);

// The count of replies of concurrent calls that were answered "OK"; every
// other reply must be a SERVER_HANDLE_ERROR with one of the refusals.
int acceptedAmong(const std::vector<ApiReply>& replies, const std::vector<std::string>& refusals);

// SQL text literal of a value ('...' with quotes doubled).
std::string quote(const std::string& text);

}  // namespace vetrik::test
