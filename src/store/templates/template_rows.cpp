/*
 * Reads and writes request_template and its role rows. Functions that return an execAction only
 * describe a statement, so a caller can run it together with others; the rest run theirs at once
 * or inside the Tx they are given. Create and update collect the template statement and its role
 * statements in one list and hand it to transaction. A template's state is spread over status,
 * del_flag and record_id, which the version functions change and the lists in template_list.cpp
 * read.
 */
#include "store/templates/template_rows.hpp"

#include "store/lists/list_query.hpp"
#include "store/reads.hpp"

namespace vetrik::store {

using models::RequestTemplateTable;

namespace {

// One role row per role: MGMT roles first, then USE roles.
void appendTemplateRoles(std::vector<execAction>& statements, const std::string& templateId,
                         const std::vector<std::string>& mgmtRoles, const std::vector<std::string>& useRoles) {
  // A role named in both lists gets two rows, since the role type is part of the row's id.
  for (const auto& role : mgmtRoles) statements.push_back(insertRequestTemplateRole(templateId, role, "MGMT"));
  for (const auto& role : useRoles) statements.push_back(insertRequestTemplateRole(templateId, role, "USE"));
}

}  // namespace

// --- one template ------------------------------------------------------------------

Result<std::optional<RequestTemplateTable>> requestTemplateById(const std::string& id) {
  return firstOf(rowsOf<RequestTemplateTable>("select * from request_template where id=?", {id}));
}

Result<std::optional<RequestTemplateTable>> requestTemplateById(Tx& tx, const std::string& id, RowLock lock) {
  // The lock clause has to close the statement, after the where. The lock belongs to tx and ends
  // with it, so decisions based on this row must be carried out in the same tx.
  return firstOf(
      rowsOf<RequestTemplateTable>(tx, "select * from request_template where id=?" + lockClause(lock), {id}));
}

Result<std::optional<RequestTemplateTable>> requestTemplateStatusById(const std::string& id) {
  // Only four columns are selected; the other fields of the returned row do not hold the stored
  // values, so it must not be used to write the template back.
  return firstOf(rowsOf<RequestTemplateTable>("select id,name,version,status from request_template where id=?", {id}));
}

Result<bool> requestTemplateExists(const std::string& id) {
  return anyRow("select id from request_template where id=?", {id});
}

Error lockRequestTemplate(Tx& tx, const std::string& id) {
  // The row read is dropped, so success does not tell whether the template exists. The lock lasts
  // until tx ends.
  auto locked = tx.QueryMaps("select id from request_template where id=? for update", {id});
  return locked ? Error() : locked.error();
}

Result<bool> requestTemplateManagedBy(const std::string& requestTemplateId, const std::vector<std::string>& roles) {
  auto roleList = createListParams(roles, "");
  // The template id is bound first because its placeholder precedes the role list.
  std::vector<Value> params{requestTemplateId};
  params.insert(params.end(), roleList.params.begin(), roleList.params.end());
  return anyRow("select request_template from request_template_role where request_template=? and "
                "role_type='MGMT' and `role` in (" + roleList.placeholders + ")",
                params);
}

// --- create and update -------------------------------------------------------------

Error insertRequestTemplate(const models::RequestTemplateUpdateParam& param, const std::string& id,
                            const std::string& now) {
  std::vector<execAction> statements;
  // The new row takes its id from the argument, not from param.id. Status, del_flag,
  // form_template, record_id and version are not named, so they start with the table's defaults.
  // `group` is quoted because it is a reserved word in MySQL.
  statements.push_back({"insert into request_template(id,`group`,name,description,tags,package_name,entity_name,"
                        "proc_def_key,proc_def_id,proc_def_name,expire_day,handler,created_by,created_time,updated_by,"
                        "updated_time) value (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                        {id, param.group, param.name, param.description, param.tags, param.packageName,
                         param.entityName, param.procDefKey, param.procDefId, param.procDefName, param.expireDay,
                         param.handler, param.createdBy, now, param.createdBy, now}});
  // The role rows go into the same transaction, so a failure among them leaves no template behind
  // that nobody can manage.
  appendTemplateRoles(statements, id, param.mgmtRoles, param.useRoles);
  return transaction(statements);
}

Error updateRequestTemplate(const models::RequestTemplateUpdateParam& param, const std::string& now) {
  std::vector<execAction> statements;
  // Creator, creation time, form, version and del_flag are left as they are. param.id is bound
  // last, for the where clause.
  statements.push_back({"update request_template set status='created',`group`=?,name=?,description=?,tags=?,"
                        "package_name=?,entity_name=?,proc_def_key=?,proc_def_id=?,proc_def_name=?,expire_day=?,"
                        "handler=?,updated_by=?,updated_time=? where id=?",
                        {param.group, param.name, param.description, param.tags, param.packageName, param.entityName,
                         param.procDefKey, param.procDefId, param.procDefName, param.expireDay, param.handler,
                         param.updatedBy, now, param.id}});
  // The delete must run before the inserts: a role that stays gets the same row id again and would
  // meet its old row, and a later delete would remove the new rows too. With both role lists empty
  // the template ends up without roles, and requestTemplateManagedBy then answers false for it.
  statements.push_back({"delete from request_template_role where request_template=?", {param.id}});
  appendTemplateRoles(statements, param.id, param.mgmtRoles, param.useRoles);
  return transaction(statements);
}

// --- roles --------------------------------------------------------------------------

Result<std::vector<models::RequestTemplateRoleTable>> requestTemplateRoles(const std::string& requestTemplateId) {
  return rowsOf<models::RequestTemplateRoleTable>("select * from request_template_role where request_template=?",
                                                  {requestTemplateId});
}

execAction insertRequestTemplateRole(const std::string& requestTemplateId, const std::string& role,
                                    const std::string& roleType) {
  // Template "t1" with role "admin" and type "USE" gets the id "t1__admin__USE". The id follows
  // from the three values alone, so inserting the same role and type twice for one template yields
  // the same id twice.
  return {"insert into request_template_role(id,request_template,`role`,role_type) value (?,?,?,?)",
          {requestTemplateId + "__" + role + "__" + roleType, requestTemplateId, role, roleType}};
}

// --- versions -----------------------------------------------------------------------

execAction setRequestTemplateCreated(const std::string& id, const std::string& user, const std::string& now) {
  // Version, confirm_time and del_flag stay, so a template that was confirmed before still counts
  // as confirmed in the lists, which go by del_flag and not by status.
  return {"update request_template set status='created',updated_by=?,updated_time=? where id=?", {user, now, id}};
}

Error markRequestTemplateCreated(const std::string& id, const std::string& user, const std::string& now) {
  // Shares the statement with setRequestTemplateCreated, so the two ways of resetting a template
  // cannot drift apart.
  execAction update = setRequestTemplateCreated(id, user, now);
  auto done = Exec(update.Sql, update.Param);
  return done ? Error() : done.error();
}

Error confirmRequestTemplate(Tx& tx, const std::string& id, const std::string& version, const std::string& now) {
  // del_flag=2 is what the lists take as confirmed. If the template is a fork, this also removes
  // its parent from the template list, because the parent's id now appears as record_id of a
  // confirmed row. Nothing is final until the caller commits tx.
  auto done = tx.Exec("update request_template set status='confirm',`version`=?,confirm_time=?,del_flag=2 where id=?",
                      {version, now, id});
  return done ? Error() : done.error();
}

execAction forkRequestTemplate(const std::string& newId, const std::string& newForm, const std::string& user,
                              const std::string& now, const std::string& parentId, const std::string& version) {
  // The database copies the parent's columns itself. The question marks of the select list come
  // first, in column order, and the one of the where clause last, which is why parentId is bound
  // twice: as record_id and as the row to copy. If the parent is missing, the select yields no row
  // and nothing is inserted. del_flag is not copied, so the fork does not inherit the parent's 2,
  // and role rows need their own inserts.
  return {"insert into request_template(id,`group`,name,description,form_template,tags,status,package_name,"
          "entity_name,proc_def_key,proc_def_id,proc_def_name,created_by,created_time,updated_by,"
          "updated_time,entity_attrs,record_id,`version`,confirm_time,expire_day,handler) select ?,`group`,"
          "name,description,?,tags,'created',package_name,entity_name,proc_def_key,proc_def_id,"
          "proc_def_name,?,?,?,?,entity_attrs,?,?,'',expire_day,handler from request_template where id=?",
          {newId, newForm, user, now, user, now, parentId, version, parentId}};
}

Result<std::vector<RequestTemplateTable>> requestTemplateBranches(Tx& tx, const std::string& parentId) {
  // del_flag!=1 takes in both unconfirmed and confirmed forks. The share lock makes the read see
  // the latest committed rows and keeps other transactions from changing them until tx ends. Only
  // id, name and version are filled.
  return rowsOf<RequestTemplateTable>(tx,
                                      "select id,name,`version` from request_template where del_flag!=1 and "
                                      "record_id=? lock in share mode",
                                      {parentId});
}

// --- the parts of a template ----------------------------------------------------------

execAction setRequestTemplateForm(const std::string& id, const std::string& formTemplateId, int64_t expireDay,
                                 const std::string& description) {
  // The change marks updated_by and updated_time are not touched here.
  return {"update request_template set form_template=?,expire_day=?,description=? where id=?",
          {formTemplateId, expireDay, description, id}};
}

execAction setRequestTemplateFormDetails(const std::string& id, int64_t expireDay, const std::string& description) {
  // Leaves form_template alone, for a template that already points at its form.
  return {"update request_template set expire_day=?,description=? where id=?", {expireDay, description, id}};
}

Result<std::optional<std::string>> requestTemplateEntityAttrs(const std::string& id) {
  auto row = firstOf(rowsOf<RequestTemplateTable>("select entity_attrs from request_template where id=?", {id}));
  // Two levels are unpacked: a failed read gives its error, a missing row gives nullopt. An empty
  // text therefore means that the template exists but has no attributes stored.
  if (!row) return row.error();
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>{std::move((*row)->entityAttrs)};
}

// Here now comes before user, the reverse of setRequestTemplateCreated. Both are strings, so a
// swapped call compiles and writes the time into updated_by.
execAction setRequestTemplateEntityAttrs(const std::string& id, const std::string& entityAttrs, const std::string& now,
                                        const std::string& user) {
  return {"update request_template set entity_attrs=?,updated_time=?,updated_by=? where id=?",
          {entityAttrs, now, user, id}};
}

Result<std::vector<std::string>> requestTemplateTagsOfGroup(const std::string& group) {
  // No del_flag test and no "distinct": tags of deleted templates are included and the same text
  // can occur several times.
  auto rows = rowsOf<RequestTemplateTable>("select tags from request_template where `group`=?", {group});
  if (!rows) return rows.error();
  std::vector<std::string> tags;
  tags.reserve(rows->size());
  // The rows are local and not used again, so their texts can be moved out instead of copied.
  for (auto& r : *rows) tags.push_back(std::move(r.tags));
  return tags;
}

execAction setRequestTemplateProcDefId(const std::string& id, const std::string& procDefId) {
  // The process key and name, the status and the change marks stay as they are.
  return {"update request_template set proc_def_id=? where id=?", {procDefId, id}};
}

// --- import ---------------------------------------------------------------------------

execAction insertImportedRequestTemplate(const RequestTemplateTable& tpl, const std::string& user,
                                        const std::string& now) {
  // Id, record_id and version are taken over, so links between imported versions survive as long
  // as the ids in tpl are consistent. The status, confirm time, creator and change marks in tpl
  // are ignored in favour of the fixed texts, user and now. del_flag is not named, so the row gets
  // the table's default even if tpl carries another value.
  return {"insert into request_template(id,`group`,name,description,form_template,tags,record_id,"
          "`version`,confirm_time,status,package_name,entity_name,proc_def_key,proc_def_id,proc_def_name,"
          "expire_day,created_by,created_time,updated_by,updated_time,entity_attrs,handler) value "
          "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
          {tpl.id, tpl.group, tpl.name, tpl.description, tpl.formTemplate, tpl.tags, tpl.recordId, tpl.version, "",
           "created", tpl.packageName, tpl.entityName, tpl.procDefKey, tpl.procDefId, tpl.procDefName, tpl.expireDay,
           user, now, user, now, tpl.entityAttrs, tpl.handler}};
}

}  // namespace vetrik::store
