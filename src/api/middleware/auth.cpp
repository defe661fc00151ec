/*
 * Checks the caller's token and stores the user name and roles in the call. The check can run
 * ahead of the chain through CoreRequestTokenAccepted(), which keeps its outcome in tokenCheck;
 * the middleware then uses that outcome and otherwise runs the check itself.
 */
#include "api/middleware/auth.hpp"

#include "common/log/log.hpp"
#include "models/config.hpp"
#include "models/response.hpp"
#include "shared/token/jwt.hpp"

namespace vetrik::api {

namespace {

std::string withoutBlanks(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    if (ch != ' ') out += ch;
  }
  return out;
}

Error checkToken(Context& c) {
  std::string authorization = c.header("Authorization");
  if (authorization.empty()) return Error("Can not find Request Header Authorization ");
  auto claims = token::DecodeJwtToken(authorization, globalConfig.corvane.jwtSigningKey);
  if (!claims) return claims.error();
  if (claims->subject.empty()) return Error("Token content is illegal,main message is empty ");
  // User and roles are set only after the checks above have passed, so a refused call gets neither
  // from here.
  c.user = withoutBlanks(claims->subject);
  std::vector<std::string> roles;
  roles.reserve(claims->roles.size());
  for (const auto& r : claims->roles) roles.push_back(withoutBlanks(r));
  c.roles = std::move(roles);
  return {};
}

}  // namespace

bool CoreRequestTokenAccepted(Context& c) {
  if (!c.tokenCheck) c.tokenCheck = checkToken(c);
  // A set Error means refusal, so the call is accepted when the stored error is unset.
  return !*c.tokenCheck;
}

Handler AuthCoreRequestToken() {
  return [](Context& c) {
    Error err = c.tokenCheck ? *c.tokenCheck : checkToken(c);
    if (err) {
      serverLogger->error("Validate core token fail", {logger::Err(err)});
      c.json(401, models::EntityResponse{"ERROR", "Core token validate fail ", std::nullopt});
      // Writing the answer does not stop the chain; without this the next handler would still run.
      c.abort();
    }
  };
}

}  // namespace vetrik::api
