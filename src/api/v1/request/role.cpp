#include "api/v1/request/role.hpp"

#include "api/middleware/response.hpp"
#include "services/templates/role.hpp"

namespace vetrik::api::request {

namespace {

void answerRoles(Context& c, const std::vector<std::string>& ids) {
  services::SyncCoreRole();
  auto rows = services::GetRoleList(ids);
  if (!rows) return ReturnServerHandleError(c, rows.error());
  ReturnData(c, *rows);
}

// Every part between commas, empty parts included ("" gives one empty id).
std::vector<std::string> splitComma(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    // For the last part comma is npos; the length is then huge and substr cuts it at the end of
    // the text. "a,,b" gives "a", "" and "b".
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

}  // namespace

void GetRoleList(Context& c) { answerRoles(c, {}); }

void GetUserRoles(Context& c) { answerRoles(c, GetRequestRoles(c)); }

void GetUserByRoles(Context& c) {
  auto users = services::QueryUserByRoles(splitComma(c.query("roles")), c.header("Authorization"));
  if (!users) return ReturnServerHandleError(c, users.error());
  ReturnData(c, *users);
}

}  // namespace vetrik::api::request
