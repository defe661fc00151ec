#include "services/requests/attach_file.hpp"

#include <algorithm>

#include "common/log/log.hpp"
#include "common/time_stamp.hpp"
#include "models/config.hpp"
#include "shared/guid/guid.hpp"
#include "store/requests/attach_rows.hpp"

namespace vetrik::services {

namespace {

file_server::MinioParam storeParam(const std::string& objectName, std::string content = {}) {
  file_server::CallContext ctx = file_server::CallContext::Background();
  ctx.connectTimeout = models::settingSeconds(globalConfig.attachFile.connectTimeout);
  ctx.timeout = models::settingSeconds(globalConfig.attachFile.requestTimeout);
  return file_server::MinioParam{std::move(ctx), globalConfig.attachFile.bucket, objectName, std::move(content)};
}

// The template id for the object key of the owner's files; fails when the
// owner does not exist. A task without request has no template id.
Result<std::string> getAttachFileRequestTemplate(const std::string& requestId, const std::string& taskId) {
  if (!requestId.empty()) {
    auto templateId = store::attachRequestTemplate(requestId);
    if (!templateId) return templateId.error();
    if (!*templateId) return Error(strf("Can not find any request with id:%s ", requestId));
    return std::move(**templateId);
  }
  auto templateId = store::attachTaskTemplate(taskId);
  if (!templateId) return templateId.error();
  if (!*templateId) return Error(strf("Can not find any task with id:%s ", taskId));
  return std::move(**templateId);
}

// The files of an owner; none when the read fails.
std::vector<models::AttachFileTable> fileList(Result<std::vector<models::AttachFileTable>> files) {
  if (!files) return {};
  return std::move(*files);
}

}  // namespace

std::string attachFileObjectKey(const std::string& requestTemplateId, const std::string& fileName,
                                const std::string& ownerId) {
  // "%", "/", "\" and control characters are written as "%" and two
  // upper-case hex digits, so that a name cannot reach another owner's keys
  // and no two names share a key; other names stay as they are.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name;
  name.reserve(fileName.size());
  for (char c : fileName) {
    auto b = static_cast<unsigned char>(c);
    if (c == '%' || c == '/' || c == '\\' || b < 0x20 || b == 0x7f) {
      name += '%';
      name += kHex[b >> 4];
      name += kHex[b & 0xf];
    } else {
      name += c;
    }
  }
  std::string prefix = requestTemplateId.empty() ? "" : requestTemplateId + "/";
  return strf("%s%s_%s", prefix, name, ownerId);
}

Result<file_server::MinioServer> getMinioServerObj() {
  const auto& cfg = globalConfig.attachFile;
  file_server::MinioServer server{cfg.minioAddress, cfg.minioAccessKey, cfg.minioSecretKey, cfg.ssl, nullptr};
  if (Error err = server.Init()) return err;
  return server;
}

namespace {

// An object the object store keeps but no row names any more; its removal is
// logged when it fails.
void removeObject(const file_server::MinioServer& objects, const std::string& key) {
  if (Error gone = objects.Remove(storeParam(key))) {
    serverLogger->error("Remove attach file object fail", {logger::String("key", key), logger::Err(gone)});
  }
}

}  // namespace

// The object store is called outside every transaction, so that a slow one holds
// no row lock, and a transaction run again calls it no second time: the
// content goes first under a key of this upload's own (no other upload or row
// ever uses it), then the row is written in a transaction, and the object goes
// again when the row cannot be written. The same name again points its row to
// the new object, and the object it held goes once no row names it.
Error UploadAttachFile(const std::string& requestId, const std::string& taskId, const std::string& fileName,
                       const std::string& operatorName, const std::string& content) {
  if (requestId.empty() && taskId.empty()) return Error("requestId or taskId can not empty ");
  auto templateId = getAttachFileRequestTemplate(requestId, taskId);
  if (!templateId) return templateId.error();
  auto objects = getMinioServerObj();
  if (!objects) return objects.error();
  const bool forRequest = !requestId.empty();
  const std::string& ownerId = forRequest ? requestId : taskId;
  const std::string& bucket = globalConfig.attachFile.bucket;
  // The id of a new row, and what makes this upload's key its own.
  const std::string newId = guid::CreateGuid();
  const std::string key = attachFileObjectKey(*templateId, fileName, ownerId) + "%" + newId;
  if (Error err = objects->Upload(storeParam(key, content))) return err;

  std::string now = nowTimeStamp();
  std::string replacedKey;
  Error err = store::withTransaction([&](store::Tx& tx) -> Error {
    replacedKey.clear();
    // The owner's row is locked first, so that uploads and removals of one
    // owner's files take their turns in finding a name's row.
    if (Error locked = forRequest ? store::lockAttachRequest(tx, ownerId) : store::lockAttachTask(tx, ownerId)) {
      return locked;
    }
    auto files = forRequest ? store::attachFileKeysOfRequest(tx, ownerId) : store::attachFileKeysOfTask(tx, ownerId);
    if (!files) return files.error();
    // Names are compared here byte for byte: the column's collation takes
    // "a" and "a " for one text.
    for (auto& file : *files) {
      if (file.name != fileName) continue;
      if (Error updated = store::pointAttachFile(tx, file.id, bucket, key, operatorName, now)) return updated;
      replacedKey = file.s3KeyName;
      return {};
    }
    models::AttachFileTable row;
    row.id = newId;
    row.name = fileName;
    row.s3BucketName = bucket;
    row.s3KeyName = key;
    (forRequest ? row.request : row.task) = ownerId;
    return store::insertAttachFile(tx, row, operatorName, now);
  });
  if (err) {
    // No row names the new object: it goes again, so that the object store keeps no
    // file that no list shows and no removal reaches.
    removeObject(*objects, key);
    return err;
  }
  // The replaced content, unless a row stored before keys were an upload's
  // own still shares its key.
  if (!replacedKey.empty()) {
    auto sharing = store::attachKeyInUse(replacedKey);
    if (sharing && !*sharing) removeObject(*objects, replacedKey);
  }
  return {};
}

Result<models::AttachFileTable> getAttachFileInfo(const std::string& fileId) {
  auto file = store::attachFileById(fileId);
  if (!file) return file.error();
  if (!*file) return Error(strf("Can not find attach file with id:%s ", fileId));
  return std::move(**file);
}

Result<AttachFileContent> DownloadAttachFile(const std::string& fileId) {
  auto file = getAttachFileInfo(fileId);
  if (!file) return file.error();
  auto objects = getMinioServerObj();
  if (!objects) return objects.error();
  auto content = objects->Download(storeParam(file->s3KeyName));
  // An upload of the same name may have pointed the row to a newer object
  // and removed the one read for meanwhile: the newer one holds the file.
  while (!content) {
    auto now = getAttachFileInfo(fileId);
    if (!now || now->s3KeyName == file->s3KeyName) break;
    file = std::move(now);
    content = objects->Download(storeParam(file->s3KeyName));
  }
  if (!content) return content.error();
  return AttachFileContent{std::move(*content), file->name};
}

// The object goes first, outside every transaction; then the row, in a
// transaction that waits for the owner's uploads. When an upload replaced the
// file's content meanwhile, the object the row names by then goes as well.
Error RemoveAttachFile(const std::string& fileId) {
  auto file = getAttachFileInfo(fileId);
  if (!file) return file.error();
  auto objects = getMinioServerObj();
  if (!objects) return objects.error();
  if (Error err = objects->Remove(storeParam(file->s3KeyName))) return err;
  std::string laterKey;
  Error err = store::withTransaction([&](store::Tx& tx) -> Error {
    laterKey.clear();
    if (!file->request.empty() || !file->task.empty()) {
      Error locked = !file->request.empty() ? store::lockAttachRequest(tx, file->request)
                                            : store::lockAttachTask(tx, file->task);
      if (locked) return locked;
    }
    auto key = store::lockedAttachFileKey(tx, fileId);
    if (!key) return key.error();
    if (!*key) return Error(strf("Can not find attach file with id:%s ", fileId));
    if (**key != file->s3KeyName) laterKey = **key;
    return store::deleteAttachFile(tx, fileId);
  });
  if (err) return err;
  if (!laterKey.empty()) removeObject(*objects, laterKey);
  return {};
}

std::vector<models::AttachFileTable> GetRequestAttachFileList(const std::string& requestId) {
  return fileList(store::attachFilesOfRequest(requestId));
}

std::vector<models::AttachFileTable> GetTaskAttachFileList(const std::string& taskId) {
  return fileList(store::attachFilesOfTask(taskId));
}

}  // namespace vetrik::services
