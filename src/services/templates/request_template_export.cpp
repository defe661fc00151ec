#include "services/rights.hpp"
#include "services/templates/request_template_export.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "common/time_stamp.hpp"
#include "services/templates/request_template.hpp"
#include "services/templates/request_template_edit.hpp"
#include "services/templates/request_template_process.hpp"
#include "shared/guid/guid.hpp"
#include "store/reads.hpp"
#include "store/templates/form_template_rows.hpp"
#include "store/templates/role_rows.hpp"
#include "store/templates/task_template_rows.hpp"
#include "store/templates/template_group_rows.hpp"
#include "store/templates/template_rows.hpp"

namespace vetrik::services {

using store::execAction;

using Export = models::RequestTemplateExport;

// --- export ----------------------------------------------------------------------------

namespace {

// The rows of one read of the export into out; the read's error otherwise.
template <class T>
Error take(Result<std::vector<T>> rows, std::vector<T>& out) {
  if (!rows) return rows.error();
  out = std::move(*rows);
  return {};
}

}  // namespace

Result<Export> RequestTemplateExport(const std::string& requestTemplateId) {
  const std::string& id = requestTemplateId;
  auto tpl = store::requestTemplateById(id);
  if (!tpl) return tpl.error();
  if (!*tpl) return Error(strf("Can not find requestTemplate with id:%s ", id));

  Export out;
  out.requestTemplate = std::move(**tpl);
  if (Error err = take(store::requestTemplateRoles(id), out.requestTemplateRole)) return err;
  if (Error err = take(store::taskTemplatesOf(id), out.taskTemplate)) return err;
  if (Error err = take(store::taskTemplateRolesOf(id), out.taskTemplateRole)) return err;
  if (Error err = take(store::formTemplatesOf(id), out.formTemplate)) return err;
  if (Error err = take(store::formItemTemplatesOfRequestTemplate(id), out.formItemTemplate)) return err;
  auto group = store::templateGroupById(out.requestTemplate.group);
  if (!group) return group.error();
  if (*group) out.requestTemplateGroup = std::move(**group);
  return out;
}

// --- the cache of imports waiting for their confirmation ------------------------------------

namespace {

struct PendingImport {
  Export record;
  std::string user;  // the uploader; only they can confirm
  std::chrono::steady_clock::time_point expires;
  bool taken = false;  // a confirmation is running with it
};

std::mutex importCacheMutex;
std::map<std::string, PendingImport> importRequestTemplateCache;  // by confirm token
ImportClock importClock;

std::chrono::steady_clock::time_point importNow() {
  return importClock ? importClock() : std::chrono::steady_clock::now();
}

// Parks a record under a new token; an earlier pending import of the same
// template and every expired entry are dropped.
std::string putImportCache(const Export& record, const std::string& user) {
  std::lock_guard<std::mutex> lock(importCacheMutex);
  auto now = importNow();
  for (auto it = importRequestTemplateCache.begin(); it != importRequestTemplateCache.end();) {
    if (it->second.expires <= now || it->second.record.requestTemplate.id == record.requestTemplate.id) {
      it = importRequestTemplateCache.erase(it);
    } else {
      ++it;
    }
  }
  std::string token;
  do token = guid::CreateGuid();
  while (importRequestTemplateCache.count(token));
  importRequestTemplateCache[token] = PendingImport{record, user, now + kImportConfirmLifetime};
  return token;
}

// Takes the record of a token for one confirmation, in one step: until that
// confirmation ends (endImportConfirm) no other one gets it. A token given to
// another user is neither answered nor taken; an expired one is dropped.
std::optional<Export> takeImportCache(const std::string& token, const std::string& user) {
  std::lock_guard<std::mutex> lock(importCacheMutex);
  auto it = importRequestTemplateCache.find(token);
  if (it == importRequestTemplateCache.end() || it->second.taken) return std::nullopt;
  if (it->second.expires <= importNow()) {
    importRequestTemplateCache.erase(it);
    return std::nullopt;
  }
  if (it->second.user != user) return std::nullopt;
  it->second.taken = true;
  return it->second.record;
}

// Ends the confirmation that took the token: the token is spent once the
// import has committed, and given back for another try when it has not.
void endImportConfirm(const std::string& token, bool committed) {
  std::lock_guard<std::mutex> lock(importCacheMutex);
  auto it = importRequestTemplateCache.find(token);
  if (it == importRequestTemplateCache.end()) return;
  if (committed) importRequestTemplateCache.erase(it);
  else it->second.taken = false;
}

// Ends the confirmation that took a token, whatever the way out of the import.
class ImportConfirm {
 public:
  ImportConfirm() = default;
  ~ImportConfirm() {
    if (!token_.empty()) endImportConfirm(token_, committed_);
  }
  ImportConfirm(const ImportConfirm&) = delete;
  ImportConfirm& operator=(const ImportConfirm&) = delete;
  void took(std::string token) { token_ = std::move(token); }
  void committed() { committed_ = true; }

 private:
  std::string token_;
  bool committed_ = false;
};

}  // namespace

void setImportClock(ImportClock clock) {
  std::lock_guard<std::mutex> lock(importCacheMutex);
  importClock = std::move(clock);
}

// --- import ------------------------------------------------------------------------------

Result<bool> checkImportExist(const std::string& requestTemplateId) {
  auto row = store::requestTemplateStatusById(requestTemplateId);
  if (!row || !*row) return false;
  if ((*row)->status == "confirm") {
    return Error(strf("RequestTemplate:%s %s already confirm ", (*row)->name, (*row)->version));
  }
  return true;
}

namespace {

Error outsideFile(const char* kind, const std::string& id, const char* parentKind, const std::string& parentId) {
  return Error(strf("Import %s:%s names %s:%s outside the file ", kind, id, parentKind, parentId));
}

// Ties every row of the file to the imported template: task templates and
// template roles take its id, task template roles must belong to its task
// templates, forms must be used by it or its task templates and items must
// belong to those forms. Role row ids are rebuilt from their parent. A form
// id that the file does not hold is kept as it is (forks and earlier exports
// leave such ids), unless it names another template's stored form.
Error tieImportRows(Export& data) {
  const std::string& templateId = data.requestTemplate.id;
  std::set<std::string> formIds;
  for (const auto& form : data.formTemplate) formIds.insert(form.id);
  std::set<std::string> usedForms;
  auto useForm = [&](const char* kind, const std::string& id, const std::string& form) -> Error {
    if (form.empty()) return {};
    if (!formIds.count(form)) {
      // Taken when it is stored as the form of another template or of its task templates.
      auto taken = store::formTemplateOfAnotherTemplate(form, templateId);
      if (!taken) return Error(strf("Try to query database fail,%s ", taken.error()));
      return *taken ? outsideFile(kind, id, "formTemplate", form) : Error();
    }
    usedForms.insert(form);
    return {};
  };
  if (Error err = useForm("requestTemplate", templateId, data.requestTemplate.formTemplate)) return err;
  std::set<std::string> taskTemplateIds;
  for (auto& task : data.taskTemplate) {
    task.requestTemplate = templateId;
    if (Error err = useForm("taskTemplate", task.id, task.formTemplate)) return err;
    taskTemplateIds.insert(task.id);
  }
  for (const auto& form : data.formTemplate) {
    if (!usedForms.count(form.id)) return outsideFile("formTemplate", form.id, "requestTemplate", templateId);
  }
  for (const auto& item : data.formItemTemplate) {
    if (!formIds.count(item.formTemplate)) {
      return outsideFile("formItemTemplate", item.id, "formTemplate", item.formTemplate);
    }
  }
  for (auto& role : data.requestTemplateRole) {
    role.requestTemplate = templateId;
    role.id = templateId + "__" + role.role + "__" + role.roleType;
  }
  for (auto& role : data.taskTemplateRole) {
    if (!taskTemplateIds.count(role.taskTemplate)) {
      return outsideFile("taskTemplateRole", role.id, "taskTemplate", role.taskTemplate);
    }
    role.id = role.taskTemplate + "__" + role.role + "__" + role.roleType;
  }
  return {};
}

std::set<std::string> localRoleSet() {
  std::set<std::string> roles;
  if (auto ids = store::roleIds()) roles.insert(ids->begin(), ids->end());
  return roles;
}

// The statements that write the file's rows, bound to the local platform core
// and role set, after those already in actions.
Error appendImportActions(Export& data, const std::string& userToken, const std::string& operatorName,
                          std::vector<execAction>& actions) {
  auto& tpl = data.requestTemplate;
  auto defs = GetCoreProcessListAll(userToken);
  if (!defs) return Error(strf("Get core process list fail,%s ", defs.error()));
  bool found = false;
  if (*defs) {
    for (const auto& def : **defs) {
      if (def.procDefName != tpl.procDefName) continue;
      tpl.procDefId = def.procDefId;
      tpl.procDefKey = def.procDefKey;
      found = true;
    }
  }
  if (!found) return Error(strf("Reqeust process:%s can not find! ", tpl.procDefName));

  auto nodes = GetProcessNodesByProc(tpl, userToken, "template");
  for (auto& task : data.taskTemplate) {
    const models::ProcNodeObj* match = nullptr;
    if (nodes) {
      for (const auto& node : *nodes) {
        if (node.nodeId == task.nodeId) {
          match = &node;
          break;
        }
      }
    }
    if (!match) {
      return Error(strf("Node:%s can not find in exist process:%s ", task.nodeName, tpl.procDefName));
    }
    task.nodeDefId = match->nodeDefId;
  }

  const std::string now = nowTimeStamp();
  for (const auto& form : data.formTemplate) {
    actions.push_back(store::insertFormTemplate(form.id, form.name, form.description, operatorName, now));
  }
  for (const auto& item : data.formItemTemplate) {
    actions.push_back(store::insertFormItemTemplate(item, item.id, item.formTemplate));
  }

  const std::set<std::string> roleSet = localRoleSet();
  // The group is looked up and written under the id the template names.
  if (!tpl.group.empty()) {
    auto stored = store::templateGroupExists(tpl.group);
    if (!stored || !*stored) {
      models::RequestTemplateGroupTable group;
      group.id = tpl.group;
      group.name = data.requestTemplateGroup.name;
      group.description = data.requestTemplateGroup.description;
      const std::string& manageRole = data.requestTemplateGroup.manageRole;
      group.manageRole = roleSet.count(manageRole) ? manageRole : std::string("SUPER_ADMIN");
      group.createdBy = operatorName;
      actions.push_back(store::insertTemplateGroup(group, now));
    }
  }

  actions.push_back(store::insertImportedRequestTemplate(tpl, operatorName, now));
  for (const auto& task : data.taskTemplate) {
    actions.push_back(store::insertImportedTaskTemplate(task, operatorName, now));
  }

  // Role rows outside the local role set are dropped; rows that rebuilt to
  // the same id are written once. The ids were rebuilt from the parent,
  // role and role type, as the inserts build them.
  std::set<std::string> written;
  for (const auto& role : data.requestTemplateRole) {
    if (!roleSet.count(role.role) || !written.insert(role.id).second) continue;
    actions.push_back(store::insertRequestTemplateRole(role.requestTemplate, role.role, role.roleType));
  }
  if (written.empty()) actions.push_back(store::insertRequestTemplateRole(tpl.id, "SUPER_ADMIN", "MGMT"));
  std::set<std::string> writtenTaskRoles;
  for (const auto& role : data.taskTemplateRole) {
    if (!roleSet.count(role.role) || !writtenTaskRoles.insert(role.id).second) continue;
    actions.push_back(store::insertTaskTemplateRole(role.taskTemplate, role.role, role.roleType));
  }
  return {};
}

}  // namespace

namespace {

// The manage-role check of a replaced template: a refusal, or the failed read
// of the roles as the server error it is.
std::optional<ImportResult> importRefusal(const std::string& requestTemplateId, const std::vector<std::string>& roles) {
  auto managed = isRequestTemplateManager(requestTemplateId, roles);
  if (!managed) return ImportResult{"", managed.error()};
  if (!*managed) return ImportResult{"", Error("Row data permission deny "), true};
  return std::nullopt;
}

}  // namespace

ImportResult RequestTemplateImport(const Export& record, const std::string& userToken, const std::string& confirmToken,
                                   const std::string& operatorName, const std::vector<std::string>& roles) {
  Export data;
  std::vector<execAction> actions;
  ImportConfirm confirm;
  if (confirmToken.empty()) {
    auto stored = checkImportExist(record.requestTemplate.id);
    if (!stored) return {"", stored.error()};
    if (*stored) {
      if (auto refused = importRefusal(record.requestTemplate.id, roles)) return *refused;
      return {putImportCache(record, operatorName), {}};
    }
    data = record;
  } else {
    auto parked = takeImportCache(confirmToken, operatorName);
    if (!parked) return {"", Error("Fetch input cache fail,please refersh and try again ")};
    confirm.took(confirmToken);
    data = std::move(*parked);
    // A first look, so that a template that cannot be replaced is refused
    // before the platform core is asked; the delete itself is read again,
    // with its rows locked, in the import's transaction.
    auto deletion = DeleteRequestTemplate(data.requestTemplate.id, true);
    if (!deletion) return {"", deletion.error()};
    if (auto refused = importRefusal(data.requestTemplate.id, roles)) return *refused;
  }

  if (data.requestTemplate.id.empty()) return {"", Error("RequestTemplate id illegal ")};
  if (Error err = tieImportRows(data)) return {"", err};
  if (Error err = appendImportActions(data, userToken, operatorName, actions)) return {"", err};
  // A template confirmed or changed since the first look is seen here: its
  // row is locked before anything of it is deleted.
  const bool replace = !confirmToken.empty();
  Error err = store::withTransaction([&](store::Tx& tx) -> Error {
    if (replace) {
      auto gone = deleteRequestTemplateIn(tx, data.requestTemplate.id);
      if (!gone) return gone.error();
    }
    return store::execAll(tx, actions);
  });
  if (err) return {"", err};
  confirm.committed();
  return {};
}

}  // namespace vetrik::services
