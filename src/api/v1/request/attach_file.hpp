// Route handlers of request attachments: upload, download and removal.
#pragma once

#include <optional>
#include <string>

#include "api/context.hpp"

namespace vetrik::api::request {

// POST /request/attach-file/upload/:requestId
void UploadRequestAttachFile(Context& c);
// GET /request/attach-file/download/:fileId
void DownloadAttachFile(Context& c);
// DELETE /request/attach-file/remove/:fileId
void RemoveAttachFile(Context& c);

// The multipart part "file" of an upload call. When it cannot be had or is
// larger than 10485760 bytes, answers HTTP 500 "PARAM_HANDLE_ERROR" with the
// reason and gives nothing.
std::optional<FormPart> readUploadFile(Context& c);

// A file name as the extended parameter value of RFC 5987: every byte but
// letters, digits and !#$&+-.^_`|~ written as %XX.
std::string rfc5987Encode(const std::string& name);

}  // namespace vetrik::api::request
