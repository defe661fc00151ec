// The setting of the task tests: a fresh database, the platform core
// stand-in, the system's own server, user tokens, direct SQL and the rows of
// templates and requests that tasks belong to.
#pragma once

#include <boost/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "models/config.hpp"
#include "models/task.hpp"
#include "standin/standin.hpp"
#include "support/server.hpp"

namespace vetrik::test::task {

struct Reply {
  long httpStatus = 0;
  boost::json::value body;
  std::string text;  // the body as received
  std::string statusCode() const;
  std::string message() const;
  const boost::json::value& data() const;
};

// A request template with one task template per node, each with its form template.
struct NodeSpec {
  std::string taskTemplateId;
  std::string nodeDefId;
  std::string name;
  std::string formTemplate;
  int64_t expireDay = 0;
  std::string handler;
  std::vector<std::string> useRoles;
};

// One form item template.
struct ItemSpec {
  std::string id;
  std::string formTemplate;
  std::string itemGroup;
  std::string name;
  std::string entity;  // "" for a custom item
  std::string packageName;
  std::string required = "no";
  std::string multiple = "N";
  int64_t sort = 0;
};

class TaskEnv {
 public:
  explicit TaskEnv(const std::string& suite);
  ~TaskEnv();

  std::string token(const std::string& user, const std::vector<std::string>& roles) const;
  // A call under the API prefix with the given token ("" sends none).
  Reply call(const std::string& method, const std::string& path, const std::string& body,
             const std::string& token) const;
  // The plugin creation call as the platform core makes it.
  models::PluginTaskCreateResp createTasks(const models::PluginTaskCreateRequest& body) const;

  void sql(const std::string& text) const;
  std::vector<std::map<std::string, std::string>> rows(const std::string& query) const;
  // The one row of a query; fails the test when there is not exactly one.
  std::map<std::string, std::string> row(const std::string& query) const;
  int64_t count(const std::string& query) const;

  void requestTemplate(const std::string& id, const std::string& name, const std::vector<NodeSpec>& nodes) const;
  void item(const ItemSpec& spec) const;
  void request(const std::string& id, const std::string& requestTemplate, const std::string& procInstId,
               const std::string& reporter, int64_t emergency, const std::string& cache = "{}") const;

  standin::Standin& core() { return *core_; }

 private:
  models::DatabaseConfig database_;
  std::unique_ptr<standin::Standin> core_;
  std::unique_ptr<TestServer> server_;
};

// A task creation input; formInput "" makes a task without task form.
models::PluginTaskCreateRequestObj input(const std::string& procInstId, const std::string& roleName,
                                         const std::string& taskName, const std::string& formInput = "");

std::string str(const boost::json::value& v);
std::string quote(const std::string& text);
// The texts of a JSON list.
std::vector<std::string> texts(const boost::json::value& v);

}  // namespace vetrik::test::task
