// Answer writers of the route handlers and the caller's identity.
#pragma once

#include <string>
#include <vector>

#include "api/context.hpp"
#include "common/error.hpp"
#include "common/log/log.hpp"
#include "models/response.hpp"

namespace vetrik::api {

inline constexpr const char* kParamValidateError = "PARAM_VALIDATE_ERROR";
inline constexpr const char* kServerHandleError = "SERVER_HANDLE_ERROR";
inline constexpr const char* kDataPermissionError = "DATA_PERMISSION_ERROR";
inline constexpr const char* kParamEmptyError = "PARAM_EMPTY_ERROR";
inline constexpr const char* kDataPermissionDeny = "DATA_PERMISSION_DENY";
inline constexpr const char* kParamHandleError = "PARAM_HANDLE_ERROR";

// {"statusCode":"OK","data":data}; without data, "data":[].
void ReturnData(Context& c);
template <class T>
void ReturnData(Context& c, const T& data) {
  c.json(200, models::ResponseJson<T>{"OK", data});
}

// {"statusCode":"OK","data":{"pageInfo":…,"contents":contents}}; without contents, "contents":[].
void ReturnPageData(Context& c, const models::PageInfo& page);
template <class T>
void ReturnPageData(Context& c, const models::PageInfo& page, const T& contents) {
  c.json(200, models::ResponseJson<models::ResponsePageData<T>>{"OK", {page, contents}});
}

// {"statusCode":"OK","data":[]}
void ReturnSuccess(Context& c);

void logHandleError(const std::string& code, const std::string& message);

// {"statusCode":code,"statusMessage":message,"data":data}; without data, "data":[].
void ReturnError(Context& c, const std::string& code, const std::string& message);
template <class T>
void ReturnError(Context& c, const std::string& code, const std::string& message, const T& data) {
  logHandleError(code, message);
  c.json(200, models::ResponseErrorJson<T>{code, message, data});
}

void ReturnParamValidateError(Context& c, const Error& err);
void ReturnServerHandleError(Context& c, const Error& err);
void ReturnDataPermissionError(Context& c, const Error& err);

inline constexpr const char* kRowDataPermissionDeny = "Row data permission deny ";

// Answers the failure or the refusal of a rights check ("DATA_PERMISSION_ERROR"
// with "Row data permission deny "); true when the call may go on.
bool CheckAccess(Context& c, const Result<bool>& access);

// The context values the token check stored: the user name ("" when missing)
// and the role names (empty when missing).
std::string GetRequestUser(const Context& c);
std::vector<std::string> GetRequestRoles(const Context& c);

}  // namespace vetrik::api
