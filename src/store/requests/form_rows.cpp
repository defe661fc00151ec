/*
 * Writes the form and form items of a request and reads the item templates behind them. insertForm
 * runs at once in the caller's Tx, while the item statements are handed back as execActions for
 * the caller to run, the delete ahead of the inserts. Item templates of a request are found
 * through the template ids its rows hold, so the reads show the templates as they stand now.
 */
#include "store/requests/form_rows.hpp"

#include "store/lists/list_query.hpp"
#include "store/reads.hpp"

namespace vetrik::store {

using models::FormItemTemplateTable;

// --- form and form_item rows ----------------------------------------------------------

Error insertForm(Tx& tx, const models::FormTable& form) {
  auto res = tx.Exec("insert into form(id,name,description,form_template,created_time,created_by,updated_time,"
                     "updated_by) value (?,?,?,?,?,?,?,?)",
                     {form.id, form.name, form.description, form.formTemplate, form.createdTime, form.createdBy,
                      form.updatedTime, form.updatedBy});
  return res ? Error() : res.error();
}

// Finds the form through the request's row, so that row must still name it when this runs. Run
// after inserts for the same form, it would delete the new items as well.
execAction requestFormItemsDelete(const std::string& requestId) {
  return {"delete from form_item where form in (select form from request where id=?)", {requestId}};
}

execAction formItemInsert(const FormItemWrite& item) {
  return {"insert into form_item(id,form,form_item_template,name,value,item_group,row_data_id) value "
          "(?,?,?,?,?,?,?)",
          {item.id, item.form, item.formItemTemplate, item.name, item.value, item.itemGroup, item.rowDataId}};
}

Result<std::vector<std::string>> requestFormRowDataIds(const std::string& requestId) {
  // Two items with row_data_id "a" and one with "b" give two ids, in no set order.
  auto rows = rowsOf<models::FormItemTable>(
      "select distinct row_data_id from form_item where form in (select form from request where id=?)", {requestId});
  if (!rows) return rows.error();
  std::vector<std::string> ids;
  ids.reserve(rows->size());
  for (auto& row : *rows) ids.push_back(std::move(row.rowDataId));
  return ids;
}

// --- form item templates ----------------------------------------------------------------

Result<std::vector<FormItemTemplateTable>> formItemsOfRequestTemplate(const std::string& requestTemplateId) {
  return rowsOf<FormItemTemplateTable>(
      "select * from form_item_template where form_template in (select form_template from request_template where "
      "id=?) order by item_group,sort",
      {requestTemplateId});
}

Result<std::vector<FormItemTemplateTable>> requestFormItemsByEntity(const std::string& requestId) {
  // Sorted by entity first, so the items of one entity come together; formItemsOfRequestTemplate
  // groups by item_group instead.
  return rowsOf<FormItemTemplateTable>(
      "select * from form_item_template where form_template in (select form_template from request_template where id "
      "in (select request_template from request where id=?)) order by entity,sort",
      {requestId});
}

Result<std::vector<FormItemTemplateTable>> formItemsByIds(const std::vector<std::string>& ids) {
  auto list = createListParams(ids, "");
  // The ids are bound as values, not written into the text. Rows come in no set order and an id
  // listed twice gives one row, so match them by id, not by position.
  return rowsOf<FormItemTemplateTable>("select * from form_item_template where id in (" + list.placeholders + ")",
                                       list.params);
}

Result<std::vector<FormItemTemplateTable>> displayNameItemsOfRequest(const std::string& requestId) {
  // Gives one record for each item_group that has a display-name item; a group without one is
  // absent.
  return rowsOf<FormItemTemplateTable>(
      "select item_group,group_concat(name,',') as name from form_item_template where in_display_name='yes' and "
      "form_template in (select form_template from request_template where id in (select request_template from "
      "request where id=?)) group by item_group",
      {requestId});
}

Result<std::vector<models::EntityNodeBindQueryObj>> taskItemGroupsOfRequestTemplate(
    const std::string& requestTemplateId) {
  // The distinct folds five items of one group into one row. The left join keeps a task template
  // whose form has no items, with a null item_group.
  return rowsOf<models::EntityNodeBindQueryObj>(
      "select distinct t1.node_def_id,t2.item_group from task_template t1 left join form_item_template t2 on "
      "t1.form_template=t2.form_template where t1.request_template=?",
      {requestTemplateId});
}

Result<std::vector<FormItemTemplateTable>> entityItemsOfRequestForms(const std::string& entity,
                                                                     const std::string& requestId) {
  // Task forms are found through the tasks the request has now; refItemsOfRequestForms takes the
  // task templates of the request's template, with or without a task. The distinct covers the four
  // columns, so one name with two data_options gives two rows.
  return rowsOf<FormItemTemplateTable>(
      "select distinct name,ref_package_name,ref_entity,data_options from form_item_template where entity=? and "
      "form_template in (select form_template from request_template where id in (select request_template from "
      "request where id=?) union select form_template from task_template where id in (select task_template from task "
      "where request=?))",
      {entity, requestId, requestId});
}

Result<std::vector<FormItemTemplateTable>> refItemsOfRequestForms(const std::string& entity, const std::string& name,
                                                                  const std::string& requestId) {
  // The bound values follow the question marks: entity, name, then the request id once for each
  // half of the union.
  return rowsOf<FormItemTemplateTable>(
      "select id,ref_package_name,ref_entity from form_item_template where entity=? and name=? and form_template in "
      "(select form_template from request_template where id in (select request_template from request where id=?)  "
      "union select form_template from task_template where request_template in (select request_template from request "
      "where id=?))",
      {entity, name, requestId, requestId});
}

Result<std::vector<FormItemTemplateTable>> requestFormItemsNamed(const std::string& entity, const std::string& name,
                                                                 const std::string& requestId) {
  // Looks in the form template of the request's own template and leaves task forms out.
  return rowsOf<FormItemTemplateTable>(
      "select * from form_item_template where entity=? and name=? and form_template in (select form_template from "
      "request_template where id in (select request_template from request where id=?))",
      {entity, name, requestId});
}

}  // namespace vetrik::store
