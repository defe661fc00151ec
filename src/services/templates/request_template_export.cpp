#include "services/templates/request_template_export.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "store/list_query.hpp"
#include "services/jobs/expire.hpp"
#include "services/templates/request_template.hpp"
#include "shared/guid/guid.hpp"

namespace vetrik::services {

using namespace store;

using Export = models::RequestTemplateExport;

// --- export ----------------------------------------------------------------------------

Result<Export> RequestTemplateExport(const std::string& requestTemplateId) {
  const std::string& id = requestTemplateId;
  std::vector<models::RequestTemplateTable> templates;
  if (Error err = Query(templates, "select * from request_template where id=?", {id})) return err;
  if (templates.empty()) return Error(strf("Can not find requestTemplate with id:%s ", id));

  Export out;
  out.requestTemplate = templates.front();
  if (Error err =
          Query(out.requestTemplateRole, "select * from request_template_role where request_template=?", {id})) {
    return err;
  }
  if (Error err = Query(out.taskTemplate, "select * from task_template where request_template=?", {id})) return err;
  if (Error err = Query(out.taskTemplateRole,
                        "select * from task_template_role where task_template in (select id from task_template "
                        "where request_template=?)",
                        {id})) {
    return err;
  }
  if (Error err = Query(out.formTemplate,
                        "select * from form_template where id in (select form_template from request_template where "
                        "id=? union select form_template from task_template where request_template=?)",
                        {id, id})) {
    return err;
  }
  if (Error err = Query(out.formItemTemplate,
                        "select * from form_item_template where form_template in (select id from form_template where "
                        "id in (select form_template from request_template where id=? union select form_template "
                        "from task_template where request_template=?))",
                        {id, id})) {
    return err;
  }
  std::vector<models::RequestTemplateGroupTable> groups;
  if (Error err = Query(groups, "select * from request_template_group where id=?", {out.requestTemplate.group})) {
    return err;
  }
  if (!groups.empty()) out.requestTemplateGroup = groups.front();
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
  auto rows = QueryMaps("select id,name,version,status from request_template where id=?", {requestTemplateId});
  if (!rows || rows->empty()) return false;
  const auto& row = rows->front();
  if (row.at("status") == "confirm") {
    return Error(strf("RequestTemplate:%s %s already confirm ", row.at("name"), row.at("version")));
  }
  return true;
}

namespace {

Error outsideFile(const char* kind, const std::string& id, const char* parentKind, const std::string& parentId) {
  return Error(strf("Import %s:%s names %s:%s outside the file ", kind, id, parentKind, parentId));
}

// Whether a form of this id is stored as the form of a template other than
// the imported one, or of that template's task templates.
Result<bool> formOfAnotherTemplate(const std::string& formId, const std::string& templateId) {
  auto rows = QueryMaps(
      "select t.id from form_template f join request_template t on t.form_template=f.id where f.id=? and t.id<>? "
      "union select t.id from form_template f join task_template t on t.form_template=f.id where f.id=? and "
      "(t.request_template is null or t.request_template<>?) limit 1",
      {formId, templateId, formId, templateId});
  if (!rows) return rows.error();
  return !rows->empty();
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
      auto taken = formOfAnotherTemplate(form, templateId);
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
  auto rows = QueryMaps("select id from `role`", {});
  if (rows) {
    for (const auto& row : *rows) roles.insert(row.at("id"));
  }
  return roles;
}

// The statements that write the file's rows, bound to the local platform core
// and role set, after those already in actions.
Error appendImportActions(Export& data, const std::string& userToken, const std::string& operatorName,
                          std::vector<Statement>& actions) {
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
    actions.push_back({"insert into form_template(id,name,description,created_by,created_time,updated_by,"
                       "updated_time) value (?,?,?,?,?,?,?)",
                       {form.id, form.name, form.description, operatorName, now, operatorName, now}});
  }
  for (const auto& item : data.formItemTemplate) {
    actions.push_back(
        {"insert into form_item_template(id,form_template,name,description,item_group,item_group_name,"
         "default_value,sort,package_name,entity,attr_def_id,attr_def_name,attr_def_data_type,element_type,title,"
         "width,ref_package_name,ref_entity,data_options,required,regular,is_edit,is_view,is_output,"
         "in_display_name,is_ref_inside,multiple) value (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
         {item.id, item.formTemplate, item.name, item.description, item.itemGroup, item.itemGroupName,
          item.defaultValue, item.sort, item.packageName, item.entity, item.attrDefId, item.attrDefName,
          item.attrDefDataType, item.elementType, item.title, item.width, item.refPackageName, item.refEntity,
          item.dataOptions, item.required, item.regular, item.isEdit, item.isView, item.isOutput,
          item.inDisplayName, item.isRefInside, item.multiple}});
  }

  const std::set<std::string> roleSet = localRoleSet();
  // The group is looked up and written under the id the template names.
  if (!tpl.group.empty()) {
    auto groups = QueryMaps("select id from request_template_group where id=?", {tpl.group});
    if (!groups || groups->empty()) {
      const auto& group = data.requestTemplateGroup;
      std::string manageRole = roleSet.count(group.manageRole) ? group.manageRole : std::string("SUPER_ADMIN");
      actions.push_back({"insert into request_template_group(id,name,description,manage_role,created_by,"
                         "created_time,updated_by,updated_time) value (?,?,?,?,?,?,?,?)",
                         {tpl.group, group.name, group.description, manageRole, operatorName, now, operatorName,
                          now}});
    }
  }

  actions.push_back({"insert into request_template(id,`group`,name,description,form_template,tags,record_id,"
                     "`version`,confirm_time,status,package_name,entity_name,proc_def_key,proc_def_id,proc_def_name,"
                     "expire_day,created_by,created_time,updated_by,updated_time,entity_attrs,handler) value "
                     "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                     {tpl.id, tpl.group, tpl.name, tpl.description, tpl.formTemplate, tpl.tags, tpl.recordId,
                      tpl.version, "", "created", tpl.packageName, tpl.entityName, tpl.procDefKey, tpl.procDefId,
                      tpl.procDefName, tpl.expireDay, operatorName, now, operatorName, now, tpl.entityAttrs,
                      tpl.handler}});

  for (const auto& task : data.taskTemplate) {
    actions.push_back({"insert into task_template(id,name,description,form_template,request_template,node_id,"
                       "node_def_id,node_name,expire_day,handler,created_by,created_time,updated_by,updated_time) "
                       "value (?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                       {task.id, task.name, task.description, task.formTemplate, task.requestTemplate, task.nodeId,
                        task.nodeDefId, task.nodeName, task.expireDay, task.handler, operatorName, now, operatorName,
                        now}});
  }

  // Role rows outside the local role set are dropped; rows that rebuilt to
  // the same id are written once.
  constexpr const char* kInsertTemplateRole =
      "insert into request_template_role(id,request_template,`role`,role_type) value (?,?,?,?)";
  std::set<std::string> written;
  for (const auto& role : data.requestTemplateRole) {
    if (!roleSet.count(role.role) || !written.insert(role.id).second) continue;
    actions.push_back({kInsertTemplateRole, {role.id, role.requestTemplate, role.role, role.roleType}});
  }
  if (written.empty()) {
    actions.push_back({kInsertTemplateRole, {tpl.id + "__SUPER_ADMIN__MGMT", tpl.id, "SUPER_ADMIN", "MGMT"}});
  }
  std::set<std::string> writtenTaskRoles;
  for (const auto& role : data.taskTemplateRole) {
    if (!roleSet.count(role.role) || !writtenTaskRoles.insert(role.id).second) continue;
    actions.push_back({"insert into task_template_role(id,task_template,`role`,role_type) value (?,?,?,?)",
                       {role.id, role.taskTemplate, role.role, role.roleType}});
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
  std::vector<Statement> actions;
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
  Error err = withTransaction([&](Tx& tx) -> Error {
    if (replace) {
      auto gone = deleteRequestTemplateIn(tx, data.requestTemplate.id);
      if (!gone) return gone.error();
    }
    for (const auto& a : actions) {
      if (auto done = tx.Exec(a.sql, a.params); !done) return done.error();
    }
    return {};
  });
  if (err) return {"", err};
  confirm.committed();
  return {};
}

}  // namespace vetrik::services
