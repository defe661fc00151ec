// The setting of the template tests: a fresh database, the system's own
// server, user tokens and direct SQL.
#pragma once

#include <boost/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "models/config.hpp"
#include "support/server.hpp"

namespace vetrik::test {

struct ApiReply {
  long httpStatus = 0;
  boost::json::value body;
  std::string statusCode() const;
  std::string message() const;
  const boost::json::value& data() const;
};

class TemplateEnv {
 public:
  // A fresh database named after the suite and the server serving the
  // system's routes.
  explicit TemplateEnv(const std::string& suite);
  ~TemplateEnv();

  std::string token(const std::string& user, const std::vector<std::string>& roles) const;
  // A call under the API prefix with the given token ("" sends none).
  ApiReply call(const std::string& method, const std::string& path, const std::string& body,
                const std::string& token) const;

  // Direct SQL on the suite's database, outside the system.
  void sql(const std::string& text) const;
  std::vector<std::map<std::string, std::string>> rows(const std::string& query) const;
  int64_t count(const std::string& query) const;  // rows of a query

  const models::DatabaseConfig& database() const { return database_; }

 private:
  models::DatabaseConfig database_;
  std::unique_ptr<TestServer> server_;
};

// The text of a JSON string value ("" for any other value).
std::string str(const boost::json::value& v);

// SQL text literal of a value ('...' with quotes doubled).
std::string quote(const std::string& text);

}  // namespace vetrik::test
