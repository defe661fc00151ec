// The records that the platform core stand-in reads from Vetrik and sends to
// it: the start body of an instance, and the plugin interface of task nodes.
// They are kept apart from Vetrik's own records on purpose: the stand-in reads
// what Vetrik sends the way the platform core does, so a key that Vetrik
// changes shows up in the tests instead of changing on both sides at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace vetrik::standin {

struct StartAttrValue {
  std::string attrDefId;
  std::string attrName;
  std::string dataType;
  boost::json::value dataValue;
};
BOOST_DESCRIBE_STRUCT(StartAttrValue, (), (attrDefId, attrName, dataType, dataValue))

struct StartEntity {
  std::optional<std::vector<StartAttrValue>> attrValues;
  std::string bindFlag;
  std::string entityDataId;
  std::string entityDataOp;
  std::string entityDataState;
  std::string entityDefId;
  std::string entityName;
  std::string entityDisplayName;
  boost::json::value fullEntityDataId;
  std::string oid;
  std::string packageName;
};
BOOST_DESCRIBE_STRUCT(StartEntity, (), (attrValues, bindFlag, entityDataId, entityDataOp, entityDataState,
                                        entityDefId, entityName, entityDisplayName, fullEntityDataId, oid, packageName))

struct StartBinding {
  std::string nodeId;
  std::string nodeDefId;
  std::string oid;
  std::string entityDataId;
  std::string bindFlag;
};
BOOST_DESCRIBE_STRUCT(StartBinding, (), (nodeId, nodeDefId, oid, entityDataId, bindFlag))

// The start body of a process instance.
struct StartBody {
  std::string procDefId;
  std::string procDefKey;
  std::string rootEntityOid;
  std::optional<std::vector<StartEntity>> entities;
  std::optional<std::vector<StartBinding>> bindings;
};
BOOST_DESCRIBE_STRUCT(StartBody, (), (procDefId, procDefKey, rootEntityOid, entities, bindings))

// --- the plugin interface of Vetrik ---------------------------------------------

struct TaskMetaItem {
  std::string formItemMetaId;
  std::string packageName;
  std::string entityName;
  std::string attrName;
};
BOOST_DESCRIBE_STRUCT(TaskMetaItem, (), (formItemMetaId, packageName, entityName, attrName))

struct TaskMetaData {
  std::string formMetaId;
  std::optional<std::vector<TaskMetaItem>> formItemMetas;
};
BOOST_DESCRIBE_STRUCT(TaskMetaData, (), (formMetaId, formItemMetas))

struct TaskMeta {
  std::string status;
  std::string message;
  TaskMetaData data;
};
BOOST_DESCRIBE_STRUCT(TaskMeta, (), (status, message, data))

struct TaskFormValue {
  std::string formItemMetaId;
  std::string packageName;
  std::string entityName;
  std::string attrName;
  std::string oid;
  std::string entityDataId;
  boost::json::value fullEntityDataId;
  boost::json::value attrValue;
};
BOOST_DESCRIBE_STRUCT(TaskFormValue, (), (formItemMetaId, packageName, entityName, attrName, oid, entityDataId,
                                          fullEntityDataId, attrValue))

struct TaskFormEntity {
  std::string formMetaId;
  std::string packageName;
  std::string entityName;
  std::string oid;
  std::string entityDataId;
  boost::json::value fullEntityDataId;
  std::string entityDataState;
  std::string entityDataOp;
  std::string bindFlag;
  std::vector<TaskFormValue> formItemValues;
};
BOOST_DESCRIBE_STRUCT(TaskFormEntity, (), (formMetaId, packageName, entityName, oid, entityDataId, fullEntityDataId,
                                           entityDataState, entityDataOp, bindFlag, formItemValues))

// The task form input of a task, sent as JSON text.
struct TaskForm {
  std::string formMetaId;
  std::string procDefId;
  std::string procDefKey;
  int64_t procInstId = 0;
  std::string procInstKey;
  std::string taskNodeDefId;
  int64_t taskNodeInstId = 0;
  std::vector<TaskFormEntity> formDataEntities;
};
BOOST_DESCRIBE_STRUCT(TaskForm, (), (formMetaId, procDefId, procDefKey, procInstId, procInstKey, taskNodeDefId,
                                     taskNodeInstId, formDataEntities))

struct TaskCreateInput {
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
BOOST_DESCRIBE_STRUCT(TaskCreateInput, (), (callbackParameter, procInstId, callbackUrl, reporter, handler, roleName,
                                            taskName, taskDescription, taskFormInput))

struct TaskCreateRequest {
  std::string requestId;
  std::string dueDate;
  std::vector<std::string> allowedOptions;
  std::vector<TaskCreateInput> inputs;
};
BOOST_DESCRIBE_STRUCT(TaskCreateRequest, (), (requestId, dueDate, allowedOptions, inputs))

struct TaskCreateOutputObj {
  std::string callbackParameter;
  std::string comment;
  std::string taskFormOutput;
  std::string errorCode;
  std::string errorMessage;
  std::string errorDetail;
};
BOOST_DESCRIBE_STRUCT(TaskCreateOutputObj, (), (callbackParameter, comment, taskFormOutput, errorCode, errorMessage,
                                                errorDetail))

struct TaskCreateOutput {
  std::string requestId;
  std::optional<std::vector<std::string>> allowedOptions;
  std::optional<std::vector<TaskCreateOutputObj>> outputs;
};
BOOST_DESCRIBE_STRUCT(TaskCreateOutput, (), (requestId, allowedOptions, outputs))

// The answer of a task creation, and the body of an approval callback.
struct TaskCreateResp {
  std::string resultCode;
  std::string resultMessage;
  TaskCreateOutput results;
};
BOOST_DESCRIBE_STRUCT(TaskCreateResp, (), (resultCode, resultMessage, results))

}  // namespace vetrik::standin
