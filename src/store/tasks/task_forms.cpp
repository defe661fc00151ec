/*
 * Reads form item templates and form_item rows, and writes those rows back. The template readers
 * start from a process node, a form template or a task template; the row readers start from a
 * form, a task or a request. writeFormItem runs inside a transaction that its caller has opened,
 * so the form rows are kept or dropped together with the task row. saveTaskForm uses it that way:
 * it changes the task row first and then passes on its items one by one.
 */
#include "store/tasks/task_forms.hpp"

#include "store/reads.hpp"

namespace vetrik::store {

using models::FormItemTable;
using models::FormItemTemplateTable;

Result<int64_t> writeFormItem(Tx& tx, const FormItemWrite& item) {
  // The saved flag decides between the two statements. A saved row is found by form, row id and
  // name together, and only its value changes; its item group and template stay as first inserted.
  if (item.saved) {
    return tx.Exec("update form_item set value=? where form=? and row_data_id=? and name=?",
                   {item.value, item.form, item.rowDataId, item.name});
  }
  execAction insert = formItemInsert(item);
  return tx.Exec(insert.Sql, insert.Param);
}

// --- form item templates ---------------------------------------------------------

Result<std::vector<FormItemTemplateTable>> nodeFormItemTemplates(const std::string& procInstId,
                                                                 const std::string& nodeDefId) {
  // The innermost select goes from the process instance to its request template, the next one to
  // the task template at the node, and the outer one to the items. As "in" tests membership, an
  // item comes back once even if several task templates share its form template.
  return rowsOf<FormItemTemplateTable>(
      "select * from form_item_template where form_template in (select form_template from "
      "task_template where node_def_id=? and request_template in (select request_template from "
      "request where proc_instance_id=?))",
      {nodeDefId, procInstId});
}

Result<std::vector<FormItemTemplateTable>> customFormItemTemplatesOf(const std::string& formTemplateId) {
  return rowsOf<FormItemTemplateTable>("select * from form_item_template where entity='' and form_template=?",
                                       {formTemplateId});
}

Result<std::vector<FormItemTemplateTable>> taskTemplateFormItems(const std::string& taskTemplateId) {
  return rowsOf<FormItemTemplateTable>(
      "select * from form_item_template where form_template in (select form_template from "
      "task_template where id=?) order by item_group,sort",
      {taskTemplateId});
}

// --- form rows -----------------------------------------------------------------

Result<std::vector<FormItemTable>> requestFormItemsOf(const std::string& requestId,
                                                      const std::vector<FormItemTemplateTable>& items) {
  // Builds one pair test per item, with the parameters in the order of the placeholders. Two items
  // give "(item_group=? and name=?) or (item_group=? and name=?)" and four parameters, and the
  // request id twice makes six. At least one item is needed, since the conditions stand in
  // parentheses of their own.
  std::string conditions;
  std::vector<Value> params;
  for (const auto& item : items) {
    if (!conditions.empty()) conditions += " or ";
    conditions += "(item_group=? and name=?)";
    params.emplace_back(item.itemGroup);
    params.emplace_back(item.name);
  }
  // Bound twice because the union asks for the request's own form and, separately, for the forms
  // of its tasks.
  params.emplace_back(requestId);
  params.emplace_back(requestId);
  return rowsOf<FormItemTable>("select * from form_item where (" + conditions +
                                   ") and form in (select form from request where id=? union select form from task "
                                   "where request=?) order by item_group,name,id desc",
                               params);
}

Result<std::vector<FormItemTable>> taskFormItems(const std::string& taskId) {
  return rowsOf<FormItemTable>("select * from form_item where form in (select form from task where id=?)", {taskId});
}

Result<std::vector<FormItemTable>> formItemsByRow(const std::string& formId) {
  return rowsOf<FormItemTable>("select * from form_item where form=? order by item_group,row_data_id", {formId});
}

Result<std::vector<models::TaskFormItemQueryObj>> formItemsWithTypes(const std::string& formId) {
  // The left join keeps a row whose item template is not found; its two type columns are then
  // NULL.
  return rowsOf<models::TaskFormItemQueryObj>(
      "select t1.*,t2.attr_def_data_type,t2.element_type from form_item t1 left join "
      "form_item_template t2 on t1.form_item_template=t2.id where form=?",
      {formId});
}

Result<bool> saveTaskForm(const models::TaskTable& task, const std::string& staleBefore,
                          const std::string& claimToken, const std::vector<FormItemWrite>& items) {
  bool refused = false;
  Error err = withTransaction([&](Tx& tx) -> Error {
    refused = false;  // a run again answers by its own outcome
    // The task row first: the update locks it, and its condition sees the
    // status and the claim as the other servers left them.
    auto saved = tx.Exec("update task set `result`=?,chose_option=?,updated_by=?,updated_time=? where id=? and "
                         "status<>'done' and (approve_claim is null or approve_claim<? or approve_claim=?)",
                         {task.result, task.choseOption, task.updatedBy, task.updatedTime, task.id, staleBefore,
                          claimToken});
    if (!saved) return saved.error();
    if (*saved == 0) {
      refused = true;
      // Returning an error is what makes withTransaction undo the run; the flag tells this case
      // apart from a failed statement.
      return Error("refused");
    }
    for (const auto& item : items) {
      auto written = writeFormItem(tx, item);
      if (!written) return written.error();
    }
    return {};
  });
  // Tested before err, because a refusal also arrives there as an error and callers must get false
  // for it.
  if (refused) return false;
  if (err) return err;
  return true;
}

}  // namespace vetrik::store
