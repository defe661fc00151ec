#include "support/api_env.hpp"

#include <ctime>
#include <stdexcept>

#include "models/json.hpp"
#include "services/db/db.hpp"
#include "shared/token/core_token.hpp"
#include "support/http.hpp"
#include "support/test_db.hpp"

namespace vetrik::test {

namespace {

const std::string kSigningKey = "cm9sZS10ZXN0cy1zaWduaW5nLWtleS12ZXRyaWstMDAx";
const boost::json::value kNull;

// Returns null for a body that is no object as well as for a missing key, so the EnvReply getters
// also work on plain text answers.
const boost::json::value* member(const boost::json::value& body, const char* key) {
  if (!body.is_object()) return nullptr;
  return body.as_object().if_contains(key);
}

}  // namespace

std::string EnvReply::statusCode() const {
  const auto* v = member(body, "statusCode");
  return v ? jsonText(*v) : "";
}

std::string EnvReply::message() const {
  const auto* v = member(body, "statusMessage");
  return v ? jsonText(*v) : "";
}

// The reference points into this reply, or to the static kNull when "data" is missing, so it must
// not outlive the reply.
const boost::json::value& EnvReply::data() const {
  const auto* v = member(body, "data");
  return v ? *v : kNull;
}

// The configuration is copied in the initialiser list, before the body overwrites parts of it. The
// server comes last, when all it relies on is in place.
ApiEnv::ApiEnv(const std::string& suite) : saved_(globalConfig) {
  database_ = useFreshDatabase(suite);
  standin::Options options;
  options.jwtSigningKey = kSigningKey;
  options.world = standin::World{};
  core_ = std::make_unique<standin::Standin>(options);
  core_->start();
  globalConfig.corvane.baseUrl = core_->baseUrl();
  globalConfig.corvane.jwtSigningKey = kSigningKey;
  coreToken = token::CoreToken{core_->baseUrl(), kSigningKey, "", ""};
  int64_t later = static_cast<int64_t>(std::time(nullptr)) + 3600;
  // Both tokens stay valid for an hour. They come without a scheme, so "Bearer " is added before
  // they are stored.
  auto [access, refresh] = core_->issueCoreTokens(later, later);
  token::SetCoreTokenPair({"Bearer " + access, later, "Bearer " + refresh, later});
  server_ = std::make_unique<TestServer>();
}

// The server goes first, while the core it may call is still there. coreToken and the token pair
// are emptied, not put back to earlier values; only globalConfig is restored.
ApiEnv::~ApiEnv() {
  server_.reset();
  core_->stop();
  token::SetCoreTokenPair({});
  coreToken = token::CoreToken{};
  globalConfig = saved_;
}

std::string ApiEnv::token(const std::string& user, const std::vector<std::string>& roles) const {
  return makeUserToken(user, roles, kSigningKey);
}

std::string ApiEnv::tokenWithoutRoles(const std::string& user) const {
  return makeUserTokenWithoutRoles(user, kSigningKey);
}

EnvReply ApiEnv::call(const std::string& method, const std::string& path, const std::string& body,
                      const std::string& token) const {
  std::vector<std::string> headers{"Content-Type: application/json"};
  if (!token.empty()) headers.push_back("Authorization: " + token);
  auto answer = httpCall(method, server_->url("/vetrik/api/v1" + path), body, headers);
  // Only a transport failure throws. An HTTP error status is an ordinary reply for the test to
  // check.
  if (!answer.error.empty()) throw std::runtime_error("call " + path + ": " + answer.error);
  EnvReply reply;
  reply.httpStatus = answer.status;
  boost::system::error_code ec;
  reply.body = boost::json::parse(answer.body, ec);
  // An answer that is not JSON is kept as a string value, so the test can still see its text.
  if (ec) reply.body = boost::json::string(answer.body);
  return reply;
}

void ApiEnv::sql(const std::string& text) const { adminExec(database_, text); }

std::vector<std::map<std::string, std::string>> ApiEnv::rows(const std::string& query) const {
  auto rows = db::QueryMaps(query, {});
  if (!rows) throw std::runtime_error("query " + query + ": " + rows.error().text());
  return *rows;
}

void ApiEnv::scriptRoles(const std::vector<models::CoreRoleDataObj>& roles, const std::string& status,
                         const std::string& message) {
  models::CoreRoleDto answer{status, message, roles};
  std::string body = json::encode(answer);
  standin::Standin* core = core_.get();
  core_->on("GET", "/platform/v1/roles/retrieve", [core, body](const standin::Call& c) {
    if (!core->isLiveAccessToken(c.header("Authorization"))) {
      return standin::Answer{401, R"({"status":"ERROR","message":"Core token is invalid","data":null})", {}, {}};
    }
    return standin::Answer{200, body, {}, {}};
  });
}

// Unlike scriptRoles, this answers whatever token the caller sends.
void ApiEnv::scriptRolesBody(const std::string& body, int httpStatus) {
  core_->on("GET", "/platform/v1/roles/retrieve", standin::Answer{httpStatus, body, {}, {}});
}

void ApiEnv::scriptRoleUsers(const std::string& coreId, const std::vector<std::string>& users,
                             const std::string& status, const std::string& message) {
  // The list is set even when there are no users, which gives an empty list instead of an absent
  // one. User "ann" becomes the pair "u-ann", "ann".
  models::CoreUserDto answer{status, message, std::vector<models::CoreUserDataObj>{}};
  for (const auto& u : users) answer.data->push_back({"u-" + u, u});
  core_->on("GET", "/platform/v1/roles/" + coreId + "/users", standin::jsonAnswer(answer));
}

std::string jsonText(const boost::json::value& v) { return v.is_string() ? std::string(v.as_string()) : ""; }

}  // namespace vetrik::test
