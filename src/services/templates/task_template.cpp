/*
 * Reads, checks and writes the task form of a process node, which is spread over a task template
 * row, the form template that row points to and a set of role rows. Reading looks up the row
 * first, then follows it to the form, the items and the roles. Creating and updating first look
 * for an existing row, then gather the writes for form, task template, roles and request template
 * in one list, which is handed to the store only once it is complete. Validation is a separate
 * call that neither write makes itself.
 */
#include "services/templates/task_template.hpp"

#include <map>
#include <optional>
#include <vector>

#include "common/log/log.hpp"
#include "common/time_stamp.hpp"
#include "services/templates/form_template.hpp"
#include "services/templates/role.hpp"
#include "shared/guid/guid.hpp"
#include "store/templates/form_template_rows.hpp"
#include "store/templates/task_template_rows.hpp"
#include "store/templates/template_rows.hpp"

namespace vetrik::services {

using models::TaskTemplateDto;
using models::TaskTemplateTable;
using store::execAction;

namespace {

// The task templates matching the given values; empty values are not compared.
Result<std::vector<TaskTemplateTable>> findTaskTemplates(const std::string& id, const std::string& requestTemplateId,
                                                         const std::string& nodeDefId) {
  auto rows = store::taskTemplatesMatching(id, requestTemplateId, nodeDefId);
  if (!rows) return Error(strf("Try to query database fail,%s ", rows.error()));
  return rows;
}

// Adds one insert for each role named; an absent list counts as empty. A role in both lists gets
// two rows, one of each type.
void appendTaskRoleActions(std::vector<execAction>& actions, const std::string& taskTemplateId,
                           const TaskTemplateDto& param) {
  for (const auto& role : param.mgmtRoles.value_or(std::vector<std::string>{})) {
    actions.push_back(store::insertTaskTemplateRole(taskTemplateId, role, "MGMT"));
  }
  for (const auto& role : param.useRoles.value_or(std::vector<std::string>{})) {
    actions.push_back(store::insertTaskTemplateRole(taskTemplateId, role, "USE"));
  }
}

// An empty formId stands for a form still to be created. Absent items become an empty list here,
// so the form alone no longer tells "not sent" from "sent empty".
models::FormTemplateDto taskForm(const TaskTemplateDto& param, const std::string& formId, const std::string& now) {
  models::FormTemplateDto form;
  form.id = formId;
  form.name = param.name;
  form.description = param.description;
  form.updatedBy = param.updatedBy;
  form.updatedTime = param.updatedTime;
  form.nowTime = now;
  form.items = param.items.value_or(std::vector<models::FormItemTemplateTable>{});
  return form;
}

}  // namespace

Result<TaskTemplateTable> getSimpleTaskTemplate(const std::string& id, const std::string& requestTemplateId,
                                                const std::string& nodeDefId) {
  auto rows = findTaskTemplates(id, requestTemplateId, nodeDefId);
  if (!rows) return rows.error();
  // The text names the id only, so a look-up by node alone reports an empty id.
  if (rows->empty()) return Error(strf("Can not find task template with id:%s ", id));
  return rows->front();
}

Error GetTaskTemplate(const std::string& requestTemplateId, const std::string& nodeDefId, TaskTemplateDto& out) {
  out = TaskTemplateDto{};
  auto row = getSimpleTaskTemplate("", requestTemplateId, nodeDefId);
  // The error ends here as a logged warning and the caller gets success with the empty template.
  // Errors from the form look-up below are returned instead.
  if (!row) {
    serverLogger->warn("GetTaskTemplate warning", {logger::Err(row.error())});
    return {};
  }
  out.id = row->id;
  out.nodeId = row->nodeId;
  out.nodeDefId = row->nodeDefId;
  out.nodeDefName = row->nodeName;
  out.expireDay = row->expireDay;
  out.handler = row->handler;
  // The four lists are made present before any role is read: the loop below dereferences them, and
  // a template without roles then carries empty lists rather than absent ones.
  out.mgmtRoles.emplace();
  out.useRoles.emplace();
  out.mgmtRoleObjs.emplace();
  out.useRoleObjs.emplace();

  auto form = store::formTemplateById(row->formTemplate);
  if (!form) return Error(strf("Try to query form template table fail,%s ", form.error()));
  if (!*form) return Error(strf("Can not find any form template with id=%s ", row->formTemplate));
  out.name = (*form)->name;
  out.description = (*form)->description;
  out.updatedTime = (*form)->updatedTime;
  out.updatedBy = (*form)->updatedBy;

  if (auto items = store::formItemTemplates(row->formTemplate)) out.items = std::move(*items);

  // Without the local roles every role object is null.
  auto roles = getRoleMap();
  auto roleMap = roles ? std::move(*roles) : std::map<std::string, models::RoleTable>{};
  // Each role id and its object are pushed together, so equal positions in the two lists belong
  // together. A role without a local row keeps its id beside a null object. Every type other than
  // "MGMT" lands in the use lists.
  if (auto roleRows = store::taskTemplateRoleTypes(row->id)) {
    for (const auto& r : *roleRows) {
      auto it = roleMap.find(r.role);
      std::optional<models::RoleTable> obj;
      if (it != roleMap.end()) obj = it->second;
      if (r.roleType == "MGMT") {
        out.mgmtRoles->push_back(r.role);
        out.mgmtRoleObjs->push_back(obj);
      } else {
        out.useRoles->push_back(r.role);
        out.useRoleObjs->push_back(obj);
      }
    }
  }
  return {};
}

// The first failed check decides the message. Management roles may be absent, but at least one use
// role is required; an expiry of 0 fails and 1 passes.
Error validateTaskTemplateParam(const TaskTemplateDto& param) {
  if (param.name.empty()) return Error("Param name can not empty ");
  if (!param.useRoles || param.useRoles->empty()) return Error("Param user roles can not empty ");
  if (param.expireDay < 1) return Error("Param expire day can not empty ");
  if (param.nodeDefId.empty()) return Error("Param nodeDefId can not empty ");
  return {};
}

Error CreateTaskTemplate(const TaskTemplateDto& param, const std::string& requestTemplateId) {
  // A failed look-up must not let a second task template of the node in.
  auto existing = findTaskTemplates("", requestTemplateId, param.nodeDefId);
  if (!existing) return existing.error();
  if (!existing->empty()) {
    return Error(strf("RequestTemplate:%s nodeDefId:%s already have task form,please reload ",
                      requestTemplateId, param.nodeDefId));
  }
  std::string now = nowTimeStamp();
  // The form's actions come first because they yield formId, which the task template row below has
  // to store.
  auto [actions, formId] = getFormTemplateCreateActions(taskForm(param, "", now));
  std::string id = guid::CreateGuid();
  actions.push_back(store::insertTaskTemplate(id, param, formId, requestTemplateId));
  appendTaskRoleActions(actions, id, param);
  actions.push_back(store::setRequestTemplateCreated(requestTemplateId, param.updatedBy, now));
  return store::transactionWithoutForeignCheck(actions);
}

Error UpdateTaskTemplate(TaskTemplateDto& param, const std::string& requestTemplateId) {
  // Bound to the path's request template: another template's task template is not found.
  auto row = getSimpleTaskTemplate(param.id, requestTemplateId, "");
  if (!row) return row.error();
  std::string now = nowTimeStamp();
  // The form id comes from the stored row, not from the request, so the form changed is the one
  // this task template already uses.
  auto form = taskForm(param, row->formTemplate, now);
  auto actions = getFormTemplateUpdateActions(form);
  if (!actions) return actions.error();
  // Hands the items back to the caller as they stand after the form step, but leaves them absent
  // when none were sent.
  if (param.items) param.items = form.items;
  // The delete must precede the inserts, or it would remove the new rows too. The roles sent thus
  // replace the stored set: with a, b and c stored and only c sent, c alone remains.
  actions->push_back(store::deleteTaskTemplateRoles(param.id));
  appendTaskRoleActions(*actions, param.id, param);
  actions->push_back(store::updateTaskTemplate(param));
  actions->push_back(store::setRequestTemplateCreated(requestTemplateId, param.updatedBy, now));
  return runFormTemplateUpdate(*actions);
}

}  // namespace vetrik::services
