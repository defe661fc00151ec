/*
 * Reads and writes for task templates and their role rows. Reads go to the database directly, with
 * a few taking a transaction so that a caller can check or lock rows before changing them. Writes
 * return unexecuted statements, which the caller combines and runs. A task template belongs to a
 * request template and may have a form, and its roles are kept in separate rows found by task
 * template id.
 */
#include "store/templates/task_template_rows.hpp"

#include "store/reads.hpp"

namespace vetrik::store {

using models::TaskTemplateRoleTable;
using models::TaskTemplateTable;

namespace {

// Shared by both overloads of taskTemplateFormsOf, so the locking read selects the same rows and
// columns as the plain one. Only id and form_template are filled in the results.
constexpr const char* kTaskTemplateForms = "select id,form_template from task_template where request_template=?";

}  // namespace

// --- reads ----------------------------------------------------------------------------

Result<std::vector<TaskTemplateTable>> taskTemplatesMatching(const std::string& id,
                                                             const std::string& requestTemplateId,
                                                             const std::string& nodeDefId) {
  // The always-true condition lets each filter below start with "and", whichever of them comes
  // first.
  std::string sql = "select * from task_template where 1=1 ";
  std::vector<Value> params;
  // Each filter adds its SQL and its parameter together, which keeps placeholders and values
  // aligned. With an empty id, request template R and node N, the query ends in "and
  // request_template=? and node_def_id=?" with the parameters R, N. With all three empty, every
  // task template is returned.
  if (!id.empty()) {
    sql += " and id=?";
    params.emplace_back(id);
  }
  if (!requestTemplateId.empty()) {
    sql += " and request_template=?";
    params.emplace_back(requestTemplateId);
  }
  if (!nodeDefId.empty()) {
    sql += " and node_def_id=?";
    params.emplace_back(nodeDefId);
  }
  return rowsOf<TaskTemplateTable>(sql, params);
}

Result<std::vector<TaskTemplateTable>> taskTemplatesOf(const std::string& requestTemplateId) {
  return rowsOf<TaskTemplateTable>("select * from task_template where request_template=?", {requestTemplateId});
}

Result<std::vector<TaskTemplateTable>> taskTemplateFormsOf(const std::string& requestTemplateId) {
  return rowsOf<TaskTemplateTable>(kTaskTemplateForms, {requestTemplateId});
}

Result<std::vector<TaskTemplateTable>> taskTemplateFormsOf(Tx& tx, const std::string& requestTemplateId,
                                                           RowLock lock) {
  // The lock clause has to end the statement, so it is appended to the shared query. The locks
  // last until tx ends.
  return rowsOf<TaskTemplateTable>(tx, kTaskTemplateForms + lockClause(lock), {requestTemplateId});
}

Result<bool> hasTaskTemplateWithForm(Tx& tx, const std::string& requestTemplateId) {
  // Task templates with a null form_template are not counted.
  return anyRow(tx, "select id from task_template where request_template=? and form_template IS NOT NULL",
                {requestTemplateId});
}

// Only role and role_type are selected; use taskTemplateRolesOf where id or task_template of the
// role rows is needed.
Result<std::vector<TaskTemplateRoleTable>> taskTemplateRoleTypes(const std::string& taskTemplateId) {
  return rowsOf<TaskTemplateRoleTable>("select `role`,role_type from task_template_role where task_template=?",
                                       {taskTemplateId});
}

Result<std::vector<TaskTemplateRoleTable>> taskTemplateRolesOf(const std::string& requestTemplateId) {
  // Role rows carry the task template id, so the request template is reached through a subquery on
  // task_template.
  return rowsOf<TaskTemplateRoleTable>("select * from task_template_role where task_template in (select id from "
                                       "task_template where request_template=?)",
                                       {requestTemplateId});
}

// --- writes ---------------------------------------------------------------------------

execAction insertTaskTemplate(const std::string& id, const models::TaskTemplateDto& param, const std::string& formId,
                             const std::string& requestTemplateId) {
  // The body's nodeDefName is stored in the node_name column. The created and updated columns are
  // not set here, unlike in the import and the fork.
  return {"insert into task_template(id,name,description,form_template,request_template,node_id,node_def_id,"
          "node_name,expire_day,handler) value (?,?,?,?,?,?,?,?,?,?)",
          {id, param.name, param.description, formId, requestTemplateId, param.nodeId, param.nodeDefId,
           param.nodeDefName, param.expireDay, param.handler}};
}

execAction updateTaskTemplate(const models::TaskTemplateDto& param) {
  // The row is found by id alone. Its node, form and request template stay as they were, whatever
  // the body says about them.
  return {"update task_template set name=?,description=?,expire_day=?,handler=? where id=?",
          {param.name, param.description, param.expireDay, param.handler, param.id}};
}

// The form id is a Value rather than a string so that the caller can bind NULL for a copy without
// a form.
execAction forkTaskTemplate(const std::string& newId, const Value& formId, const std::string& requestTemplateId,
                           const std::string& sourceId) {
  // Parameters follow the placeholders in the select list, with the source id last for the where
  // clause. Everything else, including node ids, creator and times, is copied from the source row
  // by the database. If no row has the source id, nothing is inserted.
  return {"insert into task_template(id,name,description,form_template,request_template,node_id,"
          "node_def_id,node_name,expire_day,handler,created_by,created_time,updated_by,updated_time) "
          "select ?,name,description,?,?,node_id,node_def_id,node_name,expire_day,handler,created_by,"
          "created_time,updated_by,updated_time from task_template where id=?",
          {newId, formId, requestTemplateId, sourceId}};
}

execAction insertImportedTaskTemplate(const TaskTemplateTable& task, const std::string& user, const std::string& now) {
  // The id, form and request template are stored as given, so a caller that wants new ids must
  // replace them in the task beforehand. Only creator, changer and times are overridden, with user
  // and now bound twice.
  return {"insert into task_template(id,name,description,form_template,request_template,node_id,"
          "node_def_id,node_name,expire_day,handler,created_by,created_time,updated_by,updated_time) "
          "value (?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
          {task.id, task.name, task.description, task.formTemplate, task.requestTemplate, task.nodeId,
           task.nodeDefId, task.nodeName, task.expireDay, task.handler, user, now, user, now}};
}

execAction insertTaskTemplateRole(const std::string& taskTemplateId, const std::string& role,
                                 const std::string& roleType) {
  // The id is derived, not random: task template T1, role R1 and role type X give "T1__R1__X". The
  // same three values always give the same id, so a role set that is being replaced needs
  // deleteTaskTemplateRoles to run before the new inserts.
  return {"insert into task_template_role(id,task_template,`role`,role_type) value (?,?,?,?)",
          {taskTemplateId + "__" + role + "__" + roleType, taskTemplateId, role, roleType}};
}

execAction deleteTaskTemplateRoles(const std::string& taskTemplateId) {
  return {"delete from task_template_role where task_template=?", {taskTemplateId}};
}

Result<std::vector<execAction>> taskTemplateRoleCopy(const std::string& sourceTaskTemplate,
                                                    const std::string& targetTaskTemplate) {
  auto roles = rowsOf<TaskTemplateRoleTable>("select * from task_template_role where task_template=?",
                                             {sourceTaskTemplate});
  if (!roles) return roles.error();
  std::vector<execAction> statements;
  // The rows are rebuilt through insertTaskTemplateRole instead of copied, because each id
  // contains the task template id and must name the target. A source without roles gives an empty
  // list, which is not an error.
  for (const auto& r : *roles) statements.push_back(insertTaskTemplateRole(targetTaskTemplate, r.role, r.roleType));
  return statements;
}

std::vector<execAction> renewNodeDefId(const std::string& requestTemplateId, const std::string& nodeId,
                                      const std::string& taskTemplateId, const std::string& nodeDefId) {
  // The two updates select differently: the first by node and request template, the second by the
  // one task template id. The new node_def_id is bound first in both, as the set clause precedes
  // the where clause. Run them together so that tasks and their template agree on the node
  // definition.
  return {{"update task_template set node_def_id=? where node_id=? and request_template=?",
           {nodeDefId, nodeId, requestTemplateId}},
          {"update task set node_def_id=? where task_template=?", {nodeDefId, taskTemplateId}}};
}

}  // namespace vetrik::store
