#include "api/v1/request/attach_file.hpp"

#include <boost/json.hpp>

#include "api/middleware/response.hpp"
#include "services/requests/attach_file.hpp"
#include "services/rights.hpp"

namespace vetrik::api::request {

namespace svc = vetrik::services;

namespace {

void answerParamHandleError(Context& c, const std::string& message) {
  c.json(500, models::ResponseErrorJson<boost::json::value>{kParamHandleError, message, nullptr});
}

// Answers the refusal of the attachment role check, or the failure of its
// reads as a server error; true when the call may go on.
bool attachFileAllowed(Context& c, const std::string& fileId, const char* operation) {
  auto allowed = svc::CheckAttachFilePermission(fileId, GetRequestUser(c), operation, GetRequestRoles(c));
  if (!allowed) {
    ReturnServerHandleError(c, allowed.error());
    return false;
  }
  if (!*allowed) {
    ReturnError(c, kDataPermissionDeny, "permission deny");
    return false;
  }
  return true;
}

}  // namespace

std::optional<FormPart> readUploadFile(Context& c) {
  auto part = c.formFile("file");
  if (!part) {
    answerParamHandleError(c, "Http read upload file fail:" + part.error().text());
    return std::nullopt;
  }
  // The limit is inclusive: a file of exactly kMaxAttachFileSize bytes passes, one byte more is
  // refused. The size is taken from data already held in memory.
  if (part->data.size() > svc::kMaxAttachFileSize) {
    answerParamHandleError(c, "File too large ");
    return std::nullopt;
  }
  return std::move(*part);
}

std::string rfc5987Encode(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : name) {
    // The conversion to unsigned keeps bytes above 127 from turning negative where char is signed,
    // which would make the shift below give a negative index into kHex.
    auto b = static_cast<unsigned char>(ch);
    bool attrChar = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                    std::string_view("!#$&+-.^_`|~").find(ch) != std::string_view::npos;
    if (attrChar) {
      out += ch;
    } else {
      out += '%';
      // High half first, then low half: a space is 0x20, so 2 and 0 give "%20", and a two-byte
      // UTF-8 letter such as C3 A9 becomes "%C3%A9".
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

void UploadRequestAttachFile(Context& c) {
  std::string requestId = c.param("requestId");
  if (!CheckAccess(c, svc::CanChangeRequest(requestId, GetRequestUser(c), GetRequestRoles(c)))) return;
  auto part = readUploadFile(c);
  if (!part) return;
  // The empty second argument is the task id; the task upload route fills that one and leaves the
  // request id empty instead.
  if (Error err = svc::UploadAttachFile(requestId, "", part->fileName, GetRequestUser(c), part->data)) {
    return ReturnServerHandleError(c, err);
  }
  ReturnSuccess(c);
}

void DownloadAttachFile(Context& c) {
  std::string fileId = c.param("fileId");
  if (!attachFileAllowed(c, fileId, svc::kAttachOperationDownload)) return;
  auto file = svc::DownloadAttachFile(fileId);
  if (!file) return ReturnServerHandleError(c, file.error());
  // The percent-encoding keeps quotes, line breaks and non-ASCII bytes of the stored name out of
  // the header.
  c.setHeader("Content-Disposition", "attachment; filename*=UTF-8''" + rfc5987Encode(file->fileName));
  c.data(200, "application/octet-stream", std::move(file->content));
}

void RemoveAttachFile(Context& c) {
  std::string fileId = c.param("fileId");
  if (!attachFileAllowed(c, fileId, svc::kAttachOperationDelete)) return;
  if (Error err = svc::RemoveAttachFile(fileId)) return ReturnServerHandleError(c, err);
  ReturnSuccess(c);
}

}  // namespace vetrik::api::request
