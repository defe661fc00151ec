#include "support/task_env.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "models/json.hpp"
#include "services/db/db.hpp"
#include "support/http.hpp"
#include "support/test_db.hpp"

namespace vetrik::test::task {

namespace {

const std::string kSigningKey = "dGFzay10ZXN0cy1zaWduaW5nLWtleS1vZi12ZXRyaWstMDAx";
const boost::json::value kNull;

const boost::json::value* member(const boost::json::value& v, const char* key) {
  return v.is_object() ? v.as_object().if_contains(key) : nullptr;
}

}  // namespace

std::string Reply::statusCode() const {
  const auto* v = member(body, "statusCode");
  return v ? str(*v) : "";
}

std::string Reply::message() const {
  const auto* v = member(body, "statusMessage");
  return v ? str(*v) : "";
}

const boost::json::value& Reply::data() const {
  const auto* v = member(body, "data");
  return v ? *v : kNull;
}

TaskEnv::TaskEnv(const std::string& suite) {
  database_ = useFreshDatabase(suite);
  standin::Options options;
  options.jwtSigningKey = kSigningKey;
  options.world = standin::World{};
  core_ = std::make_unique<standin::Standin>(options);
  core_->start();
  globalConfig.corvane.baseUrl = core_->baseUrl();
  globalConfig.corvane.jwtSigningKey = kSigningKey;
  server_ = std::make_unique<TestServer>();
}

TaskEnv::~TaskEnv() {
  server_.reset();
  core_->stop();
}

std::string TaskEnv::token(const std::string& user, const std::vector<std::string>& roles) const {
  return makeUserToken(user, roles, kSigningKey);
}

Reply TaskEnv::call(const std::string& method, const std::string& path, const std::string& body,
                    const std::string& token) const {
  std::vector<std::string> headers{"Content-Type: application/json"};
  if (!token.empty()) headers.push_back("Authorization: " + token);
  auto answer = httpCall(method, server_->url("/vetrik/api/v1" + path), body, headers);
  if (!answer.error.empty()) throw std::runtime_error("call " + path + ": " + answer.error);
  Reply reply;
  reply.httpStatus = answer.status;
  reply.text = answer.body;
  boost::system::error_code ec;
  reply.body = boost::json::parse(answer.body, ec);
  if (ec) reply.body = boost::json::string(answer.body);
  return reply;
}

models::PluginTaskCreateResp TaskEnv::createTasks(const models::PluginTaskCreateRequest& body) const {
  auto reply = call("POST", "/plugin/task/create", json::encode(body), token("corvane", {"SUPER_ADMIN"}));
  EXPECT_EQ(reply.httpStatus, 200);
  models::PluginTaskCreateResp resp;
  if (Error err = json::fromValue(reply.body, resp)) ADD_FAILURE() << err.text();
  return resp;
}

void TaskEnv::sql(const std::string& text) const { adminExec(database_, text); }

std::vector<std::map<std::string, std::string>> TaskEnv::rows(const std::string& query) const {
  auto rows = db::QueryMaps(query, {});
  if (!rows) throw std::runtime_error("query " + query + ": " + rows.error().text());
  return *rows;
}

std::map<std::string, std::string> TaskEnv::row(const std::string& query) const {
  auto all = rows(query);
  EXPECT_EQ(all.size(), 1u) << query;
  return all.empty() ? std::map<std::string, std::string>{} : all.front();
}

int64_t TaskEnv::count(const std::string& query) const { return static_cast<int64_t>(rows(query).size()); }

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
      sql("insert into task_template_role(id,task_template,`role`,role_type) values (" +
          quote(n.taskTemplateId + "__" + role + "__USE") + "," + quote(n.taskTemplateId) + "," + quote(role) +
          ",'USE')");
    }
  }
}

void TaskEnv::item(const ItemSpec& s) const {
  sql("insert into form_item_template(id,name,item_group,item_group_name,form_template,sort,package_name,entity,"
      "required,multiple,title) values (" +
      quote(s.id) + "," + quote(s.name) + "," + quote(s.itemGroup) + "," + quote(s.itemGroup) + "," +
      quote(s.formTemplate) + "," + std::to_string(s.sort) + "," + quote(s.packageName) + "," + quote(s.entity) +
      "," + quote(s.required) + "," + quote(s.multiple) + "," + quote(s.name) + ")");
}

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

std::string str(const boost::json::value& v) { return v.is_string() ? std::string(v.as_string()) : ""; }

std::string quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "''";
    else if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out + "'";
}

std::vector<std::string> texts(const boost::json::value& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v.as_array()) out.push_back(str(e));
  return out;
}

}  // namespace vetrik::test::task
