/*
 * Reads and writes attach_file rows and looks up the owners and roles around them. The changes
 * take the caller's Tx, so a caller can lock the owner, read a file's key and then insert, repoint
 * or delete in one transaction. Lookups of one row keep a failed read, a missing row and an empty
 * text apart. The stored object that a key names is not touched here, just the row.
 */
#include "store/requests/attach_rows.hpp"

#include "store/reads.hpp"

namespace vetrik::store {

using models::AttachFileTable;

namespace {

// Shared by the request and the task lookup: sql must take one id and select request_template
// under that name. The row is read as a RequestTable even for a task, whose id then stands in the
// id column.
Result<std::optional<std::string>> templateOfOwner(const std::string& sql, const std::string& ownerId) {
  auto row = firstRowOf<models::RequestTable>(sql, {ownerId});
  if (!row) return row.error();
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(std::move((*row)->requestTemplate));
}

// The rows are dropped, as the read is done for its lock. An unknown ownerId is no error, so
// success does not prove that the owner exists.
Error lockOwner(Tx& tx, const std::string& sql, const std::string& ownerId) {
  auto rows = tx.queryRows(sql, {ownerId});
  return rows ? Error() : rows.error();
}

Result<std::vector<AttachFileTable>> fileKeys(Tx& tx, const std::string& sql, const std::string& ownerId) {
  std::vector<AttachFileTable> files;
  if (Error err = tx.Query(files, sql, {ownerId})) return err;
  return files;
}

// The role column of a statement's rows.
template <class Row>
Result<std::vector<std::string>> roleColumn(const std::string& sql, const std::vector<Value>& params) {
  auto rows = rowsOf<Row>(sql, params);
  if (!rows) return rows.error();
  std::vector<std::string> roles;
  roles.reserve(rows->size());
  for (auto& row : *rows) roles.push_back(std::move(row.role));
  return roles;
}

}  // namespace

// --- owners -----------------------------------------------------------------------------

Result<std::optional<std::string>> attachRequestTemplate(const std::string& requestId) {
  return templateOfOwner("select id,request_template from request where id=?", requestId);
}

Result<std::optional<std::string>> attachTaskTemplate(const std::string& taskId) {
  // The left join keeps a task without request as a row with no template; an inner join would make
  // it look like a missing task.
  return templateOfOwner(
      "select t1.id,t2.request_template from task t1 left join request t2 on t1.request=t2.id where t1.id=?", taskId);
}

Error lockAttachRequest(Tx& tx, const std::string& requestId) {
  return lockOwner(tx, "select id from request where id=? for update", requestId);
}

// Locks the task's row alone; the row of its request stays unlocked.
Error lockAttachTask(Tx& tx, const std::string& taskId) {
  return lockOwner(tx, "select id from task where id=? for update", taskId);
}

// --- files ------------------------------------------------------------------------------

Result<std::optional<AttachFileTable>> attachFileById(const std::string& fileId) {
  return firstRowOf<AttachFileTable>("select * from attach_file where id=?", {fileId});
}

// Selects three columns, so the other fields of the records are not read from the row. The order
// by id makes the order repeatable.
Result<std::vector<AttachFileTable>> attachFileKeysOfRequest(Tx& tx, const std::string& requestId) {
  return fileKeys(tx, "select id,name,s3_key_name from attach_file where request=? order by id", requestId);
}

Result<std::vector<AttachFileTable>> attachFileKeysOfTask(Tx& tx, const std::string& taskId) {
  return fileKeys(tx, "select id,name,s3_key_name from attach_file where task=? order by id", taskId);
}

Result<std::vector<AttachFileTable>> attachFilesOfRequest(const std::string& requestId) {
  return rowsOf<AttachFileTable>("select id,name from attach_file where request=?", {requestId});
}

Result<std::vector<AttachFileTable>> attachFilesOfTask(const std::string& taskId) {
  return rowsOf<AttachFileTable>("select id,name from attach_file where task=?", {taskId});
}

Result<bool> attachKeyInUse(const std::string& key) {
  auto rows = queryRows("select id from attach_file where s3_key_name=? limit 1", {key});
  if (!rows) return rows.error();
  return !rows->rows.empty();
}

Error insertAttachFile(Tx& tx, const AttachFileTable& file, const std::string& user, const std::string& now) {
  // The request wins: with request "R1" and task "T1" the row names R1 and the task is not stored.
  const bool forRequest = !file.request.empty();
  const char* sql = forRequest ? "insert into attach_file(id,name,s3_bucket_name,s3_key_name,request,created_by,"
                                 "created_time,updated_by,updated_time) value (?,?,?,?,?,?,?,?,?)"
                               : "insert into attach_file(id,name,s3_bucket_name,s3_key_name,task,created_by,"
                                 "created_time,updated_by,updated_time) value (?,?,?,?,?,?,?,?,?)";
  // The values follow the column order of both statements, the owner fifth; user and now appear
  // twice, for creation and for update.
  return changed(tx.Exec(sql, {file.id, file.name, file.s3BucketName, file.s3KeyName,
                               forRequest ? file.request : file.task, user, now, user, now}));
}

// Leaves name, owner and creation as they were. An unknown fileId changes nothing and gives no
// error, since changed drops the count; lockedAttachFileKey tells beforehand whether the row
// exists.
Error pointAttachFile(Tx& tx, const std::string& fileId, const std::string& bucket, const std::string& key,
                      const std::string& user, const std::string& now) {
  return changed(tx.Exec("update attach_file set s3_bucket_name=?,s3_key_name=?,updated_by=?,updated_time=? where id=?",
                         {bucket, key, user, now, fileId}));
}

Result<std::optional<std::string>> lockedAttachFileKey(Tx& tx, const std::string& fileId) {
  std::vector<AttachFileTable> rows;
  // The lock keeps another transaction from changing the key between this read and a repoint or
  // delete in the same tx.
  if (Error err = tx.Query(rows, "select id,s3_key_name from attach_file where id=? for update", {fileId})) return err;
  if (rows.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(rows.front().s3KeyName));
}

// The key goes with the row, so a caller that needs it reads it first.
Error deleteAttachFile(Tx& tx, const std::string& fileId) {
  return changed(tx.Exec("delete from attach_file where id=?", {fileId}));
}

// --- roles ------------------------------------------------------------------------------

Result<std::vector<std::string>> downloadRolesOfRequest(const std::string& requestId) {
  // Roles A and B on the request template and B and C on its task templates give A, B and C, in no
  // set order. An unknown request gives an empty list, not an error. The id is bound once for each
  // half of the union.
  return roleColumn<models::RequestTemplateRoleTable>(
      "select distinct t1.`role` from (select `role` from task_template_role where task_template in (select id "
      "from task_template where request_template in (select request_template from request where id=?)) union "
      "select `role` from request_template_role where request_template in (select request_template from request "
      "where id=?)) t1",
      {requestId, requestId});
}

Result<std::vector<std::string>> downloadRolesOfTask(const std::string& taskId) {
  // Goes from the task to its request and on to that request's template, so roles of sibling task
  // templates count too; rolesOfTaskTemplate stays with the task's own template. A task without
  // request gives no roles.
  return roleColumn<models::RequestTemplateRoleTable>(
      "select distinct t1.`role` from (select `role` from task_template_role where task_template in (select id "
      "from task_template where request_template in (select request_template from request where id in (select "
      "request from task where id=?))) union select `role` from request_template_role where request_template in "
      "(select request_template from request where id in (select request from task where id=?))) t1",
      {taskId, taskId});
}

Result<std::optional<std::string>> attachRequestCreator(const std::string& requestId) {
  auto row = firstRowOf<models::RequestTable>("select id,created_by from request where id=?", {requestId});
  if (!row) return row.error();
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(std::move((*row)->createdBy));
}

Result<std::vector<models::RequestTemplateRoleTable>> templateRolesOfRequest(const std::string& requestId) {
  // Without distinct, a role entered under two role types comes back as two rows.
  return rowsOf<models::RequestTemplateRoleTable>(
      "select `role`,role_type from request_template_role where request_template in (select request_template "
      "from request where id=?)",
      {requestId});
}

Result<std::vector<std::string>> rolesOfTaskTemplate(const std::string& taskId) {
  return roleColumn<models::TaskTemplateRoleTable>(
      "select * from task_template_role where task_template in (select task_template from task where id=?)", {taskId});
}

}  // namespace vetrik::store
