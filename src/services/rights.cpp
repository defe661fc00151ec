/*
 * Decides what a caller may do from two sources: role rows read through the store, and whether the
 * caller created the request concerned. Answers have three outcomes, yes, no and a failed read,
 * and a failed read is passed up as an error and not turned into a no. Some rights fall back on
 * others: the reader of a task is looked for among its workers, then among the readers of its
 * request, and request data is opened to the request's readers, then to the roles of its tasks.
 * Nothing is written here.
 */
#include "services/rights.hpp"

#include "services/requests/attach_file.hpp"
#include "services/tasks/task.hpp"
#include "services/templates/request_template.hpp"
#include "store/requests/attach_rows.hpp"
#include "store/right_rows.hpp"
#include "store/templates/template_group_rows.hpp"
#include "store/templates/template_rows.hpp"

namespace vetrik::services {

// --- requests and templates

static Result<bool> requestAccess(const std::string& requestId, const std::string& user,
                                  const std::vector<std::string>& roles, bool change) {
  auto row = store::requestCreatorAndTemplate(requestId);
  if (!row) return row.error();
  if (!*row) {
    if (change) return Error(strf("Can not find any request with id:%s ", requestId));
    return true;
  }
  // An empty user never counts as the creator, so a row with an empty createdBy is not opened to a
  // caller without a name.
  if (!user.empty() && (*row)->createdBy == user) return true;
  // change picks the roles that count: true asks for manage roles, false takes any role of the
  // template.
  return store::holdsTemplateRole((*row)->requestTemplate, roles, change);
}

Result<bool> CanReadRequest(const std::string& requestId, const std::string& user,
                            const std::vector<std::string>& roles) {
  return requestAccess(requestId, user, roles, false);
}

Result<bool> CanChangeRequest(const std::string& requestId, const std::string& user,
                              const std::vector<std::string>& roles) {
  return requestAccess(requestId, user, roles, true);
}

// A refusal, or the error of a template that does not exist, which is
// answered as such and not as a refusal.
static Result<bool> refuseStoredTemplate(const std::string& templateId) {
  auto tpl = getSimpleRequestTemplate(templateId);
  if (!tpl) return tpl.error();
  return false;
}

Result<bool> CanUseRequestTemplate(const std::string& templateId, const std::vector<std::string>& roles) {
  auto held = store::holdsTemplateRole(templateId, roles, false);
  // An error and a yes both end here; a plain no goes on, to tell a refusal from a template that
  // does not exist.
  if (!held || *held) return held;
  return refuseStoredTemplate(templateId);
}

Result<bool> CanReadRequestTemplate(const std::string& templateId, const std::string& user,
                                    const std::vector<std::string>& roles) {
  auto held = store::holdsTemplateRole(templateId, roles, false);
  if (!held || *held) return held;
  // The creator lookup is a second query, made when the roles did not settle the matter and the
  // user is known.
  if (!user.empty()) {
    auto created = store::createdRequestOfTemplate(templateId, user);
    if (!created) return created.error();
    if (*created) return true;
  }
  return refuseStoredTemplate(templateId);
}

// --- managing templates and groups

Result<bool> isRequestTemplateManager(const std::string& requestTemplateId, const std::vector<std::string>& roles) {
  // Without roles nobody manages anything; "in ()" would not even parse.
  if (roles.empty()) return false;
  auto managed = store::requestTemplateManagedBy(requestTemplateId, roles);
  if (!managed) return Error(strf("Try to query database data fail:%s ", managed.error()));
  return *managed;
}

Error CheckRequestTemplateRoles(const std::string& requestTemplateId, const std::vector<std::string>& roles) {
  // The empty-roles case needs no test of its own here: it comes back as false and ends in the
  // refusal below.
  auto managed = isRequestTemplateManager(requestTemplateId, roles);
  if (!managed) return managed.error();
  if (!*managed) return Error("Row data permission deny ");
  return {};
}

Result<bool> isRequestTemplateGroupManager(const std::string& id, const std::vector<std::string>& roles) {
  if (roles.empty()) return false;
  auto managed = store::templateGroupManagedBy(id, roles);
  if (!managed) return Error(strf("Try to query database data fail,%s ", managed.error()));
  return *managed;
}

// --- tasks

Result<bool> CanWorkOnTask(const std::string& taskId, const std::vector<std::string>& roles) {
  auto exists = store::taskExists(taskId);
  if (!exists) return exists.error();
  // Tested before the empty roles, so a missing task gets the same answer whether or not the
  // caller has roles.
  if (!*exists) return true;
  if (roles.empty()) return false;
  return store::taskShownToRoles(taskId, roles);
}

Result<bool> CanReadTask(const std::string& taskId, const std::string& user, const std::vector<std::string>& roles) {
  auto work = CanWorkOnTask(taskId, roles);
  // A missing task already counts as workable and returns here, so the read below concerns a row
  // that existed a moment ago.
  if (!work || *work) return work;
  auto task = getSimpleTask(taskId);
  if (!task) return task.error();
  if (task->request.empty()) return false;
  return CanReadRequest(task->request, user, roles);
}

Result<bool> CanUseRequestData(const std::string& requestId, const std::string& user,
                               const std::vector<std::string>& roles) {
  auto read = CanReadRequest(requestId, user, roles);
  // With empty roles this returns the no already held in read, without asking the store for the
  // roles of the tasks.
  if (!read || *read || roles.empty()) return read;
  return store::requestTaskShownToRoles(requestId, roles);
}

// --- attachments

Result<bool> CheckAttachFilePermission(const std::string& fileId, const std::string& user,
                                       const std::string& operation, const std::vector<std::string>& roles) {
  auto found = store::attachFileById(fileId);
  if (!found) return found.error();
  if (!*found) return false;
  const models::AttachFileTable& file = **found;
  // Starts empty, so a file tied to neither a request nor a task matches no role and is refused.
  Result<std::vector<std::string>> allowed = std::vector<std::string>{};
  // Any operation text other than the download one takes the delete rules below.
  const bool download = operation == kAttachOperationDownload;
  // A file with both a request and a task is judged by its request alone.
  if (!file.request.empty()) {
    if (download) {
      allowed = store::downloadRolesOfRequest(file.request);
    } else {
      auto creator = store::attachRequestCreator(file.request);
      if (!creator) return creator.error();
      // Being the creator opens deletion without any role; a download is judged by roles, even for
      // the creator.
      if (*creator && **creator == user) return true;
      // The type is compared here byte for byte: the column's collation
      // takes "use" and "USE " for "USE".
      auto rows = store::templateRolesOfRequest(file.request);
      if (!rows) return rows.error();
      allowed->clear();
      for (auto& row : *rows) {
        if (row.roleType == "USE") allowed->push_back(row.role);
      }
    }
  } else if (!file.task.empty()) {
    if (download) {
      allowed = store::downloadRolesOfTask(file.task);
    } else {
      allowed = store::rolesOfTaskTemplate(file.task);
    }
  }
  // Catches the errors of the reads stored into allowed without a test of their own; it must stay
  // before the loop dereferences allowed.
  if (!allowed) return allowed.error();
  for (const auto& role : *allowed) {
    for (const auto& mine : roles) {
      if (role == mine) return true;
    }
  }
  return false;
}

}  // namespace vetrik::services
