/*
 * Gives the route handlers their standard answers and reads back the identity the token check
 * stored. The short forms pass on to the templates with NoData as the payload, and the error forms
 * come together in ReturnError(), which logs and then answers with HTTP status 200, so a client
 * has to look at the statusCode in the body.
 */
#include "api/middleware/response.hpp"

namespace vetrik::api {

void ReturnData(Context& c) { ReturnData(c, models::NoData{}); }

void ReturnPageData(Context& c, const models::PageInfo& page) { ReturnPageData(c, page, models::NoData{}); }

void ReturnSuccess(Context& c) { ReturnData(c); }

void logHandleError(const std::string& code, const std::string& message) {
  serverLogger->error("Handle error", {logger::String("statusCode", code), logger::String("message", message)});
}

void ReturnError(Context& c, const std::string& code, const std::string& message) {
  ReturnError(c, code, message, models::NoData{});
}

void ReturnParamValidateError(Context& c, const Error& err) { ReturnError(c, kParamValidateError, err.text()); }

void ReturnServerHandleError(Context& c, const Error& err) {
  serverLogger->error("Request server handle error", {logger::Err(err)});
  ReturnError(c, kServerHandleError, err.text());
}

void ReturnDataPermissionError(Context& c, const Error& err) { ReturnError(c, kDataPermissionError, err.text()); }

// On false the answer is already written, so the handler should return at once; a further write
// would replace it. A failed check is reported as a server error, a refusal as a permission error.
bool CheckAccess(Context& c, const Result<bool>& access) {
  if (!access) {
    ReturnServerHandleError(c, access.error());
    return false;
  }
  if (!*access) {
    ReturnDataPermissionError(c, Error(kRowDataPermissionDeny));
    return false;
  }
  return true;
}

std::string GetRequestUser(const Context& c) { return c.user.value_or(std::string()); }

std::vector<std::string> GetRequestRoles(const Context& c) {
  return c.roles.value_or(std::vector<std::string>());
}

}  // namespace vetrik::api
