#include "services/templates/form_template.hpp"

#include <set>

#include "common/log/log.hpp"
#include "services/templates/request_template.hpp"
#include "shared/guid/guid.hpp"

namespace vetrik::services {

using namespace store;

using models::FormItemTemplateTable;
using models::FormTemplateDto;

namespace {

// The item's values from name to multiple, in the column order of the item
// statements.
std::vector<Value> itemValues(const FormItemTemplateTable& item) {
  return {item.name,          item.description,   item.itemGroup,  item.itemGroupName,  item.defaultValue,
          item.sort,          item.packageName,   item.entity,     item.attrDefId,      item.attrDefName,
          item.attrDefDataType, item.elementType, item.title,      item.width,          item.refPackageName,
          item.refEntity,     item.dataOptions,   item.required,   item.regular,        item.isEdit,
          item.isView,        item.isOutput,      item.inDisplayName, item.isRefInside, item.multiple};
}

Statement itemInsertAction(const FormItemTemplateTable& item, const std::string& id, const std::string& formId) {
  std::vector<Value> params{id, formId};
  auto values = itemValues(item);
  params.insert(params.end(), values.begin(), values.end());
  return {"insert into form_item_template(id,form_template,name,description,item_group,item_group_name,default_value,"
          "sort,package_name,entity,attr_def_id,attr_def_name,attr_def_data_type,element_type,title,width,"
          "ref_package_name,ref_entity,data_options,required,regular,is_edit,is_view,is_output,in_display_name,"
          "is_ref_inside,multiple) value (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
          std::move(params)};
}

// An item update is bound to its form, so that no save changes another form's items.
Statement itemUpdateAction(const FormItemTemplateTable& item, const std::string& formId) {
  std::vector<Value> params = itemValues(item);
  params.emplace_back(item.id);
  params.emplace_back(formId);
  return {"update form_item_template set name=?,description=?,item_group=?,item_group_name=?,default_value=?,sort=?,"
          "package_name=?,entity=?,attr_def_id=?,attr_def_name=?,attr_def_data_type=?,element_type=?,title=?,width=?,"
          "ref_package_name=?,ref_entity=?,data_options=?,required=?,regular=?,is_edit=?,is_view=?,is_output=?,"
          "in_display_name=?,is_ref_inside=?,multiple=? where id=? and form_template=?",
          std::move(params)};
}

constexpr const char* kStaleFormSave = "Update time validate fail,please refersh data ";

}  // namespace

Error runFormTemplateUpdate(const std::vector<Statement>& actions) {
  return withTransaction([&](Tx& tx) -> Error {
    for (size_t i = 0; i < actions.size(); ++i) {
      auto done = tx.Exec(actions[i].sql, actions[i].params);
      if (!done) return done.error();
      if (i == 0 && *done == 0) return Error(kStaleFormSave);
    }
    return {};
  });
}

Error GetRequestFormTemplate(const std::string& requestTemplateId, FormTemplateDto& out) {
  out = FormTemplateDto{};
  auto tpl = getSimpleRequestTemplate(requestTemplateId);
  if (!tpl) return tpl.error();
  std::vector<models::FormTemplateTable> forms;
  if (Error err = Query(forms, "select * from form_template where id=?", {tpl->formTemplate})) {
    return Error(strf("Try to query form template table fail,%s ", err));
  }
  if (forms.empty()) {
    serverLogger->warn("Can not find any data in form template", {logger::String("id", requestTemplateId)});
    return {};
  }
  const auto& form = forms.front();
  out.id = form.id;
  out.name = form.name;
  out.description = form.description;
  out.updatedBy = form.updatedBy;
  out.updatedTime = form.updatedTime;
  out.expireDay = tpl->expireDay;
  std::vector<FormItemTemplateTable> items;
  if (!Query(items, "select * from form_item_template where form_template=?", {tpl->formTemplate})) {
    out.items = std::move(items);
  }
  return {};
}

std::pair<std::vector<Statement>, std::string> getFormTemplateCreateActions(const FormTemplateDto& form) {
  std::string formId = guid::CreateGuid();
  auto itemIds = guid::CreateGuidList(static_cast<int>(form.items.size()));
  std::vector<Statement> actions;
  actions.push_back({"insert into form_template(id,name,description,created_by,created_time,updated_by,updated_time) "
                     "value (?,?,?,?,?,?,?)",
                     {formId, form.name, form.description, form.updatedBy, form.nowTime, form.updatedBy,
                      form.nowTime}});
  for (size_t i = 0; i < form.items.size(); ++i) actions.push_back(itemInsertAction(form.items[i], itemIds[i], formId));
  return {std::move(actions), formId};
}

Result<std::vector<Statement>> getFormTemplateUpdateActions(FormTemplateDto& form) {
  std::vector<models::FormTemplateTable> stored;
  if (Error err = Query(stored, "select id,updated_time from form_template where id=?", {form.id})) {
    return Error(strf("Try to query form template table fail,%s ", err));
  }
  if (stored.empty()) return Error(strf("Can not find any form template with id=%s ", form.id));
  if (stored.front().updatedTime != form.updatedTime) return Error(kStaleFormSave);

  std::vector<Statement> actions;
  // The time is checked again by the update itself: a save that read the same
  // time and committed meanwhile has changed it, and this one then matches no row.
  actions.push_back({"update form_template set name=?,description=?,updated_by=?,updated_time=? where id=? and "
                     "coalesce(updated_time,'')=?",
                     {form.name, form.description, form.updatedBy, form.nowTime, form.id, form.updatedTime}});
  auto newIds = guid::CreateGuidList(static_cast<int>(form.items.size()));
  // The items that the save deletes when the list leaves them out; a failed
  // read would keep removed items alive, so it fails the save.
  std::vector<FormItemTemplateTable> storedItems;
  if (Error err = Query(storedItems, "select id from form_item_template where form_template=?", {form.id})) {
    return Error(strf("Try to query form item template table fail,%s ", err));
  }
  for (size_t i = 0; i < form.items.size(); ++i) {
    auto& item = form.items[i];
    if (!item.id.empty()) {
      actions.push_back(itemUpdateAction(item, form.id));
    } else {
      item.id = newIds[i];
      actions.push_back(itemInsertAction(item, item.id, form.id));
    }
  }
  std::set<std::string> kept;
  for (const auto& item : form.items) kept.insert(item.id);
  for (const auto& s : storedItems) {
    if (kept.count(s.id)) continue;
    actions.push_back({"delete from form_item where form_item_template=?", {s.id}});
    actions.push_back({"delete from form_item_template where id=?", {s.id}});
  }
  return actions;
}

Error CreateRequestFormTemplate(FormTemplateDto& form, const std::string& requestTemplateId) {
  form.nowTime = nowTimeStamp();
  auto [actions, formId] = getFormTemplateCreateActions(form);
  actions.push_back({"update request_template set form_template=?,expire_day=?,description=? where id=?",
                     {formId, form.expireDay, form.description, requestTemplateId}});
  actions.push_back(getSetRequestTemplateToCreatedAction(requestTemplateId, form.updatedBy, form.nowTime));
  return transactionWithoutForeignCheck(actions);
}

Error UpdateRequestFormTemplate(FormTemplateDto& form, const std::string& requestTemplateId) {
  auto tpl = getSimpleRequestTemplate(requestTemplateId);
  if (!tpl) return tpl.error();
  // Only the template's own form can be saved through it.
  if (tpl->formTemplate.empty() || tpl->formTemplate != form.id) {
    return Error(strf("Can not find any form template with id=%s ", form.id));
  }
  form.nowTime = nowTimeStamp();
  auto actions = getFormTemplateUpdateActions(form);
  if (!actions) return actions.error();
  actions->push_back({"update request_template set expire_day=?,description=? where id=?",
                      {form.expireDay, form.description, requestTemplateId}});
  actions->push_back(getSetRequestTemplateToCreatedAction(requestTemplateId, form.updatedBy, form.nowTime));
  return runFormTemplateUpdate(*actions);
}

}  // namespace vetrik::services
