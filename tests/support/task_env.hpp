// The setting of the task tests: that of the template tests, with the plugin
// creation call and the rows of templates and requests that tasks belong to.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "models/task.hpp"
#include "support/template_env.hpp"

namespace vetrik::test::task {

using Reply = ApiReply;

// A task template of one node with its form template and "USE" roles.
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

class TaskEnv : public TemplateEnv {
 public:
  explicit TaskEnv(const std::string& suite) : TemplateEnv(suite) {}

  // The plugin creation call as the platform core makes it.
  models::PluginTaskCreateResp createTasks(const models::PluginTaskCreateRequest& body) const;
  // The one row of a query; fails the test when there is not exactly one.
  std::map<std::string, std::string> row(const std::string& query) const;

  void requestTemplate(const std::string& id, const std::string& name, const std::vector<NodeSpec>& nodes) const;
  void item(const ItemSpec& spec) const;
  void request(const std::string& id, const std::string& requestTemplate, const std::string& procInstId,
               const std::string& reporter, int64_t emergency, const std::string& cache = "{}") const;
};

// A task creation input; formInput "" makes a task without task form.
models::PluginTaskCreateRequestObj input(const std::string& procInstId, const std::string& roleName,
                                         const std::string& taskName, const std::string& formInput = "");

// The texts of a JSON list.
std::vector<std::string> texts(const boost::json::value& v);

}  // namespace vetrik::test::task
