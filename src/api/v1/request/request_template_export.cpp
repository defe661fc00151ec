#include "api/v1/request/request_template_export.hpp"

#include <boost/json.hpp>

#include <exception>
#include <string>

#include "api/middleware/response.hpp"
#include "models/request_template_export.hpp"
#include "models/response.hpp"
#include "services/jobs/expire.hpp"
#include "services/rights.hpp"
#include "services/templates/request_template.hpp"
#include "services/templates/request_template_export.hpp"

namespace vetrik::api::request {

namespace {

// Import files are limited like attachments.
constexpr size_t kMaxImportFileSize = 10485760;

// HTTP 500 with "PARAM_HANDLE_ERROR", the message and data null.
void paramHandleError(Context& c, const std::string& message) {
  c.json(500, models::ResponseErrorJson<boost::json::value>{kParamHandleError, message, nullptr});
}

// The characters of a file name that are safe inside a header value; any
// other byte becomes "_".
std::string headerSafe(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Works byte by byte and keeps the length: "a b;c" becomes "a_b_c", and a two-byte UTF-8
    // letter becomes two underscores.
    bool safe = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                ch == '_' || ch == '.';
    out += safe ? ch : '_';
  }
  return out;
}

// The local time as 14 digits: year, month, day, hour, minute, second.
std::string compactLocalTime() {
  std::string digits;
  for (char ch : nowTimeStamp()) {
    if (ch >= '0' && ch <= '9') digits += ch;
  }
  return digits;
}

void answerImport(Context& c, const services::ImportResult& result) {
  if (result.error) {
    if (result.permissionDenied) ReturnDataPermissionError(c, result.error);
    else ReturnServerHandleError(c, result.error);
    return;
  }
  if (!result.confirmToken.empty()) {
    c.json(200, models::ResponseJson<std::string>{"CONFIRM", result.confirmToken});
    return;
  }
  ReturnSuccess(c);
}

}  // namespace

void ExportRequestTemplate(Context& c) {
  std::string id = c.param("requestTemplateId");
  if (!CheckAccess(c, services::isRequestTemplateManager(id, GetRequestRoles(c)))) return;
  auto file = services::RequestTemplateExport(id);
  if (!file) {
    ReturnServerHandleError(c, file.error());
    return;
  }
  std::string body;
  try {
    body = json::encode(*file);
  } catch (const std::exception& e) {
    ReturnServerHandleError(
        c, Error(strf("Export requestTemplate config fail, json marshal object error:%s ", e.what())));
    return;
  }
  std::string name = "rt_" + headerSafe(id);
  c.setHeader("Content-Disposition", strf("attachment; filename=%s_%s.json", name, compactLocalTime()));
  c.data(200, "application/octet-stream", std::move(body));
}

void ImportRequestTemplate(Context& c) {
  auto part = c.formFile("file");
  if (!part) {
    paramHandleError(c, "Http read upload file fail:" + part.error().text());
    return;
  }
  if (part->data.size() > kMaxImportFileSize) {
    paramHandleError(c, "File too large ");
    return;
  }
  models::RequestTemplateExport record;
  if (Error err = json::decode(part->data, record, json::kCallerLimits)) {
    paramHandleError(c, "Json unmarshal fail error:" + err.text());
    return;
  }
  answerImport(c, services::RequestTemplateImport(record, c.header("Authorization"), "", GetRequestUser(c),
                                            GetRequestRoles(c)));
}

void ConfirmImportRequestTemplate(Context& c) {
  answerImport(c, services::RequestTemplateImport({}, c.header("Authorization"), c.param("confirmToken"),
                                            GetRequestUser(c), GetRequestRoles(c)));
}

}  // namespace vetrik::api::request
