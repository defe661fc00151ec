/*
 * Seeds the template and request rows that task tests start from, and makes the plugin call that
 * turns them into tasks. The seeding methods write SQL directly through the base environment,
 * bypassing the server, while createTasks() goes through its HTTP interface. Names and ids are
 * derived from the arguments, so a test can predict them without reading them back.
 */
#include "support/task_env.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"

namespace vetrik::test::task {

models::PluginTaskCreateResp TaskEnv::createTasks(const models::PluginTaskCreateRequest& body) const {
  // The checks here do not throw: after a failure the test goes on with whatever was decoded,
  // possibly an empty response.
  auto reply = call("POST", "/plugin/task/create", json::encode(body), token("corvane", {"SUPER_ADMIN"}));
  EXPECT_EQ(reply.httpStatus, 200);
  models::PluginTaskCreateResp resp;
  if (Error err = json::fromValue(reply.body, resp)) ADD_FAILURE() << err.text();
  return resp;
}

std::map<std::string, std::string> TaskEnv::row(const std::string& query) const {
  auto all = rows(query);
  EXPECT_EQ(all.size(), 1u) << query;
  // An empty result gives an empty map, so the caller's own checks can still run; with several
  // rows the first is returned.
  return all.empty() ? std::map<std::string, std::string>{} : all.front();
}

void TaskEnv::requestTemplate(const std::string& id, const std::string& name,
                              const std::vector<NodeSpec>& nodes) const {
  sql("insert into request_template(id,name,status) values (" + quote(id) + "," + quote(name) + ",'confirm')");
  for (const auto& n : nodes) {
    sql("insert into task_template(id,name,description,form_template,request_template,node_def_id,node_name,"
        "expire_day,handler) values (" +
        quote(n.taskTemplateId) + "," + quote(n.name) + "," + quote(n.name + " description") + "," +
        quote(n.formTemplate) + "," + quote(id) + "," + quote(n.nodeDefId) + "," + quote("node " + n.name) + "," +
        std::to_string(n.expireDay) + "," + quote(n.handler) + ")");
    for (const auto& role : n.useRoles) {
      // The id joins template, role and type: "t1" with role "dev" gives "t1__dev__USE". A role
      // listed twice for one node would therefore repeat the id.
      sql("insert into task_template_role(id,task_template,`role`,role_type) values (" +
          quote(n.taskTemplateId + "__" + role + "__USE") + "," + quote(n.taskTemplateId) + "," + quote(role) +
          ",'USE')");
    }
  }
}

void TaskEnv::item(const ItemSpec& s) const {
  // The group's id also serves as its name, and the item's name as its title.
  sql("insert into form_item_template(id,name,item_group,item_group_name,form_template,sort,package_name,entity,"
      "required,multiple,title) values (" +
      quote(s.id) + "," + quote(s.name) + "," + quote(s.itemGroup) + "," + quote(s.itemGroup) + "," +
      quote(s.formTemplate) + "," + std::to_string(s.sort) + "," + quote(s.packageName) + "," + quote(s.entity) +
      "," + quote(s.required) + "," + quote(s.multiple) + "," + quote(s.name) + ")");
}

// Writes a request and its form, linked by a derived id: request "r1" gets form "form-r1", named
// "form of r1". The times are fixed, so tests can compare them literally.
void TaskEnv::request(const std::string& id, const std::string& requestTemplate, const std::string& procInstId,
                      const std::string& reporter, int64_t emergency, const std::string& cache) const {
  sql("insert into request(id,name,form,request_template,proc_instance_id,reporter,report_time,emergency,cache,"
      "result,expire_time,expect_time) values (" +
      quote(id) + "," + quote("request " + id) + "," + quote("form-" + id) + "," + quote(requestTemplate) + "," +
      quote(procInstId) + "," + quote(reporter) + ",'2026-01-05 09:00:00'," + std::to_string(emergency) + "," +
      quote(cache) + ",'request comment','2026-01-20 09:00:00','2026-01-19')");
  sql("insert into form(id,name) values (" + quote("form-" + id) + "," + quote("form of " + id) + ")");
}

models::PluginTaskCreateRequestObj input(const std::string& procInstId, const std::string& roleName,
                                         const std::string& taskName, const std::string& formInput) {
  models::PluginTaskCreateRequestObj in;
  // Derived from the task name, so inputs with different task names can be told apart by their
  // callback parameter.
  in.callbackParameter = "cb-" + taskName;
  in.procInstId = procInstId;
  in.callbackUrl = "/platform/v1/process/instances/callback";
  in.reporter = "";
  in.handler = "input-handler";
  in.roleName = roleName;
  in.taskName = taskName;
  in.taskDescription = taskName + " from input";
  in.taskFormInput = formInput;
  return in;
}

std::vector<std::string> texts(const boost::json::value& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  // An element that is not a string becomes "", which keeps the list's length and positions.
  for (const auto& e : v.as_array()) out.push_back(str(e));
  return out;
}

}  // namespace vetrik::test::task
