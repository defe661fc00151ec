// Records of tasks: the plugin interface that the platform core calls (form
// metadata, task creation and its answer, which is also the body of the
// approval callback), the task list and the task form save and approval.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "models/expire.hpp"
#include "models/platform.hpp"
#include "models/request.hpp"
#include "models/tables.hpp"

namespace vetrik::models {

// --- task form input (task.cache) -------------------------------------------------

// One attribute value of an entity of the task form.
struct PluginTaskFormValue {
  std::string formItemMetaId;
  std::string packageName;
  std::string entityName;
  std::string attrName;
  std::string oid;
  std::string entityDataId;
  std::string fullEntityDataId;
  boost::json::value attrValue;
};
BOOST_DESCRIBE_STRUCT(PluginTaskFormValue, (),
                      (formItemMetaId, packageName, entityName, attrName, oid, entityDataId, fullEntityDataId,
                       attrValue))

// One entity whose attributes the task form shows.
struct PluginTaskFormEntity {
  std::string formMetaId;
  std::string packageName;
  std::string entityName;
  std::string oid;
  std::string entityDataId;
  std::string fullEntityDataId;
  std::string entityDataState;
  std::string entityDataOp;
  std::string bindFlag;
  std::optional<std::vector<PluginTaskFormValue>> formItemValues;
};
BOOST_DESCRIBE_STRUCT(PluginTaskFormEntity, (),
                      (formMetaId, packageName, entityName, oid, entityDataId, fullEntityDataId, entityDataState,
                       entityDataOp, bindFlag, formItemValues))

// The task form input of a creation call, read from taskFormInput, kept in
// task.cache and written back with the saved values as taskFormOutput.
struct PluginTaskFormDto {
  std::string formMetaId;
  std::string procDefId;
  std::string procDefKey;
  int64_t procInstId = 0;
  std::string procInstKey;
  std::string taskNodeDefId;
  int64_t taskNodeInstId = 0;
  std::optional<std::vector<PluginTaskFormEntity>> formDataEntities;
};
BOOST_DESCRIBE_STRUCT(PluginTaskFormDto, (),
                      (formMetaId, procDefId, procDefKey, procInstId, procInstKey, taskNodeDefId, taskNodeInstId,
                       formDataEntities))

// --- task creation ---------------------------------------------------------------

// One task to create.
struct PluginTaskCreateRequestObj {
  std::string callbackParameter;
  std::string procInstId;
  std::string callbackUrl;
  std::string reporter;
  std::string handler;
  std::string roleName;
  std::string taskName;
  std::string taskDescription;
  std::string taskFormInput;
};
BOOST_DESCRIBE_STRUCT(PluginTaskCreateRequestObj, (),
                      (callbackParameter, procInstId, callbackUrl, reporter, handler, roleName, taskName,
                       taskDescription, taskFormInput))

// The body of a task creation call.
struct PluginTaskCreateRequest {
  std::string requestId;
  std::string dueDate;  // minutes, for inputs without a task form input
  std::vector<std::string> allowedOptions;
  std::vector<PluginTaskCreateRequestObj> inputs;
};
BOOST_DESCRIBE_STRUCT(PluginTaskCreateRequest, (), (requestId, dueDate, allowedOptions, inputs))

// The outcome of one input; in the approval callback, the approval's result.
struct PluginTaskCreateOutputObj {
  std::string callbackParameter;
  std::string comment;
  std::string taskFormOutput;
  std::string errorCode;
  std::string errorMessage;
  std::string errorDetail;
};
BOOST_DESCRIBE_STRUCT(PluginTaskCreateOutputObj, (),
                      (callbackParameter, comment, taskFormOutput, errorCode, errorMessage, errorDetail))
VETRIK_TAGS(PluginTaskCreateOutputObj, {"errorDetail", "errorDetail,omitempty", ""})

struct PluginTaskCreateOutput {
  std::string requestId;
  std::vector<std::string> allowedOptions;
  std::optional<std::vector<PluginTaskCreateOutputObj>> outputs;
};
BOOST_DESCRIBE_STRUCT(PluginTaskCreateOutput, (), (requestId, allowedOptions, outputs))
VETRIK_TAGS(PluginTaskCreateOutput, {"allowedOptions", "allowedOptions,omitempty", ""})

// The answer of a task creation call, and the body of the approval callback.
struct PluginTaskCreateResp {
  std::string resultCode;
  std::string resultMessage;
  PluginTaskCreateOutput results;
};
BOOST_DESCRIBE_STRUCT(PluginTaskCreateResp, (), (resultCode, resultMessage, results))

// --- form metadata of a task node ----------------------------------------------

struct TaskMetaResultItem {
  std::string formItemMetaId;
  std::string packageName;
  std::string entityName;
  std::string attrName;
};
BOOST_DESCRIBE_STRUCT(TaskMetaResultItem, (), (formItemMetaId, packageName, entityName, attrName))

struct TaskMetaResultData {
  std::string formMetaId;
  std::optional<std::vector<TaskMetaResultItem>> formItemMetas;
};
BOOST_DESCRIBE_STRUCT(TaskMetaResultData, (), (formMetaId, formItemMetas))

struct TaskMetaResult {
  std::string status;
  std::string message;
  TaskMetaResultData data;
};
BOOST_DESCRIBE_STRUCT(TaskMetaResult, (), (status, message, data))

// --- task list -----------------------------------------------------------------

// One entry of the task list.
struct TaskListObj {
  std::string id;
  std::string name;
  std::string description;
  std::string status;
  std::string request;
  std::string taskTemplate;
  std::string nodeDefId;
  std::string nodeName;
  int64_t emergency = 0;
  std::string result;
  std::string reporter;
  std::string reportTime;
  std::string reportRole;
  std::string handler;
  std::string nextOption;
  std::string choseOption;
  std::string createdBy;
  std::string createdTime;
  std::string updatedBy;
  std::string updatedTime;
  std::vector<std::string> operationOptions;
  std::string expireTime;
  std::vector<std::string> handleRoles;
  RequestTable requestObj;
  ExpireObj expireObj;
};
BOOST_DESCRIBE_STRUCT(TaskListObj, (),
                      (id, name, description, status, request, taskTemplate, nodeDefId, nodeName, emergency, result,
                       reporter, reportTime, reportRole, handler, nextOption, choseOption, createdBy, createdTime,
                       updatedBy, updatedTime, operationOptions, expireTime, handleRoles, requestObj, expireObj))
// The list never reads these columns: they stay empty.
VETRIK_TAGS(TaskListObj, {"nodeDefId", "", "-"}, {"result", "", "-"}, {"nextOption", "", "-"},
            {"choseOption", "", "-"})

// What a change of a task that matched no row is answered by: the task's
// status, handler, last update and approval claim (empty when none).
struct TaskClaimState {
  std::string status;
  std::string handler;
  std::string updatedBy;
  std::string updatedTime;
  std::string approveClaim;
};
BOOST_DESCRIBE_STRUCT(TaskClaimState, (), (status, handler, updatedBy, updatedTime, approveClaim))

// --- saving and approval ---------------------------------------------------------

// The item-group tables of a task form are RequestPreDataTableObj (models/request.hpp).

// The body of the save and approve routes.
struct TaskApproveParam {
  std::vector<RequestPreDataTableObj> formData;
  std::string comment;
  std::string choseOption;
};
BOOST_DESCRIBE_STRUCT(TaskApproveParam, (), (formData, comment, choseOption))


// One form_item row of a task form with the data type and element type of its template.
struct TaskFormItemQueryObj {
  std::string id;
  std::string form;
  std::string formItemTemplate;
  std::string name;
  std::string value;
  std::string itemGroup;
  std::string rowDataId;
  std::string attrDefDataType;
  std::string elementType;
};
BOOST_DESCRIBE_STRUCT(TaskFormItemQueryObj, (),
                      (id, form, formItemTemplate, name, value, itemGroup, rowDataId, attrDefDataType, elementType))

}  // namespace vetrik::models
