// The statements of attach_file rows: the files of a request or a task, the
// owners they are written under, and the roles that may download or remove
// them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "models/tables.hpp"
#include "store/engine.hpp"

namespace vetrik::store {

// --- owners -----------------------------------------------------------------------------

// The template id of the request; nothing without row.
Result<std::optional<std::string>> attachRequestTemplate(const std::string& requestId);
// The template id of the task's request ("" for a task without request); nothing without task row.
Result<std::optional<std::string>> attachTaskTemplate(const std::string& taskId);
// Locks the request's row for the rest of the transaction.
Error lockAttachRequest(Tx& tx, const std::string& requestId);
// Locks the task's row for the rest of the transaction.
Error lockAttachTask(Tx& tx, const std::string& taskId);

// --- files ------------------------------------------------------------------------------

// Every column of the file's row; nothing without row.
Result<std::optional<models::AttachFileTable>> attachFileById(const std::string& fileId);
// The id, name and object key of the request's files, by id.
Result<std::vector<models::AttachFileTable>> attachFileKeysOfRequest(Tx& tx, const std::string& requestId);
// The id, name and object key of the task's files, by id.
Result<std::vector<models::AttachFileTable>> attachFileKeysOfTask(Tx& tx, const std::string& taskId);
// The id and name of the request's files.
Result<std::vector<models::AttachFileTable>> attachFilesOfRequest(const std::string& requestId);
// The id and name of the task's files.
Result<std::vector<models::AttachFileTable>> attachFilesOfTask(const std::string& taskId);
// Whether a row names the object key.
Result<bool> attachKeyInUse(const std::string& key);

// Inserts a file row of file.request, or of file.task when it has no request:
// id, name, bucket, object key, owner, creation and update by user at now.
Error insertAttachFile(Tx& tx, const models::AttachFileTable& file, const std::string& user, const std::string& now);
// Points the file's row to another object.
Error pointAttachFile(Tx& tx, const std::string& fileId, const std::string& bucket, const std::string& key,
                      const std::string& user, const std::string& now);
// The object key of the file's row, locked for the rest of the transaction; nothing without row.
Result<std::optional<std::string>> lockedAttachFileKey(Tx& tx, const std::string& fileId);
// Deletes the file's row.
Error deleteAttachFile(Tx& tx, const std::string& fileId);

// --- roles ------------------------------------------------------------------------------

// The roles of the request's template and of its task templates, each once.
Result<std::vector<std::string>> downloadRolesOfRequest(const std::string& requestId);
// The roles of the template of the task's request and of its task templates, each once.
Result<std::vector<std::string>> downloadRolesOfTask(const std::string& taskId);
// The creator of the request ("" for none); nothing without row.
Result<std::optional<std::string>> attachRequestCreator(const std::string& requestId);
// The role and role type of each role row of the request's template.
Result<std::vector<models::RequestTemplateRoleTable>> templateRolesOfRequest(const std::string& requestId);
// The roles of the task's task template.
Result<std::vector<std::string>> rolesOfTaskTemplate(const std::string& taskId);

}  // namespace vetrik::store
