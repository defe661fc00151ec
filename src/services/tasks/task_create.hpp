// The plugin interface that the platform core calls at its task nodes: the
// form metadata of a task node and the creation of a task with its form.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "models/tables.hpp"
#include "models/task.hpp"

namespace vetrik::services {

struct TaskFormStruct {
  std::string formMetaId;
  std::vector<models::TaskMetaResultItem> items;
};
Result<TaskFormStruct> GetTaskFormStruct(const std::string& procInstId, const std::string& nodeDefId);

struct PluginTaskCreateResult {
  models::PluginTaskCreateOutputObj output;  // exists on every path
  std::string taskId;
  Error err;
};
PluginTaskCreateResult PluginTaskCreate(const models::PluginTaskCreateRequestObj& input,
                                        const std::string& callbackRequestId, const std::string& dueDate,
                                        const std::vector<std::string>& allowedOptions);

// Items of a form template by id; empty when the read fails.
std::map<std::string, models::FormItemTemplateTable> getFormItemTemplateMap(const std::string& formTemplateId);
// The latest value of each custom item (no entity) of the form template in
// the request's forms, as new rows of the form formId.
Result<std::vector<models::FormItemTable>> getLastCustomFormItem(const std::string& requestId,
                                                                 const std::string& formTemplateId,
                                                                 const std::string& formId);
// ",r1,r2," from "r1,r2" (empty parts dropped); "" when no role is named.
std::string remakeTaskReportRole(const std::string& roleName);

}  // namespace vetrik::services
