/*
 * Reads and writes for form templates and their items. The reads query at once and hand back a
 * Result. The writes only build execAction values, SQL plus parameters in placeholder order, and
 * change nothing until a caller runs them. Insert and update of an item share one value list, so
 * their column lists must stay in step with it. Copying a form mixes both kinds: it reads the item
 * ids first, then returns statements that must run in the order given.
 */
#include "store/templates/form_template_rows.hpp"

#include <utility>

#include "shared/guid/guid.hpp"
#include "store/reads.hpp"

namespace vetrik::store {

using models::FormItemTemplateTable;
using models::FormTemplateTable;

namespace {

// The item's values from name to multiple, in the column order of the item
// statements.
std::vector<Value> itemValues(const FormItemTemplateTable& item) {
  // The 25 values bind by position, so a column added, dropped or moved here needs the same change
  // in insertFormItemTemplate and updateFormItemTemplate. Swapping two of them would write values
  // into the wrong columns.
  return {item.name,          item.description,   item.itemGroup,  item.itemGroupName,  item.defaultValue,
          item.sort,          item.packageName,   item.entity,     item.attrDefId,      item.attrDefName,
          item.attrDefDataType, item.elementType, item.title,      item.width,          item.refPackageName,
          item.refEntity,     item.dataOptions,   item.required,   item.regular,        item.isEdit,
          item.isView,        item.isOutput,      item.inDisplayName, item.isRefInside, item.multiple};
}

// The forms of a request template and of its task templates, as a subquery
// of the template id given twice.
constexpr const char* kFormsOfTemplate =
    "select form_template from request_template where id=? union select form_template from task_template where "
    "request_template=?";

}  // namespace

// --- reads ----------------------------------------------------------------------------

Result<std::optional<FormTemplateTable>> formTemplateById(const std::string& id) {
  return firstOf(rowsOf<FormTemplateTable>("select * from form_template where id=?", {id}));
}

// Only id and updated_time are selected, so the other fields of the returned row hold nothing from
// the database.
Result<std::optional<FormTemplateTable>> formTemplateUpdatedTime(const std::string& id) {
  return firstOf(rowsOf<FormTemplateTable>("select id,updated_time from form_template where id=?", {id}));
}

// Running on tx lets the check see rows the same transaction has already written.
Result<bool> formTemplateExists(Tx& tx, const std::string& id) {
  return anyRow(tx, "select id from form_template where id=?", {id});
}

Result<std::vector<FormItemTemplateTable>> formItemTemplates(const std::string& formTemplateId) {
  return rowsOf<FormItemTemplateTable>("select * from form_item_template where form_template=?", {formTemplateId});
}

// Only the id field of each row comes from the query; formTemplateCopy needs no more, since it
// copies the other columns inside the database.
Result<std::vector<FormItemTemplateTable>> formItemTemplateIds(const std::string& formTemplateId) {
  return rowsOf<FormItemTemplateTable>("select id from form_item_template where form_template=?", {formTemplateId});
}

Result<bool> formTemplateOfAnotherTemplate(const std::string& formId, const std::string& templateId) {
  // The first half looks at request templates, the second at task templates, and one row from
  // either is enough. The null test is needed because null<>? is not true in SQL, so a task
  // template without a request template would otherwise be missed. For a form used only by a task
  // template of A, asking with A gives false and asking with B gives true.
  return anyRow(
      "select t.id from form_template f join request_template t on t.form_template=f.id where f.id=? and t.id<>? "
      "union select t.id from form_template f join task_template t on t.form_template=f.id where f.id=? and "
      "(t.request_template is null or t.request_template<>?) limit 1",
      {formId, templateId, formId, templateId});
}

Result<std::vector<FormTemplateTable>> formTemplatesOf(const std::string& requestTemplateId) {
  // The id is bound twice, once for each half of the union. A template with no form adds a null to
  // the list, which matches no form_template row.
  return rowsOf<FormTemplateTable>(std::string("select * from form_template where id in (") + kFormsOfTemplate + ")",
                                   {requestTemplateId, requestTemplateId});
}

Result<std::vector<models::FormItemTemplateExport>> formItemTemplatesOfRequestTemplate(const std::string& requestTemplateId) {
  // Going through form_template limits the result to items whose form row exists, so it covers the
  // same forms as formTemplatesOf.
  return rowsOf<models::FormItemTemplateExport>(
      std::string("select * from form_item_template where form_template in (select id from form_template where id "
                  "in (") + kFormsOfTemplate + "))",
      {requestTemplateId, requestTemplateId});
}

// --- writes ---------------------------------------------------------------------------

execAction insertFormTemplate(const std::string& id, const std::string& name, const std::string& description,
                             const std::string& user, const std::string& now) {
  // User and now are bound twice, so a new form starts with equal created and updated values. That
  // updated_time is what the first guarded save has to present.
  return {"insert into form_template(id,name,description,created_by,created_time,updated_by,updated_time) "
          "value (?,?,?,?,?,?,?)",
          {id, name, description, user, now, user, now}};
}

execAction insertFormItemTemplate(const FormItemTemplateTable& item, const std::string& id, const std::string& formId) {
  // These two must come first, ahead of the shared values, because the column list starts with id
  // and form_template: 2 + 25 = 27 parameters.
  std::vector<Value> params{id, formId};
  auto values = itemValues(item);
  params.insert(params.end(), values.begin(), values.end());
  return {"insert into form_item_template(id,form_template,name,description,item_group,item_group_name,default_value,"
          "sort,package_name,entity,attr_def_id,attr_def_name,attr_def_data_type,element_type,title,width,"
          "ref_package_name,ref_entity,data_options,required,regular,is_edit,is_view,is_output,in_display_name,"
          "is_ref_inside,multiple) value (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
          std::move(params)};
}

execAction updateFormItemTemplate(const FormItemTemplateTable& item, const std::string& formId) {
  std::vector<Value> params = itemValues(item);
  // The where clause follows the set list, so the item id and then the form id go after the 25
  // shared values.
  params.emplace_back(item.id);
  params.emplace_back(formId);
  return {"update form_item_template set name=?,description=?,item_group=?,item_group_name=?,default_value=?,sort=?,"
          "package_name=?,entity=?,attr_def_id=?,attr_def_name=?,attr_def_data_type=?,element_type=?,title=?,width=?,"
          "ref_package_name=?,ref_entity=?,data_options=?,required=?,regular=?,is_edit=?,is_view=?,is_output=?,"
          "in_display_name=?,is_ref_inside=?,multiple=? where id=? and form_template=?",
          std::move(params)};
}

execAction updateFormTemplateIfUnchanged(const models::FormTemplateDto& form) {
  // This is an optimistic lock. If two editors both loaded the form with time T1, the first save
  // matches and stores its nowTime T2; the second still sends T1 and matches no row. The coalesce
  // lets a form whose stored time is null match an empty form.updatedTime, as a plain comparison
  // with null would never be true.
  return {"update form_template set name=?,description=?,updated_by=?,updated_time=? where id=? and "
          "coalesce(updated_time,'')=?",
          {form.name, form.description, form.updatedBy, form.nowTime, form.id, form.updatedTime}};
}

// The filled values go first, while the item they refer to still exists; the item row follows.
// Both statements belong in one transaction, or a failure between them loses values but keeps the
// item.
std::vector<execAction> deleteFormItemTemplate(const std::string& itemId) {
  return {{"delete from form_item where form_item_template=?", {itemId}},
          {"delete from form_item_template where id=?", {itemId}}};
}

Result<std::vector<execAction>> formTemplateCopy(const std::string& sourceFormTemplate,
                                                const std::string& targetFormTemplate) {
  auto items = formItemTemplateIds(sourceFormTemplate);
  // A failed read ends the copy here, so a caller never receives a partial list of statements.
  if (!items) return items.error();
  std::vector<execAction> statements;
  // The form row comes before the items that refer to it. Creator, changer and both times are
  // taken from the source, so a later guarded save of the copy must present the source's updated
  // time.
  statements.push_back({"insert into form_template(id,name,description,created_by,created_time,updated_by,"
                        "updated_time) select ?,name,description,created_by,created_time,updated_by,updated_time "
                        "from form_template where id=?",
                        {targetFormTemplate, sourceFormTemplate}});
  // One new id per item, paired by index below. A form with 3 items yields 4 statements; a form
  // without items yields just the form insert.
  auto ids = guid::CreateGuidList(static_cast<int>(items->size()));
  for (size_t i = 0; i < items->size(); ++i) {
    // The values are copied by the database when the statement runs, not from the rows read above.
    // An item edited in between is copied with its new values, one deleted in between inserts
    // nothing, and one added in between is not copied. Both column lists must keep the same order.
    statements.push_back(
        {"insert into form_item_template(id,form_template,name,description,default_value,sort,package_name,entity,"
         "attr_def_id,attr_def_name,attr_def_data_type,element_type,title,width,ref_package_name,ref_entity,"
         "data_options,required,regular,is_edit,is_view,is_output,item_group,item_group_name,in_display_name,"
         "is_ref_inside,multiple) select ?,?,name,description,default_value,sort,package_name,entity,attr_def_id,"
         "attr_def_name,attr_def_data_type,element_type,title,width,ref_package_name,ref_entity,data_options,required,"
         "regular,is_edit,is_view,is_output,item_group,item_group_name,in_display_name,is_ref_inside,multiple from "
         "form_item_template where id=?",
         {ids[i], targetFormTemplate, (*items)[i].id}});
  }
  return statements;
}

}  // namespace vetrik::store
