#include "services/requests/attach_file.hpp"

#include <algorithm>

#include "common/log/log.hpp"
#include "models/config.hpp"
#include "store/list_query.hpp"
#include "services/jobs/expire.hpp"
#include "shared/guid/guid.hpp"

namespace vetrik::services {

using namespace store;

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
    auto rows = QueryMaps("select id,request_template from request where id=?", {requestId});
    if (!rows) return rows.error();
    if (rows->empty()) return Error(strf("Can not find any request with id:%s ", requestId));
    return (*rows)[0]["request_template"];
  }
  auto rows = QueryMaps(
      "select t1.id,t2.request_template from task t1 left join request t2 on t1.request=t2.id where t1.id=?",
      {taskId});
  if (!rows) return rows.error();
  if (rows->empty()) return Error(strf("Can not find any task with id:%s ", taskId));
  return (*rows)[0]["request_template"];
}

// Role names of a column of a query, or the query's error.
Result<std::vector<std::string>> queryRoleColumn(const std::string& sql, const std::vector<Value>& params,
                                                 const char* column) {
  auto rows = QueryMaps(sql, params);
  if (!rows) return rows.error();
  std::vector<std::string> roles;
  for (auto& row : *rows) roles.push_back(row[column]);
  return roles;
}

std::vector<models::AttachFileTable> queryFileList(const std::string& sql, const std::string& ownerId) {
  std::vector<models::AttachFileTable> files;
  if (Query(files, sql, {ownerId})) files.clear();
  return files;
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

// An object the store keeps but no row names any more; its removal is
// logged when it fails.
void removeObject(const file_server::MinioServer& store, const std::string& key) {
  if (Error gone = store.Remove(storeParam(key))) {
    serverLogger->error("Remove attach file object fail", {logger::String("key", key), logger::Err(gone)});
  }
}

}  // namespace

// The store is called outside every transaction, so that a slow store holds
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
  auto store = getMinioServerObj();
  if (!store) return store.error();
  const bool forRequest = !requestId.empty();
  const std::string& ownerId = forRequest ? requestId : taskId;
  const std::string& bucket = globalConfig.attachFile.bucket;
  // The id of a new row, and what makes this upload's key its own.
  const std::string newId = guid::CreateGuid();
  const std::string key = attachFileObjectKey(*templateId, fileName, ownerId) + "%" + newId;
  if (Error err = store->Upload(storeParam(key, content))) return err;

  std::string now = nowTimeStamp();
  std::string replacedKey;
  Error err = withTransaction([&](Tx& tx) -> Error {
    replacedKey.clear();
    // The owner's row is locked first, so that uploads and removals of one
    // owner's files take their turns in finding a name's row.
    auto owner = tx.QueryMaps(forRequest ? "select id from request where id=? for update"
                                         : "select id from task where id=? for update",
                              {ownerId});
    if (!owner) return owner.error();
    auto files = tx.QueryMaps(forRequest ? "select id,name,s3_key_name from attach_file where request=? order by id"
                                         : "select id,name,s3_key_name from attach_file where task=? order by id",
                              {ownerId});
    if (!files) return files.error();
    // Names are compared here byte for byte: the column's collation takes
    // "a" and "a " for one text.
    for (auto& file : *files) {
      if (file["name"] != fileName) continue;
      auto updated =
          tx.Exec("update attach_file set s3_bucket_name=?,s3_key_name=?,updated_by=?,updated_time=? where id=?",
                  {bucket, key, operatorName, now, file["id"]});
      if (!updated) return updated.error();
      replacedKey = file["s3_key_name"];
      return {};
    }
    const char* insertSql =
        forRequest ? "insert into attach_file(id,name,s3_bucket_name,s3_key_name,request,created_by,created_time,"
                     "updated_by,updated_time) value (?,?,?,?,?,?,?,?,?)"
                   : "insert into attach_file(id,name,s3_bucket_name,s3_key_name,task,created_by,created_time,"
                     "updated_by,updated_time) value (?,?,?,?,?,?,?,?,?)";
    auto inserted = tx.Exec(insertSql, {newId, fileName, bucket, key, ownerId, operatorName, now, operatorName, now});
    return inserted ? Error() : inserted.error();
  });
  if (err) {
    // No row names the new object: it goes again, so that the store keeps no
    // file that no list shows and no removal reaches.
    removeObject(*store, key);
    return err;
  }
  // The replaced content, unless a row stored before keys were an upload's
  // own still shares its key.
  if (!replacedKey.empty()) {
    auto sharing = QueryMaps("select id from attach_file where s3_key_name=? limit 1", {replacedKey});
    if (sharing && sharing->empty()) removeObject(*store, replacedKey);
  }
  return {};
}

Result<models::AttachFileTable> getAttachFileInfo(const std::string& fileId) {
  std::vector<models::AttachFileTable> rows;
  if (Error err = Query(rows, "select * from attach_file where id=?", {fileId})) return err;
  if (rows.empty()) return Error(strf("Can not find attach file with id:%s ", fileId));
  return rows[0];
}

Result<AttachFileContent> DownloadAttachFile(const std::string& fileId) {
  auto file = getAttachFileInfo(fileId);
  if (!file) return file.error();
  auto store = getMinioServerObj();
  if (!store) return store.error();
  auto content = store->Download(storeParam(file->s3KeyName));
  // An upload of the same name may have pointed the row to a newer object
  // and removed the one read for meanwhile: the newer one holds the file.
  while (!content) {
    auto now = getAttachFileInfo(fileId);
    if (!now || now->s3KeyName == file->s3KeyName) break;
    file = std::move(now);
    content = store->Download(storeParam(file->s3KeyName));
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
  auto store = getMinioServerObj();
  if (!store) return store.error();
  if (Error err = store->Remove(storeParam(file->s3KeyName))) return err;
  std::string laterKey;
  Error err = withTransaction([&](Tx& tx) -> Error {
    laterKey.clear();
    if (!file->request.empty() || !file->task.empty()) {
      auto owner = tx.QueryMaps(!file->request.empty() ? "select id from request where id=? for update"
                                                       : "select id from task where id=? for update",
                                {!file->request.empty() ? file->request : file->task});
      if (!owner) return owner.error();
    }
    auto row = tx.QueryMaps("select id,s3_key_name from attach_file where id=? for update", {fileId});
    if (!row) return row.error();
    if (row->empty()) return Error(strf("Can not find attach file with id:%s ", fileId));
    if ((*row)[0]["s3_key_name"] != file->s3KeyName) laterKey = (*row)[0]["s3_key_name"];
    auto deleted = tx.Exec("delete from attach_file where id=?", {fileId});
    return deleted ? Error() : deleted.error();
  });
  if (err) return err;
  if (!laterKey.empty()) removeObject(*store, laterKey);
  return {};
}

Result<bool> CheckAttachFilePermission(const std::string& fileId, const std::string& user,
                                       const std::string& operation, const std::vector<std::string>& roles) {
  std::vector<models::AttachFileTable> files;
  if (Error err = Query(files, "select * from attach_file where id=?", {fileId})) return err;
  if (files.empty()) return false;
  const models::AttachFileTable& file = files.front();
  Result<std::vector<std::string>> allowed = std::vector<std::string>{};
  const bool download = operation == kAttachOperationDownload;
  if (!file.request.empty()) {
    if (download) {
      allowed = queryRoleColumn(
          "select distinct t1.`role` from (select `role` from task_template_role where task_template in (select id "
          "from task_template where request_template in (select request_template from request where id=?)) union "
          "select `role` from request_template_role where request_template in (select request_template from request "
          "where id=?)) t1",
          {file.request, file.request}, "role");
    } else {
      auto creator = QueryMaps("select id,created_by from request where id=?", {file.request});
      if (!creator) return creator.error();
      if (!creator->empty() && (*creator)[0]["created_by"] == user) return true;
      // The type is compared here byte for byte: the column's collation
      // takes "use" and "USE " for "USE".
      auto rows = QueryMaps(
          "select `role`,role_type from request_template_role where request_template in (select request_template "
          "from request where id=?)",
          {file.request});
      if (!rows) return rows.error();
      allowed->clear();
      for (auto& row : *rows) {
        if (row["role_type"] == "USE") allowed->push_back(row["role"]);
      }
    }
  } else if (!file.task.empty()) {
    if (download) {
      allowed = queryRoleColumn(
          "select distinct t1.`role` from (select `role` from task_template_role where task_template in (select id "
          "from task_template where request_template in (select request_template from request where id in (select "
          "request from task where id=?))) union select `role` from request_template_role where request_template in "
          "(select request_template from request where id in (select request from task where id=?))) t1",
          {file.task, file.task}, "role");
    } else {
      allowed = queryRoleColumn(
          "select * from task_template_role where task_template in (select task_template from task where id=?)",
          {file.task}, "role");
    }
  }
  if (!allowed) return allowed.error();
  for (const auto& role : *allowed) {
    for (const auto& mine : roles) {
      if (role == mine) return true;
    }
  }
  return false;
}

std::vector<models::AttachFileTable> GetRequestAttachFileList(const std::string& requestId) {
  return queryFileList("select id,name from attach_file where request=?", requestId);
}

std::vector<models::AttachFileTable> GetTaskAttachFileList(const std::string& taskId) {
  return queryFileList("select id,name from attach_file where task=?", taskId);
}

}  // namespace vetrik::services
