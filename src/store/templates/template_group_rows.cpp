/*
 * Writes and reads request_template_group, one statement per call. Values are bound to question
 * marks, so each parameter list must keep the order of the placeholders in its text. Deleting only
 * sets del_flag, and the reads here do not test it, so a flagged group is still found by id.
 */
#include "store/templates/template_group_rows.hpp"

#include "store/lists/list_query.hpp"
#include "store/reads.hpp"

namespace vetrik::store {

using models::RequestTemplateGroupTable;

namespace {

// Keeps only success or failure; the number a statement gives back is dropped.
Error ran(const Result<int64_t>& done) { return done ? Error() : done.error(); }

}  // namespace

execAction insertTemplateGroup(const RequestTemplateGroupTable& group, const std::string& now) {
  // del_flag is not among the columns, so a new group starts with the table's default for it.
  return {"insert into request_template_group(id,name,description,manage_role,created_by,created_time,updated_by,"
          "updated_time) value (?,?,?,?,?,?,?,?)",
          {group.id, group.name, group.description, group.manageRole, group.createdBy, now, group.createdBy, now}};
}

Error createTemplateGroup(const RequestTemplateGroupTable& group, const std::string& now) {
  execAction insert = insertTemplateGroup(group, now);
  return ran(Exec(insert.Sql, insert.Param));
}

Error updateTemplateGroup(const RequestTemplateGroupTable& group, const std::string& now) {
  return ran(Exec(
      "update request_template_group set name=?,description =?,manage_role=?,updated_by=?,updated_time=? where id=?",
      {group.name, group.description, group.manageRole, group.updatedBy, now, group.id}));
}

Error flagTemplateGroupDeleted(const std::string& id) {
  return ran(Exec("update request_template_group set del_flag=1 where id=?", {id}));
}

Result<bool> templateGroupManagedBy(const std::string& id, const std::vector<std::string>& roles) {
  ListParams roleList = createListParams(roles, "");
  // The id comes first because its placeholder stands before the role list; two roles make three
  // values in all.
  std::vector<Value> params{id};
  params.insert(params.end(), roleList.params.begin(), roleList.params.end());
  return anyRow("select id from request_template_group where id=? and manage_role in (" + roleList.placeholders + ")",
                params);
}

Result<std::optional<RequestTemplateGroupTable>> templateGroupById(const std::string& id) {
  return firstOf(rowsOf<RequestTemplateGroupTable>("select * from request_template_group where id=?", {id}));
}

Result<bool> templateGroupExists(const std::string& id) {
  return anyRow("select id from request_template_group where id=?", {id});
}

}  // namespace vetrik::store
