#include "services/templates/request_template.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ctime>
#include <limits>
#include <map>
#include <utility>

#include "common/log/log.hpp"
#include "clients/halvic.hpp"
#include "clients/platform_core.hpp"
#include "services/templates/task_template.hpp"
#include "shared/guid/guid.hpp"
#include "store/template_list.hpp"

namespace vetrik::services {

using namespace store;

using models::RequestTemplateQueryObj;
using models::RequestTemplateTable;
using models::RequestTemplateUpdateParam;

namespace {

constexpr const char* kInsertTemplateRole =
    "insert into request_template_role(id,request_template,`role`,role_type) value (?,?,?,?)";

// One role row per role: MGMT roles first, then USE roles.
void appendTemplateRoleActions(std::vector<Statement>& actions, const std::string& templateId,
                               const std::vector<std::string>& mgmtRoles, const std::vector<std::string>& useRoles) {
  for (const auto& role : mgmtRoles) {
    actions.push_back({kInsertTemplateRole, {templateId + "__" + role + "__MGMT", templateId, role, "MGMT"}});
  }
  for (const auto& role : useRoles) {
    actions.push_back({kInsertTemplateRole, {templateId + "__" + role + "__USE", templateId, role, "USE"}});
  }
}

// The answer of create and update: the body's columns with the id, and one
// role record (id only) per role of the body.
RequestTemplateQueryObj answerFromBody(const RequestTemplateUpdateParam& param, const std::string& id) {
  RequestTemplateQueryObj out;
  static_cast<RequestTemplateTable&>(out) = param;
  out.id = id;
  for (const auto& role : param.mgmtRoles) out.mgmtRoles.push_back(models::RoleTable{.id = role});
  for (const auto& role : param.useRoles) out.useRoles.push_back(models::RoleTable{.id = role});
  return out;
}

void append(std::vector<Value>& params, const std::vector<Value>& more) {
  params.insert(params.end(), more.begin(), more.end());
}

// A decimal whole number with an optional sign, nothing else around it.
enum class NumberRead { Ok, Syntax, Range };
NumberRead readWholeNumber(const std::string& text, int64_t& out) {
  out = 0;
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return NumberRead::Syntax;
  uint64_t magnitude = 0;
  const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                  : uint64_t(std::numeric_limits<int64_t>::max());
  bool overflow = false;
  for (; i < text.size(); ++i) {
    unsigned char ch = static_cast<unsigned char>(text[i]);
    if (!std::isdigit(ch)) return NumberRead::Syntax;
    if (!overflow) {
      uint64_t digit = ch - '0';
      if (magnitude > (limit - digit) / 10) overflow = true;
      else magnitude = magnitude * 10 + digit;
    }
  }
  if (overflow) {
    out = negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return NumberRead::Range;
  }
  out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return NumberRead::Ok;
}

struct IdRow {
  std::string id;
  std::string name;
  std::string version;
};
BOOST_DESCRIBE_STRUCT(IdRow, (), (id, name, version))

std::optional<std::vector<std::string>> operateOptionsOf(const std::string& status) {
  if (status == "confirm") return std::vector<std::string>{"query", "fork", "export"};
  if (status == "created") return std::vector<std::string>{"edit", "delete"};
  return std::nullopt;
}

// The role ids of a "mgmtRoles" or "useRoles" filter; null entries are empty ids.
Result<std::vector<std::string>> filterRoleIds(const models::QueryRequestFilterObj& filter) {
  std::vector<std::string> out;
  if (filter.value.is_null()) return out;
  if (!filter.value.is_array()) return Error(strf("Param %s must be a list of role ids ", filter.name));
  for (const auto& entry : filter.value.get_array()) {
    if (entry.is_null()) out.emplace_back();
    else if (entry.is_string()) out.emplace_back(entry.get_string().c_str(), entry.get_string().size());
    else return Error(strf("Param %s must be a list of role ids ", filter.name));
  }
  return out;
}

template <class Def>
Result<ProcDefIdCheck> matchProcDef(const std::vector<Def>& defs, const std::string& procDefId,
                                    const std::string& procDefName, const std::string& procDefKey) {
  ProcDefIdCheck out;
  for (const auto& d : defs) {
    if (d.procDefId == procDefId) {
      out.listed = true;
      return out;
    }
  }
  int64_t count = 0;
  for (const auto& d : defs) {
    bool match = procDefKey.empty() ? d.procDefName == procDefName : d.procDefKey == procDefKey;
    if (match) {
      ++count;
      out.newId = d.procDefId;
    }
  }
  if (count == 1) return out;
  if (!procDefKey.empty()) {
    return Error(strf("Find %lld record from process list by query proDefKey:%s ", static_cast<long long>(count),
                      procDefKey));
  }
  return Error(strf("Find %lld record from process list by query proDefName:%s ", static_cast<long long>(count),
                    procDefName));
}

}  // namespace

// --- one template, its roles -------------------------------------------------------

namespace {

// The reads of a service function on the engine, without locks.
struct EngineReads {
  template <class T>
  Error Query(std::vector<T>& out, const std::string& sql, const std::vector<Value>& params) {
    return store::Query(out, sql, params);
  }
};

// The clause that makes a read inside a transaction lock what it reads.
std::string lockClause(std::optional<RowLock> lock) {
  if (!lock) return "";
  return *lock == RowLock::Exclusive ? " for update" : " lock in share mode";
}

template <class Reads>
Result<RequestTemplateTable> readRequestTemplate(Reads& reads, const std::string& id, std::optional<RowLock> lock) {
  std::vector<RequestTemplateTable> rows;
  if (Error err = reads.Query(rows, "select * from request_template where id=?" + lockClause(lock), {id})) {
    return Error(strf("Try to query database fail,%s ", err));
  }
  if (rows.empty()) return Error(strf("Can not find request template with id:%s ", id));
  return rows.front();
}

}  // namespace

Result<RequestTemplateTable> getSimpleRequestTemplate(const std::string& id) {
  EngineReads reads;
  return readRequestTemplate(reads, id, std::nullopt);
}

Result<RequestTemplateTable> getSimpleRequestTemplate(Tx& tx, const std::string& id, RowLock lock) {
  return readRequestTemplate(tx, id, lock);
}

Result<bool> isRequestTemplateManager(const std::string& requestTemplateId, const std::vector<std::string>& roles) {
  // Without roles nobody manages anything; "in ()" would not even parse.
  if (roles.empty()) return false;
  auto roleList = createListParams(roles, "");
  std::vector<Value> params{requestTemplateId};
  append(params, roleList.params);
  auto rows = QueryMaps("select request_template from request_template_role where request_template=? and "
                        "role_type='MGMT' and `role` in (" + roleList.placeholders + ")",
                        params);
  if (!rows) return Error(strf("Try to query database data fail:%s ", rows.error()));
  return !rows->empty();
}

Error CheckRequestTemplateRoles(const std::string& requestTemplateId, const std::vector<std::string>& roles) {
  auto managed = isRequestTemplateManager(requestTemplateId, roles);
  if (!managed) return managed.error();
  if (!*managed) return Error("Row data permission deny ");
  return {};
}

// --- list ----------------------------------------------------------------------------

Error validateRequestTemplateQuery(const models::QueryRequestParam& param) {
  for (const auto& filter : param.filters) {
    if (filter.name != "mgmtRoles" && filter.name != "useRoles") continue;
    if (auto ids = filterRoleIds(filter); !ids) return ids.error();
  }
  return {};
}

Result<RequestTemplatePage> QueryRequestTemplate(const models::QueryRequestParam& param, const std::string& userToken,
                                                 const std::vector<std::string>& roles) {
  // The role filters are answered here: each limits the list to the
  // templates that have one of its roles with its role type.
  bool renew = false;
  models::QueryRequestParam rest = param;
  rest.filters.clear();
  std::vector<std::vector<std::string>> idSets;
  for (const auto& filter : param.filters) {
    if (filter.name == "mgmtRoles" || filter.name == "useRoles") {
      auto ids = filterRoleIds(filter);
      if (!ids) return ids.error();
      if (ids->empty()) continue;
      auto found = store::templateIdsWithRoles(filter.name == "mgmtRoles", *ids);
      if (!found) return Error(strf("Try to query filter role id fail,%s ", found.error()));
      idSets.push_back(std::move(*found));
      continue;
    }
    if (filter.name == "id") renew = true;
    rest.filters.push_back(filter);
  }

  // A caller without roles manages no template.
  store::ListStatements statements;
  if (!roles.empty()) statements = store::templateListStatements(rest, roles, idSets);
  auto list = store::runPagedListOf<RequestTemplateTable>(statements, param);
  if (!list) return list.error();
  RequestTemplatePage page;
  page.pageInfo = list->pageInfo;
  const std::vector<RequestTemplateTable>& rows = list->rows;
  if (rows.empty()) return page;

  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  auto roleRows = store::templateRoleRows(ids);
  if (!roleRows) return roleRows.error();

  if (renew) {
    for (const auto& r : rows) {
      if (Error err = SyncProcDefId(r.id, r.procDefId, r.procDefName, r.procDefKey, userToken)) {
        return Error(strf("Try to sync proDefId fail,%s ", err));
      }
    }
  }

  page.contents.reserve(rows.size());
  for (const auto& r : rows) {
    RequestTemplateQueryObj obj;
    static_cast<RequestTemplateTable&>(obj) = r;
    for (const auto& rr : *roleRows) {
      if (rr.requestTemplate != r.id) continue;
      models::RoleTable role{.id = rr.role, .displayName = rr.displayName};
      std::string type = json::lowerAscii(rr.roleType);
      if (type == "mgmt") obj.mgmtRoles.push_back(role);
      else if (type == "use") obj.useRoles.push_back(role);
    }
    obj.operateOptions = operateOptionsOf(r.status);
    page.contents.push_back(std::move(obj));
  }
  return page;
}

// --- create, update, delete ---------------------------------------------------------

Error validateRequestTemplateParam(const RequestTemplateUpdateParam& param) {
  if (param.name.empty()) return Error("Param name can not empty ");
  if (param.group.empty()) return Error("Param group can not empty ");
  if (param.procDefKey.empty() || param.procDefId.empty() || param.procDefName.empty()) {
    return Error("Param procDef can not empty ");
  }
  if (param.mgmtRoles.empty()) return Error("Param mgmt can not empty ");
  return {};
}

Result<RequestTemplateQueryObj> CreateRequestTemplate(const RequestTemplateUpdateParam& param) {
  std::string id = guid::CreateGuid();
  std::string now = nowTimeStamp();
  std::vector<Statement> actions;
  actions.push_back({"insert into request_template(id,`group`,name,description,tags,package_name,entity_name,"
                     "proc_def_key,proc_def_id,proc_def_name,expire_day,handler,created_by,created_time,updated_by,"
                     "updated_time) value (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                     {id, param.group, param.name, param.description, param.tags, param.packageName,
                      param.entityName, param.procDefKey, param.procDefId, param.procDefName, param.expireDay,
                      param.handler, param.createdBy, now, param.createdBy, now}});
  appendTemplateRoleActions(actions, id, param.mgmtRoles, param.useRoles);
  if (Error err = transaction(actions)) return err;
  return answerFromBody(param, id);
}

Result<RequestTemplateQueryObj> UpdateRequestTemplate(const RequestTemplateUpdateParam& param) {
  std::string now = nowTimeStamp();
  std::vector<Statement> actions;
  actions.push_back({"update request_template set status='created',`group`=?,name=?,description=?,tags=?,"
                     "package_name=?,entity_name=?,proc_def_key=?,proc_def_id=?,proc_def_name=?,expire_day=?,"
                     "handler=?,updated_by=?,updated_time=? where id=?",
                     {param.group, param.name, param.description, param.tags, param.packageName, param.entityName,
                      param.procDefKey, param.procDefId, param.procDefName, param.expireDay, param.handler,
                      param.updatedBy, now, param.id}});
  actions.push_back({"delete from request_template_role where request_template=?", {param.id}});
  appendTemplateRoleActions(actions, param.id, param.mgmtRoles, param.useRoles);
  if (Error err = transaction(actions)) return err;
  return answerFromBody(param, param.id);
}

namespace {

// The statements of the delete cascade, from what reads finds; with a lock the
// reads lock the rows they find.
template <class Reads>
Result<std::vector<Statement>> deleteCascadeActions(Reads& reads, const std::string& id,
                                                     std::optional<RowLock> lock) {
  const std::string locked = lockClause(lock);
  auto tpl = readRequestTemplate(reads, id, lock);
  if (!tpl) return tpl.error();
  if (tpl->status == "confirm") return Error("confirm status can not delete");

  std::vector<models::TaskTemplateTable> taskTemplates;
  if (Error err = reads.Query(
          taskTemplates, "select id,form_template from task_template where request_template=?" + locked, {id})) {
    return Error(strf("Try to query database fail,%s ", err));
  }
  // The forms of the template and of its task templates; an empty id names no form.
  std::vector<std::string> formTemplates;
  if (!tpl->formTemplate.empty()) formTemplates.push_back(tpl->formTemplate);
  for (const auto& t : taskTemplates) {
    if (!t.formTemplate.empty()) formTemplates.push_back(t.formTemplate);
  }
  std::vector<models::RequestTable> requests;
  if (Error err = reads.Query(requests, "select id,name from request where request_template=?" + locked, {id})) {
    return Error(strf("Try to query database fail,%s ", err));
  }

  auto formTemplateList = createListParams(formTemplates, "");
  std::vector<Statement> actions;
  if (!requests.empty()) {
    std::vector<models::FormTable> forms;
    if (!formTemplates.empty()) {
      if (Error err = reads.Query(
              forms, "select id from form where form_template in (" + formTemplateList.placeholders + ")" + locked,
              formTemplateList.params)) {
        return Error(strf("Try to query database fail,%s ", err));
      }
    }
    actions.push_back({"delete from operation_log where task in (select id from task where task_template in "
                       "(select id from task_template where request_template=?))",
                       {id}});
    actions.push_back({"delete from operation_log where request in (select id from request where request_template=?)",
                       {id}});
    actions.push_back(
        {"delete from task where task_template in (select id from task_template where request_template=?)", {id}});
    actions.push_back({"delete from request where request_template=?", {id}});
    if (!forms.empty()) {
      std::vector<std::string> formIds;
      for (const auto& f : forms) formIds.push_back(f.id);
      auto formList = createListParams(formIds, "");
      actions.push_back({"delete from form_item where form in (" + formList.placeholders + ")", formList.params});
    }
    if (!formTemplates.empty()) {
      actions.push_back({"delete from form where form_template in (" + formTemplateList.placeholders + ")",
                         formTemplateList.params});
    }
  }
  actions.push_back({"delete from task_template_role where task_template in (select id from task_template where "
                     "request_template=?)",
                     {id}});
  actions.push_back({"delete from task_template where request_template=?", {id}});
  actions.push_back({"delete from request_template_role where request_template=?", {id}});
  actions.push_back({"delete from request_template where id=?", {id}});
  if (!formTemplates.empty()) {
    actions.push_back({"delete from form_item_template where form_template in (" + formTemplateList.placeholders + ")",
                       formTemplateList.params});
    actions.push_back(
        {"delete from form_template where id in (" + formTemplateList.placeholders + ")", formTemplateList.params});
  }
  return actions;
}

}  // namespace

Result<std::vector<Statement>> deleteRequestTemplateIn(Tx& tx, const std::string& id) {
  auto cascade = deleteCascadeActions(tx, id, RowLock::Exclusive);
  if (!cascade) return cascade.error();
  for (const auto& a : *cascade) {
    if (auto done = tx.Exec(a.sql, a.params); !done) return done.error();
  }
  return cascade;
}

Result<std::vector<Statement>> DeleteRequestTemplate(const std::string& id, bool actionsOnly) {
  if (actionsOnly) {
    EngineReads reads;
    return deleteCascadeActions(reads, id, std::nullopt);
  }
  std::vector<Statement> actions;
  Error err = withTransaction([&](Tx& tx) -> Error {
    auto done = deleteRequestTemplateIn(tx, id);
    if (!done) return done.error();
    actions = std::move(*done);
    return {};
  });
  if (err) return err;
  return actions;
}


// --- versions -------------------------------------------------------------------------

std::string buildVersionNum(const std::string& version) {
  if (version.empty()) return "v1";
  int64_t n = 0;
  if (readWholeNumber(version.substr(1), n) == NumberRead::Ok) {
    return "v" + std::to_string(static_cast<int64_t>(static_cast<uint64_t>(n) + 1));
  }
  return "v" + std::to_string(static_cast<long long>(std::time(nullptr)));
}

namespace {

constexpr const char* kConfigTaskTemplate =
    "select id from task_template where request_template=? and form_template IS NOT NULL";

}  // namespace

Error ConfirmRequestTemplate(const std::string& id) {
  return withTransaction([&](Tx& tx) -> Error {
    auto tpl = getSimpleRequestTemplate(tx, id, RowLock::Exclusive);
    if (!tpl) return tpl.error();
    if (tpl->formTemplate.empty()) return Error("Please config request template form ");
    if (tpl->status == "confirm") return Error("Request template already confirm ");
    // A form id without its form (left by a fork or an import) asks for a form too.
    auto form = tx.QueryMaps("select id from form_template where id=?", {tpl->formTemplate});
    if (!form) return form.error();
    if (form->empty()) return Error("Please config request template form ");
    auto configured = tx.QueryMaps(kConfigTaskTemplate, {id});
    if (!configured || configured->empty()) return Error("Please config task template ");
    std::string version = tpl->version.empty() ? "v1" : tpl->version;
    auto done = tx.Exec("update request_template set status='confirm',`version`=?,confirm_time=?,del_flag=2 where id=?",
                        {version, nowTimeStamp(), id});
    return done ? Error() : done.error();
  });
}

Result<std::vector<Statement>> getFormCopyActions(const std::string& sourceFormTemplate,
                                                   const std::string& targetFormTemplate) {
  std::vector<models::FormItemTemplateTable> items;
  if (Error err = Query(items, "select id from form_item_template where form_template=?", {sourceFormTemplate})) {
    return err;
  }
  std::vector<Statement> actions;
  actions.push_back({"insert into form_template(id,name,description,created_by,created_time,updated_by,updated_time) "
                     "select ?,name,description,created_by,created_time,updated_by,updated_time from form_template "
                     "where id=?",
                     {targetFormTemplate, sourceFormTemplate}});
  auto ids = guid::CreateGuidList(static_cast<int>(items.size()));
  for (size_t i = 0; i < items.size(); ++i) {
    actions.push_back(
        {"insert into form_item_template(id,form_template,name,description,default_value,sort,package_name,entity,"
         "attr_def_id,attr_def_name,attr_def_data_type,element_type,title,width,ref_package_name,ref_entity,"
         "data_options,required,regular,is_edit,is_view,is_output,item_group,item_group_name,in_display_name,"
         "is_ref_inside,multiple) select ?,?,name,description,default_value,sort,package_name,entity,attr_def_id,"
         "attr_def_name,attr_def_data_type,element_type,title,width,ref_package_name,ref_entity,data_options,required,"
         "regular,is_edit,is_view,is_output,item_group,item_group_name,in_display_name,is_ref_inside,multiple from "
         "form_item_template where id=?",
         {ids[i], targetFormTemplate, items[i].id}});
  }
  return actions;
}

Result<std::vector<Statement>> getTaskTemplateRoleActions(const std::string& sourceTaskTemplate,
                                                           const std::string& targetTaskTemplate) {
  std::vector<models::TaskTemplateRoleTable> roles;
  if (Error err = Query(roles, "select * from task_template_role where task_template=?", {sourceTaskTemplate})) {
    return err;
  }
  std::vector<Statement> actions;
  for (const auto& r : roles) {
    actions.push_back(taskTemplateRoleAction(targetTaskTemplate, r.role, r.roleType));
  }
  return actions;
}

Error ForkConfirmRequestTemplate(const std::string& id, const std::string& user) {
  auto parent = getSimpleRequestTemplate(id);
  if (!parent) return parent.error();

  std::string now = nowTimeStamp();
  std::string version = buildVersionNum(parent->version);
  std::string newId = guid::CreateGuid();
  // A template without a request form forks into one without a form, so that
  // confirming the fork still asks for one.
  std::string newForm = parent->formTemplate.empty() ? std::string() : guid::CreateGuid();

  std::vector<Statement> actions;
  actions.push_back({"insert into request_template(id,`group`,name,description,form_template,tags,status,package_name,"
                     "entity_name,proc_def_key,proc_def_id,proc_def_name,created_by,created_time,updated_by,"
                     "updated_time,entity_attrs,record_id,`version`,confirm_time,expire_day,handler) select ?,`group`,"
                     "name,description,?,tags,'created',package_name,entity_name,proc_def_key,proc_def_id,"
                     "proc_def_name,?,?,?,?,entity_attrs,?,?,'',expire_day,handler from request_template where id=?",
                     {newId, newForm, user, now, user, now, id, version, id}});
  if (!newForm.empty()) {
    auto copy = getFormCopyActions(parent->formTemplate, newForm);
    if (!copy) return Error(strf("Try to copy request form fail,%s ", copy.error()));
    actions.insert(actions.end(), copy->begin(), copy->end());
  }

  std::vector<models::RequestTemplateRoleTable> roles;
  if (Error err = Query(roles, "select * from request_template_role where request_template=?", {id})) {
    return Error(strf("Try to query database fail,%s ", err));
  }
  for (const auto& r : roles) {
    actions.push_back({kInsertTemplateRole, {newId + "__" + r.role + "__" + r.roleType, newId, r.role, r.roleType}});
  }

  std::vector<models::TaskTemplateTable> taskTemplates;
  if (Error err = Query(taskTemplates, "select id,form_template from task_template where request_template=?", {id})) {
    return Error(strf("Try to query database fail,%s ", err));
  }
  auto taskIds = guid::CreateGuidList(static_cast<int>(taskTemplates.size()));
  auto formIds = guid::CreateGuidList(static_cast<int>(taskTemplates.size()));
  for (size_t i = 0; i < taskTemplates.size(); ++i) {
    const auto& source = taskTemplates[i];
    // A task template without a form keeps none in the fork.
    std::string taskForm = source.formTemplate.empty() ? std::string() : formIds[i];
    actions.push_back({"insert into task_template(id,name,description,form_template,request_template,node_id,"
                       "node_def_id,node_name,expire_day,handler,created_by,created_time,updated_by,updated_time) "
                       "select ?,name,description,?,?,node_id,node_def_id,node_name,expire_day,handler,created_by,"
                       "created_time,updated_by,updated_time from task_template where id=?",
                       {taskIds[i], taskForm.empty() ? Value(nullptr) : Value(taskForm), newId, source.id}});
    if (!taskForm.empty()) {
      auto copy = getFormCopyActions(source.formTemplate, taskForm);
      if (!copy) return Error(strf("Try to copy task form fail,%s ", copy.error()));
      actions.insert(actions.end(), copy->begin(), copy->end());
    }
    auto roleCopy = getTaskTemplateRoleActions(source.id, taskIds[i]);
    if (!roleCopy) return Error(strf("Try to copy task role releation fail,%s ", roleCopy.error()));
    actions.insert(actions.end(), roleCopy->begin(), roleCopy->end());
  }
  // A parent has one branch: the parent row is locked before the branches are
  // read, so that of concurrent forks on any server one makes it and the
  // others find it.
  return withTransactionWithoutForeignCheck([&](Tx& tx) -> Error {
    auto locked = tx.QueryMaps("select id from request_template where id=? for update", {id});
    if (!locked) return Error(strf("Query database fail,%s ", locked.error()));
    std::vector<IdRow> branches;
    if (Error err = tx.Query(branches,
                             "select id,name,`version` from request_template where del_flag!=1 and record_id=? "
                             "lock in share mode",
                             {id})) {
      return Error(strf("Query database fail,%s ", err));
    }
    if (!branches.empty()) {
      return Error(strf("RequestTemplate already have a branch %s:%s", branches.front().name,
                        branches.front().version));
    }
    for (const auto& a : actions) {
      auto done = tx.Exec(a.sql, a.params);
      if (!done) return done.error();
    }
    return {};
  });
}

Statement getSetRequestTemplateToCreatedAction(const std::string& id, const std::string& user,
                                                const std::string& now) {
  return {"update request_template set status='created',updated_by=?,updated_time=? where id=?", {user, now, id}};
}

void SetRequestTemplateToCreated(const std::string& id, const std::string& user) {
  Statement action = getSetRequestTemplateToCreatedAction(id, user, nowTimeStamp());
  if (auto done = Exec(action.sql, action.params); !done) {
    serverLogger->error("Update request template to created status fail",
                        {logger::Err(done.error()), logger::String("operator", user),
                         logger::String("requestTemplateId", id)});
  }
}

// --- process definitions and task nodes --------------------------------------------------

namespace {

// The data of a platform answer: the call's failure, the body that did not
// parse, or the message of a status other than "OK".
template <class Answer>
Result<decltype(Answer{}.data)> platformData(const Result<clients::Reply<Answer>>& reply, bool logBody) {
  if (!reply) return reply.error();
  if (logBody) serverLogger->debug("Get core process list", {logger::String("body", reply->body)});
  if (reply->parseError) return reply->parseError;
  if (reply->answer.status != "OK") return Error(reply->answer.message);
  return reply->answer.data;
}

}  // namespace

Result<std::optional<std::vector<models::ProcDefObj>>> GetCoreProcessListNew(const std::string& userToken) {
  return platformData(clients::GetProcessDefinitions(userToken), true);
}

Result<std::optional<std::vector<models::ProcAllDefObj>>> GetCoreProcessListAll(const std::string& userToken) {
  return platformData(clients::GetUsableProcessDefinitions(userToken), true);
}

int64_t orderedNumber(const std::string& orderedNo) {
  int64_t n = 0;
  if (readWholeNumber(orderedNo, n) == NumberRead::Syntax) return 0;
  return n;
}

Result<models::ProcNodeObjList> GetProcessNodesByProc(const RequestTemplateTable& requestTemplate,
                                                      const std::string& userToken, const std::string& nodeFilter) {
  RequestTemplateTable tpl = requestTemplate;
  if (tpl.procDefId.empty()) {
    auto row = getSimpleRequestTemplate(tpl.id);
    if (!row) return row.error();
    tpl = *row;
  }
  if (tpl.procDefId.empty()) return Error("Request template proDefId illegal ");
  auto data = platformData(clients::GetProcessTaskNodes(userToken, tpl.procDefId), false);
  if (!data) return data.error();
  models::ProcNodeObjList nodes;
  if (!*data) return nodes;
  for (const auto& node : **data) {
    if (node.nodeType != "subProcess") continue;
    if (nodeFilter == "template" && node.taskCategory != "SUTN") continue;
    if (nodeFilter == "bind" && node.dynamicBind == "Y") continue;
    nodes.push_back(node);
    nodes.back().orderedNum = orderedNumber(node.orderedNo);
  }
  std::sort(nodes.begin(), nodes.end(),
            [](const models::ProcNodeObj& a, const models::ProcNodeObj& b) { return a.orderedNum < b.orderedNum; });
  return nodes;
}

// --- process id renewal ------------------------------------------------------------------

Result<ProcDefIdCheck> checkProDefId(const std::string& procDefId, const std::string& procDefName,
                                     const std::string& procDefKey, const std::string& userToken) {
  if (!procDefKey.empty()) {
    auto defs = GetCoreProcessListNew(userToken);
    if (!defs) return defs.error();
    return matchProcDef(defs->value_or(std::vector<models::ProcDefObj>{}), procDefId, procDefName, procDefKey);
  }
  auto defs = GetCoreProcessListAll(userToken);
  if (!defs) return defs.error();
  return matchProcDef(defs->value_or(std::vector<models::ProcAllDefObj>{}), procDefId, procDefName, procDefKey);
}

std::vector<Statement> getUpdateNodeDefIdActions(const std::string& requestTemplateId, const std::string& userToken) {
  std::vector<Statement> actions;
  std::vector<models::TaskTemplateTable> taskTemplates;
  if (Query(taskTemplates, "select * from task_template where request_template=?", {requestTemplateId}) ||
      taskTemplates.empty()) {
    return actions;
  }
  RequestTemplateTable tpl;
  tpl.id = requestTemplateId;
  auto nodes = GetProcessNodesByProc(tpl, userToken, "template");
  if (!nodes) return actions;
  std::map<std::string, std::string> nodeDefIds;
  for (const auto& n : *nodes) nodeDefIds[n.nodeId] = n.nodeDefId;
  for (const auto& t : taskTemplates) {
    if (t.nodeId.empty()) continue;
    auto it = nodeDefIds.find(t.nodeId);
    if (it == nodeDefIds.end() || it->second == t.nodeDefId) continue;
    // Only this template's task templates and their tasks.
    actions.push_back({"update task_template set node_def_id=? where node_id=? and request_template=?",
                       {it->second, t.nodeId, requestTemplateId}});
    actions.push_back({"update task set node_def_id=? where task_template=?", {it->second, t.id}});
  }
  return actions;
}

Error SyncProcDefId(const std::string& requestTemplateId, const std::string& procDefId,
                    const std::string& procDefName, const std::string& procDefKey, const std::string& userToken) {
  serverLogger->info("Start sync process def id");
  auto check = checkProDefId(procDefId, procDefName, procDefKey, userToken);
  if (!check) return check.error();
  if (!check->listed) {
    // Only the template being renewed, also when it was found by name.
    if (Error err = transaction({{"update request_template set proc_def_id=? where id=?",
                                  {check->newId, requestTemplateId}}})) {
      return Error(strf("Update requestTemplate procDefId fail,%s ", err));
    }
    serverLogger->info("Update requestTemplate proDefId done");
  }
  auto actions = getUpdateNodeDefIdActions(requestTemplateId, userToken);
  if (!actions.empty()) {
    if (Error err = transaction(actions)) return Error(strf("Update template node def id fail,%s ", err));
    serverLogger->info("Update taskTemplate nodeDefId done");
  }
  return {};
}

}  // namespace vetrik::services
