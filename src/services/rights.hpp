// services/rights: the one file of the rights; the handlers check a caller
// here before they call any other service.
//
// The rights of the callers: every check of who may read or change a request,
// use, read or manage a template, manage a template group, work on or read a
// task, use a request's data, and download or delete an attachment.
#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"

namespace vetrik::services {

// --- requests and templates

// Reading a request is open to its creator and to holders of any role of its
// template. A request id without row is allowed here, so that the reading
// function answers its own "not found".
Result<bool> CanReadRequest(const std::string& requestId, const std::string& user,
                            const std::vector<std::string>& roles);
// Changing a request is open to its creator and to holders of a manage role
// of its template. A request id without row fails with
// "Can not find any request with id:%s ".
Result<bool> CanChangeRequest(const std::string& requestId, const std::string& user,
                              const std::vector<std::string>& roles);
// A request may be made from a template that one of the caller's roles uses
// or manages; a template id without row fails as getSimpleRequestTemplate does.
Result<bool> CanUseRequestTemplate(const std::string& templateId, const std::vector<std::string>& roles);
// A template's process preview is open to holders of any role of the template
// and to the creators of its requests.
Result<bool> CanReadRequestTemplate(const std::string& templateId, const std::string& user,
                                    const std::vector<std::string>& roles);

// --- managing templates and groups

// Whether one of the roles manages the template (role type MGMT); an error
// when the role rows cannot be read. Callers answer that error as the server
// error it is, not as a refusal.
Result<bool> isRequestTemplateManager(const std::string& requestTemplateId, const std::vector<std::string>& roles);

// Allows the call when one of the roles manages the template; the error of a
// failed read, or "Row data permission deny ".
Error CheckRequestTemplateRoles(const std::string& requestTemplateId, const std::vector<std::string>& roles);

// The manage-role check of a group: whether one of the roles is the group's
// manage role, deleted or not (no role at all is not); an error when the
// group cannot be read, which callers answer as a server error.
Result<bool> isRequestTemplateGroupManager(const std::string& id, const std::vector<std::string>& roles);

// --- tasks

// Working on a task (status changes, save, approval, upload) is open to the
// roles that the task list shows it to: the "USE" roles of its task template,
// or for a task without task template its report roles. A task id without row
// is allowed here, so that the service answers its own "not found".
Result<bool> CanWorkOnTask(const std::string& taskId, const std::vector<std::string>& roles);
// Reading a task's detail is open to those roles and to the readers of its request.
Result<bool> CanReadTask(const std::string& taskId, const std::string& user, const std::vector<std::string>& roles);

// The reference data of a request's forms: open to the readers of the request
// and to the roles of its tasks, who fill in task forms of the same request.
Result<bool> CanUseRequestData(const std::string& requestId, const std::string& user,
                               const std::vector<std::string>& roles);

// --- attachments

// Whether a caller with these roles may do the operation ("download" or
// "delete") on the file (a file without row may not be touched), or the
// error of a read that failed: a failed read is never taken for a refusal.
Result<bool> CheckAttachFilePermission(const std::string& fileId, const std::string& user,
                                       const std::string& operation, const std::vector<std::string>& roles);

}  // namespace vetrik::services
