// Records of requests: the data cache, the bind cache, the start body, and the
// answers of the request routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "models/platform.hpp"
#include "models/tables.hpp"

namespace vetrik::models {

// --- data cache (request.cache) ------------------------------------------------

// One item-group table of a form: its title items and its rows.
struct RequestPreDataTableObj {
  std::string packageName;
  std::string entity;
  std::string itemGroup;
  std::string itemGroupName;
  std::vector<std::string> refEntity;  // only for the reference order
  int64_t sortLevel = 0;               // only for the reference order
  std::vector<FormItemTemplateTable> title;
  std::vector<EntityTreeObj> value;
};
BOOST_DESCRIBE_STRUCT(RequestPreDataTableObj, (),
                      (packageName, entity, itemGroup, itemGroupName, refEntity, sortLevel, title, value))
VETRIK_TAGS(RequestPreDataTableObj, {"refEntity", "-", ""}, {"sortLevel", "-", "-"})

// The data cache: the root entity chosen for the preview and the tables.
struct RequestPreDataDto {
  std::string rootEntityId;
  std::vector<RequestPreDataTableObj> data;
};
BOOST_DESCRIBE_STRUCT(RequestPreDataDto, (), (rootEntityId, data))

// --- bind cache (request.bind_cache) and start body --------------------------

struct RequestCacheEntityAttrValue {
  std::string dataOid;  // never written to JSON
  std::string attrDefId;
  std::string attrName;
  std::string dataType;
  boost::json::value dataValue;
};
BOOST_DESCRIBE_STRUCT(RequestCacheEntityAttrValue, (), (dataOid, attrDefId, attrName, dataType, dataValue))
VETRIK_TAGS(RequestCacheEntityAttrValue, {"dataOid", "-", ""})

struct RequestCacheEntityValue {
  std::optional<std::vector<RequestCacheEntityAttrValue>> attrValues;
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
  std::optional<std::vector<std::string>> previousOids;
  bool processed = false;
  std::optional<std::vector<std::string>> succeedingOids;
};
BOOST_DESCRIBE_STRUCT(RequestCacheEntityValue, (),
                      (attrValues, bindFlag, entityDataId, entityDataOp, entityDataState, entityDefId, entityName,
                       entityDisplayName, fullEntityDataId, oid, packageName, previousOids, processed, succeedingOids))

struct RequestCacheTaskNodeBindObj {
  std::vector<RequestCacheEntityValue> boundEntityValues;
  std::string nodeDefId;
  std::string nodeId;
};
BOOST_DESCRIBE_STRUCT(RequestCacheTaskNodeBindObj, (), (boundEntityValues, nodeDefId, nodeId))

// The bind cache; also the body of the start route.
struct RequestCacheData {
  std::string procDefId;
  std::string procDefKey;
  RequestCacheEntityValue rootEntityValue;
  std::optional<std::vector<RequestCacheTaskNodeBindObj>> taskNodeBindInfos;
};
BOOST_DESCRIBE_STRUCT(RequestCacheData, (), (procDefId, procDefKey, rootEntityValue, taskNodeBindInfos))

struct RequestProcessTaskNodeBindObj {
  std::string nodeId;
  std::string nodeDefId;
  std::string oid;
  std::string entityDataId;
  std::string bindFlag;
};
BOOST_DESCRIBE_STRUCT(RequestProcessTaskNodeBindObj, (), (nodeId, nodeDefId, oid, entityDataId, bindFlag))

// The body sent to the platform core to start a process instance.
struct RequestProcessData {
  std::string procDefId;
  std::string procDefKey;
  std::string rootEntityOid;
  std::vector<RequestCacheEntityValue> entities;
  std::vector<RequestProcessTaskNodeBindObj> bindings;
};
BOOST_DESCRIBE_STRUCT(RequestProcessData, (), (procDefId, procDefKey, rootEntityOid, entities, bindings))

// One row of the task-template item-group query.
struct EntityNodeBindQueryObj {
  std::string nodeDefId;
  std::string itemGroup;
};
BOOST_DESCRIBE_STRUCT(EntityNodeBindQueryObj, (), (nodeDefId, itemGroup))

// --- answers --------------------------------------------------------------------

struct TaskTemplateFormStruct {
  std::string id;
  std::string name;
  std::string nodeDefId;
  std::string nodeDefName;
  std::vector<FormItemTemplateTable> formItems;
};
BOOST_DESCRIBE_STRUCT(TaskTemplateFormStruct, (), (id, name, nodeDefId, nodeDefName, formItems))

// The request template's form items for one request.
struct RequestTemplateFormStruct {
  std::string id;
  std::string name;
  std::string packageName;
  std::string entityName;
  std::string procDefKey;
  std::string procDefId;
  std::string procDefName;
  std::vector<FormItemTemplateTable> formItems;
  std::optional<std::vector<TaskTemplateFormStruct>> taskTemplates;
};
BOOST_DESCRIBE_STRUCT(RequestTemplateFormStruct, (),
                      (id, name, packageName, entityName, procDefKey, procDefId, procDefName, formItems, taskTemplates))

// The root entities of a request's process, as selectable entities.
struct EntityQueryResult {
  std::string status;
  std::string message;
  std::optional<std::vector<EntityDataObj>> data;
};
BOOST_DESCRIBE_STRUCT(EntityQueryResult, (), (status, message, data))

// --- request detail and task timeline ---------------------------------------------

struct TaskQueryTimeStep {
  std::string requestTemplateId;
  std::string taskTemplateId;
  std::string name;
  bool active = false;
  bool done = false;
};
BOOST_DESCRIBE_STRUCT(TaskQueryTimeStep, (), (requestTemplateId, taskTemplateId, name, active, done))

// The request step of a detail, or one task of its timeline.
struct TaskQueryObj {
  std::string requestId;
  std::string requestName;
  std::string requestTemplate;
  std::string procInstanceId;
  std::string description;
  std::string taskId;
  std::string taskName;
  std::string reporter;
  std::string reportTime;
  std::string comment;
  std::vector<AttachFileTable> attachFiles;
  bool editable = false;
  std::string status;
  std::optional<std::vector<std::string>> nextOption;
  std::string choseOption;
  std::string expireTime;
  std::string expectTime;
  std::string handler;
  std::string handleTime;
  std::vector<RequestPreDataTableObj> formData;
};
BOOST_DESCRIBE_STRUCT(TaskQueryObj, (),
                      (requestId, requestName, requestTemplate, procInstanceId, description, taskId, taskName, reporter,
                       reportTime, comment, attachFiles, editable, status, nextOption, choseOption, expireTime,
                       expectTime, handler, handleTime, formData))

struct TaskQueryResult {
  std::vector<TaskQueryTimeStep> timeStep;
  std::vector<TaskQueryObj> data;
};
BOOST_DESCRIBE_STRUCT(TaskQueryResult, (), (timeStep, data))

}  // namespace vetrik::models
