// The statements of task forms: the form item templates a task form is built
// from, its form_item rows, and the save of a task form (the task's result
// with its form rows, in one transaction).
#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"
#include "models/tables.hpp"
#include "models/task.hpp"
#include "store/engine.hpp"
#include "store/requests/form_rows.hpp"

namespace vetrik::store {

// Writes the row: an insert of a new row, or the update of a saved one's value.
Result<int64_t> writeFormItem(Tx& tx, const FormItemWrite& item);

// --- form item templates ---------------------------------------------------------

// The items of the form template of the task template at the node nodeDefId
// of the request template of the request with process instance procInstId.
Result<std::vector<models::FormItemTemplateTable>> nodeFormItemTemplates(const std::string& procInstId,
                                                                         const std::string& nodeDefId);
// The custom items (no entity) of a form template.
Result<std::vector<models::FormItemTemplateTable>> customFormItemTemplatesOf(const std::string& formTemplateId);
// The items of the form template of a task template, by item group and sort.
Result<std::vector<models::FormItemTemplateTable>> taskTemplateFormItems(const std::string& taskTemplateId);

// --- form rows -----------------------------------------------------------------

// The form rows of the items' item groups and names in the forms of the
// request and of its tasks, by item group and name, newest first.
Result<std::vector<models::FormItemTable>> requestFormItemsOf(const std::string& requestId,
                                                              const std::vector<models::FormItemTemplateTable>& items);
// The form rows of the task's form.
Result<std::vector<models::FormItemTable>> taskFormItems(const std::string& taskId);
// The rows of a form, by item group and row id.
Result<std::vector<models::FormItemTable>> formItemsByRow(const std::string& formId);
// The rows of a form with the data type and element type of their item templates.
Result<std::vector<models::TaskFormItemQueryObj>> formItemsWithTypes(const std::string& formId);

// The save of a task form in one transaction: the task's result, chosen
// option and last update (task.id, result, choseOption, updatedBy,
// updatedTime) first, on condition that the task is not done and is held by
// no approval claim, an abandoned one (below staleBefore) or claimToken's;
// then the form rows in order. False, with nothing changed, when the task's
// row did not match.
Result<bool> saveTaskForm(const models::TaskTable& task, const std::string& staleBefore,
                          const std::string& claimToken, const std::vector<FormItemWrite>& items);

}  // namespace vetrik::store
