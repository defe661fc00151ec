#include "support/role_env.hpp"

#include <ctime>

#include "clients/core_token.hpp"
#include "common/json.hpp"

namespace vetrik::test {

RoleEnv::RoleEnv(const std::string& suite) : TemplateEnv(suite) {
  coreToken = token::CoreToken{core().baseUrl(), globalConfig.corvane.jwtSigningKey, "", ""};
  // Unix seconds one hour ahead, used as the expiry of both tokens.
  int64_t later = static_cast<int64_t>(std::time(nullptr)) + 3600;
  auto [access, refresh] = core().issueCoreTokens(later, later);
  token::SetCoreTokenPair({"Bearer " + access, later, "Bearer " + refresh, later});
}

RoleEnv::~RoleEnv() {
  token::SetCoreTokenPair({});
  coreToken = token::CoreToken{};
}

void RoleEnv::scriptRoles(const std::vector<models::CoreRoleDataObj>& roles, const std::string& status,
                          const std::string& message, std::chrono::milliseconds delay) {
  std::string body = json::encode(models::CoreRoleDto{status, message, roles});
  standin::Standin* stand = &core();
  core().on("GET", "/platform/v1/roles/retrieve", [stand, body, delay](const standin::Call& c) {
    if (!stand->isLiveAccessToken(c.header("Authorization"))) {
      return standin::Answer{401, R"({"status":"ERROR","message":"Core token is invalid","data":null})", {}, {}};
    }
    return standin::Answer{200, body, {}, delay};
  });
}

void RoleEnv::scriptRolesBody(const std::string& body, int httpStatus) {
  core().on("GET", "/platform/v1/roles/retrieve", standin::Answer{httpStatus, body, {}, {}});
}

void RoleEnv::scriptRoleUsers(const std::string& coreId, const std::vector<std::string>& users,
                              const std::string& status, const std::string& message) {
  // The list is present even with no users, which also makes answer.data usable in the loop.
  models::CoreUserDto answer{status, message, std::vector<models::CoreUserDataObj>{}};
  for (const auto& u : users) answer.data->push_back({"u-" + u, u});
  core().on("GET", "/platform/v1/roles/" + coreId + "/users", standin::jsonAnswer(answer));
}

}  // namespace vetrik::test
