// The statements of the forms of requests: the form row of a new request, the
// form_item rows its data cache is stored as, and the reads of the form item
// templates that a request's forms are made of (by request, template or id).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "models/request.hpp"
#include "models/tables.hpp"
#include "store/engine.hpp"

namespace vetrik::store {

// --- form and form_item rows ----------------------------------------------------------

// Inserts the form row of a new request.
Error insertForm(Tx& tx, const models::FormTable& form);

// One form row to write: a new row's values, or with saved set the value of
// the row of form, rowDataId and name that is stored already (id,
// formItemTemplate and itemGroup are not used then).
struct FormItemWrite {
  std::string id;  // a new row's id
  std::string form;
  std::string formItemTemplate;
  std::string name;
  Value value;
  std::string itemGroup;
  std::string rowDataId;
  bool saved = false;
};
// The statement that deletes the form rows of the request's form.
execAction requestFormItemsDelete(const std::string& requestId);
// The statement that inserts one form row.
execAction formItemInsert(const FormItemWrite& item);

// The row data ids of the request's form rows, each once ("" for none).
Result<std::vector<std::string>> requestFormRowDataIds(const std::string& requestId);

// --- form item templates ----------------------------------------------------------------

// The form items of the request template's form, by item group, then sort.
Result<std::vector<models::FormItemTemplateTable>> formItemsOfRequestTemplate(const std::string& requestTemplateId);
// The form items of the form of the request's template, by entity, then sort.
Result<std::vector<models::FormItemTemplateTable>> requestFormItemsByEntity(const std::string& requestId);
// The items of the given ids.
Result<std::vector<models::FormItemTemplateTable>> formItemsByIds(const std::vector<std::string>& ids);
// Per item group of the form of the request's template, the names of its
// items shown in a row's display name, joined with "," (item group and name
// alone are set).
Result<std::vector<models::FormItemTemplateTable>> displayNameItemsOfRequest(const std::string& requestId);
// The item groups of the forms of the template's task templates, by node definition id.
Result<std::vector<models::EntityNodeBindQueryObj>> taskItemGroupsOfRequestTemplate(
    const std::string& requestTemplateId);

// Of the forms of the request's template and of its tasks' task templates,
// the distinct name, referenced package and entity and data options of the
// items of the entity.
Result<std::vector<models::FormItemTemplateTable>> entityItemsOfRequestForms(const std::string& entity,
                                                                             const std::string& requestId);
// Of the forms of the request's template and of all task templates of that
// template, the id, referenced package and entity of the item of the entity
// and name.
Result<std::vector<models::FormItemTemplateTable>> refItemsOfRequestForms(const std::string& entity,
                                                                          const std::string& name,
                                                                          const std::string& requestId);
// The items of the entity and name of the form of the request's template.
Result<std::vector<models::FormItemTemplateTable>> requestFormItemsNamed(const std::string& entity,
                                                                         const std::string& name,
                                                                         const std::string& requestId);

}  // namespace vetrik::store
