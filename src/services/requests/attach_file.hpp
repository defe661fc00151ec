// Attachments of requests and tasks: one object per file in the object store,
// one attach_file row per object, downloads and removals under role checks.
#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"
#include "models/tables.hpp"
#include "shared/file_server/minio.hpp"

namespace vetrik::services {

inline constexpr size_t kMaxAttachFileSize = 10485760;
inline constexpr const char* kAttachOperationDownload = "download";
inline constexpr const char* kAttachOperationDelete = "delete";

// Stores the content and writes its row, for a request (taskId empty) or a
// task (requestId empty). The owner must exist. A file whose name equals, byte
// for byte, that of an attachment the owner has already replaces it: same row,
// same key, new content.
Error UploadAttachFile(const std::string& requestId, const std::string& taskId, const std::string& fileName,
                       const std::string& operatorName, const std::string& content);

struct AttachFileContent {
  std::string content;
  std::string fileName;
};
Result<AttachFileContent> DownloadAttachFile(const std::string& fileId);
// Removes the object, then the row.
Error RemoveAttachFile(const std::string& fileId);

// The files of a request or a task with id and name only; empty (never an
// error) when there are none or the read fails.
std::vector<models::AttachFileTable> GetRequestAttachFileList(const std::string& requestId);
std::vector<models::AttachFileTable> GetTaskAttachFileList(const std::string& taskId);

// Every column of the file's row; no row fails with "Can not find attach file with id:%s ".
Result<models::AttachFileTable> getAttachFileInfo(const std::string& fileId);
// A store client made from the attach_file settings.
Result<file_server::MinioServer> getMinioServerObj();

// The object key of a file: "<template id>/<name>_<owner id>", or
// "<name>_<owner id>" without a template id. In the name "%", "/", "\" and
// control characters become "%XX" (upper-case hex), so that no name can reach
// another owner's key and no two names share one.
std::string attachFileObjectKey(const std::string& requestTemplateId, const std::string& fileName,
                                const std::string& ownerId);

}  // namespace vetrik::services
