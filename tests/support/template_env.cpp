#include "support/template_env.hpp"

#include <algorithm>
#include <stdexcept>

#include "common/json.hpp"
#include "store/lists/list_query.hpp"
#include "support/http.hpp"
#include "support/test_db.hpp"

namespace vetrik::test {

namespace {

const std::string kSigningKey = "dGVtcGxhdGUtdGVzdHMtc2lnbmluZy1rZXktdmV0cmlrLTAx";
// data() returns a reference, so it needs an object that outlives the call when there is no "data"
// member.
const boost::json::value kNull;

}  // namespace

std::string ApiReply::statusCode() const {
  if (!body.is_object()) return "";
  const auto* v = body.as_object().if_contains("statusCode");
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

std::string ApiReply::message() const {
  if (!body.is_object()) return "";
  const auto* v = body.as_object().if_contains("statusMessage");
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

const boost::json::value& ApiReply::data() const {
  if (!body.is_object()) return kNull;
  const auto* v = body.as_object().if_contains("data");
  return v ? *v : kNull;
}

// The order matters: the database and the core's address must be in globalConfig before TestServer
// builds its router from it, and the core must be started before its address is read.
TemplateEnv::TemplateEnv(const std::string& suite) {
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

TemplateEnv::~TemplateEnv() {
  // The server goes first, so the core is still there for requests that are being finished.
  server_.reset();
  core_->stop();
}

std::string TemplateEnv::token(const std::string& user, const std::vector<std::string>& roles) const {
  return makeUserToken(user, roles, kSigningKey);
}

std::string TemplateEnv::tokenWithoutRoles(const std::string& user) const {
  return makeUserTokenWithoutRoles(user, kSigningKey);
}

ApiReply TemplateEnv::call(const std::string& method, const std::string& path, const std::string& body,
                           const std::string& token) const {
  return callAt(serverUrl(), method, path, body, token);
}

ApiReply TemplateEnv::callAt(const std::string& server, const std::string& method, const std::string& path,
                             const std::string& body, const std::string& token) const {
  std::vector<std::string> headers{"Content-Type: application/json"};
  // The token is sent as given, with no scheme added here.
  if (!token.empty()) headers.push_back("Authorization: " + token);
  auto answer = httpCall(method, server + "/vetrik/api/v1" + path, body, headers);
  // Only a failed transfer throws; an HTTP error status comes back in the reply for the test to
  // check.
  if (!answer.error.empty()) throw std::runtime_error("call " + path + ": " + answer.error);
  ApiReply reply;
  reply.httpStatus = answer.status;
  reply.text = answer.body;
  boost::system::error_code ec;
  reply.body = boost::json::parse(answer.body, ec);
  // A body that is not JSON is kept as a string, so statusCode() and message() give "" and data()
  // gives null.
  if (ec) reply.body = boost::json::string(answer.body);
  return reply;
}

std::string TemplateEnv::apiUrl(const std::string& path) const { return server_->url("/vetrik/api/v1" + path); }

std::string TemplateEnv::serverUrl() const { return server_->url(""); }

// Runs on a connection of its own, apart from the server's, and may hold several statements
// separated by semicolons.
void TemplateEnv::sql(const std::string& text) const { adminExec(database_, text); }

std::vector<std::map<std::string, std::string>> TemplateEnv::rows(const std::string& query) const {
  auto rows = store::QueryMaps(query, {});
  if (!rows) throw std::runtime_error("query " + query + ": " + rows.error().text());
  return *rows;
}

// Counts the rows returned, so "select id from t" suits it, while "select count(*) from t" would
// give 1 whatever the table holds.
int64_t TemplateEnv::count(const std::string& query) const { return static_cast<int64_t>(rows(query).size()); }

void TemplateEnv::scriptNodes(const std::string& procDefId, const std::vector<models::ProcNodeObj>& nodes,
                              const std::string& status, const std::string& message) {
  // A status other than "OK" with a message lets a test play a refusal by the core.
  models::ProcNodeQueryResponse answer{status, message, nodes};
  core_->on("GET", "/platform/v1/public/process/definitions/" + procDefId + "/tasknodes",
            standin::jsonAnswer(answer));
}

void TemplateEnv::scriptDefinitions(const std::vector<models::ProcDefObj>& defs) {
  core_->on("GET", "/platform/v1/public/process/definitions", standin::jsonAnswer(models::ProcQueryResponse{"OK", "", defs}));
}

void TemplateEnv::scriptUsableDefinitions(const std::vector<models::ProcAllDefObj>& defs) {
  core_->on("GET", "/platform/v1/process/definitions",
            standin::jsonAnswer(models::ProcAllQueryResponse{"OK", "", defs}));
}

models::ProcNodeObj node(const std::string& nodeId, const std::string& nodeDefId, const std::string& orderedNo,
                         const std::string& nodeType, const std::string& taskCategory,
                         const std::string& dynamicBind) {
  models::ProcNodeObj n;
  n.nodeId = nodeId;
  n.nodeName = "node " + nodeId;
  n.nodeDefId = nodeDefId;
  n.orderedNo = orderedNo;
  n.nodeType = nodeType;
  n.taskCategory = taskCategory;
  n.dynamicBind = dynamicBind;
  return n;
}

// The checks are not fatal, so each reply is examined: one "OK" and two listed refusals give 1,
// and an unlisted refusal fails the test without changing the count.
int acceptedAmong(const std::vector<ApiReply>& replies, const std::vector<std::string>& refusals) {
  int accepted = 0;
  for (const auto& r : replies) {
    if (r.statusCode() == "OK") {
      ++accepted;
      continue;
    }
    EXPECT_EQ(r.statusCode(), "SERVER_HANDLE_ERROR") << r.text;
    EXPECT_NE(std::find(refusals.begin(), refusals.end(), r.message()), refusals.end()) << r.message();
  }
  return accepted;
}

std::string str(const boost::json::value& v) { return v.is_string() ? std::string(v.as_string()) : ""; }

std::string quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // MySQL reads a backslash as an escape by default, so it is doubled like the quote: a'b\c
    // becomes 'a''b\\c'.
    if (c == '\'') out += "''";
    else if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out + "'";
}

}  // namespace vetrik::test
