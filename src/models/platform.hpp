// Records of the platform core's HTTP API as this system reads and writes them.
// Each answer is the platform envelope {status, message, data}; "OK" in status
// is success and message the reason otherwise. A list that the platform core
// leaves out (or sends as null) stays absent and is written back as null.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace vetrik::models {

// --- log-in and token refresh ------------------------------------------------

// Log-in body: the signed credential, the system code, the nonce and the client type.
struct requestToken {
  std::string password;
  std::string username;
  std::string nonce;
  std::string clientType;
};
BOOST_DESCRIBE_STRUCT(requestToken, (), (password, username, nonce, clientType))

struct responseDataObj {
  std::string expiration;  // seconds or milliseconds since 1970, as text
  std::string token;
  std::string tokenType;   // "accessToken" or "refreshToken"
};
BOOST_DESCRIBE_STRUCT(responseDataObj, (), (expiration, token, tokenType))

// Answer of log-in and refresh.
struct responseObj {
  std::string status;
  std::string message;
  std::optional<std::vector<responseDataObj>> data;
};
BOOST_DESCRIBE_STRUCT(responseObj, (), (status, message, data))

// --- process definitions and task nodes ----------------------------------------

struct ProcEntityAttributeObj {
  std::string id;
  std::string name;
  std::string description;
  std::string dataType;
  bool mandatory = false;
  std::string refPackageName;
  std::string refEntityName;
  std::string refAttrName;
  std::string referenceId;
  bool active = false;
  std::string entityId;
  std::string entityName;
  std::string entityDisplayName;
  std::string entityPackage;
  std::string multiple;
};
BOOST_DESCRIBE_STRUCT(ProcEntityAttributeObj, (),
                      (id, name, description, dataType, mandatory, refPackageName, refEntityName, refAttrName,
                       referenceId, active, entityId, entityName, entityDisplayName, entityPackage, multiple))

struct ProcEntity {
  std::string id;
  std::string packageName;
  std::string name;
  std::string description;
  std::string displayName;
  std::optional<std::vector<ProcEntityAttributeObj>> attributes;
};
BOOST_DESCRIBE_STRUCT(ProcEntity, (), (id, packageName, name, description, displayName, attributes))

// One process definition of the public list.
struct ProcDefObj {
  std::string procDefId;
  std::string procDefKey;
  std::string procDefName;
  std::string status;
  ProcEntity rootEntity;
  std::string createdTime;
};
BOOST_DESCRIBE_STRUCT(ProcDefObj, (), (procDefId, procDefKey, procDefName, status, rootEntity, createdTime))

// One process definition of the usable list; its root entity is a text.
struct ProcAllDefObj {
  std::string procDefId;
  std::string procDefKey;
  std::string procDefName;
  std::string status;
  std::string rootEntity;
  std::string createdTime;
};
BOOST_DESCRIBE_STRUCT(ProcAllDefObj, (), (procDefId, procDefKey, procDefName, status, rootEntity, createdTime))

// One node of a process definition. orderedNum is orderedNo as a number, the sort key.
struct ProcNodeObj {
  std::string nodeId;
  std::string nodeName;
  std::string nodeType;
  std::string nodeDefId;
  std::string taskCategory;
  std::string routineExp;
  std::string serviceId;
  std::string serviceName;
  std::string orderedNo;
  int64_t orderedNum = 0;
  std::string dynamicBind;
  std::optional<std::vector<ProcEntity>> boundEntities;
};
BOOST_DESCRIBE_STRUCT(ProcNodeObj, (),
                      (nodeId, nodeName, nodeType, nodeDefId, taskCategory, routineExp, serviceId, serviceName,
                       orderedNo, orderedNum, dynamicBind, boundEntities))
VETRIK_TAGS(ProcNodeObj, {"orderedNum", "-", ""}, {"dynamicBind", "dynamicbind", ""})

using ProcNodeObjList = std::vector<ProcNodeObj>;

struct ProcQueryResponse {
  std::string status;
  std::string message;
  std::optional<std::vector<ProcDefObj>> data;
};
BOOST_DESCRIBE_STRUCT(ProcQueryResponse, (), (status, message, data))

struct ProcAllQueryResponse {
  std::string status;
  std::string message;
  std::optional<std::vector<ProcAllDefObj>> data;
};
BOOST_DESCRIBE_STRUCT(ProcAllQueryResponse, (), (status, message, data))

struct ProcNodeQueryResponse {
  std::string status;
  std::string message;
  std::optional<std::vector<ProcNodeObj>> data;
};
BOOST_DESCRIBE_STRUCT(ProcNodeQueryResponse, (), (status, message, data))

// --- roles and users ---------------------------------------------------------------

struct CoreRoleDataObj {
  std::string id;  // the platform core's role id
  std::string name;
  std::string email;
  std::string displayName;
};
BOOST_DESCRIBE_STRUCT(CoreRoleDataObj, (), (id, name, email, displayName))

struct CoreRoleDto {
  std::string status;
  std::string message;
  std::optional<std::vector<CoreRoleDataObj>> data;
};
BOOST_DESCRIBE_STRUCT(CoreRoleDto, (), (status, message, data))

struct CoreUserDataObj {
  std::string id;
  std::string username;
};
BOOST_DESCRIBE_STRUCT(CoreUserDataObj, (), (id, username))

struct CoreUserDto {
  std::string status;
  std::string message;
  std::optional<std::vector<CoreUserDataObj>> data;
};
BOOST_DESCRIBE_STRUCT(CoreUserDto, (), (status, message, data))

// --- process instances -----------------------------------------------------------

struct InstanceStatusQueryNode {
  int64_t id = 0;
  std::string nodeId;
  std::string nodeDefId;
  std::string nodeName;
  std::string nodeType;
  std::string status;  // "Faulted" or "Timeouted" mark a stuck instance
};
BOOST_DESCRIBE_STRUCT(InstanceStatusQueryNode, (), (id, nodeId, nodeDefId, nodeName, nodeType, status))

struct InstanceStatusQueryObj {
  int64_t id = 0;
  std::string procDefId;
  std::string procInstKey;
  std::string procInstName;
  std::string status;
  std::optional<std::vector<InstanceStatusQueryNode>> taskNodeInstances;
};
BOOST_DESCRIBE_STRUCT(InstanceStatusQueryObj, (), (id, procDefId, procInstKey, procInstName, status, taskNodeInstances))

struct InstanceStatusQuery {
  std::string status;
  std::string message;
  InstanceStatusQueryObj data;
};
BOOST_DESCRIBE_STRUCT(InstanceStatusQuery, (), (status, message, data))

struct StartInstanceResultData {
  int64_t id = 0;
  std::string procInstKey;
  std::string procDefId;
  std::string procDefKey;
  std::string status;
};
BOOST_DESCRIBE_STRUCT(StartInstanceResultData, (), (id, procInstKey, procDefId, procDefKey, status))

// Answer of the start and of the termination of an instance.
struct StartInstanceResult {
  std::string status;
  std::string message;
  StartInstanceResultData data;
};
BOOST_DESCRIBE_STRUCT(StartInstanceResult, (), (status, message, data))

struct TerminateInstanceParam {
  std::string procInstId;
  std::string procInstKey;
};
BOOST_DESCRIBE_STRUCT(TerminateInstanceParam, (), (procInstId, procInstKey))

// --- root entities and process preview ---------------------------------------------

struct WorkflowEntityDataObj {
  std::string id;
  std::string displayName;
};
BOOST_DESCRIBE_STRUCT(WorkflowEntityDataObj, (), (id, displayName))

// The root entities of a definition; also the answer of the open entity query
// and of the option list services of form items.
struct WorkflowEntityQuery {
  std::string status;
  std::string message;
  std::optional<std::vector<WorkflowEntityDataObj>> data;
};
BOOST_DESCRIBE_STRUCT(WorkflowEntityQuery, (), (status, message, data))

// One entity of the process preview; also a row of a request's data cache.
struct EntityTreeObj {
  std::string packageName;
  std::string entityName;
  std::string dataId;
  std::string displayName;
  boost::json::value fullDataId;
  std::string id;
  std::optional<std::map<std::string, boost::json::value>> entityData;
  std::optional<std::vector<std::string>> previousIds;
  std::optional<std::vector<std::string>> succeedingIds;
  std::string entityDataOp;
};
BOOST_DESCRIBE_STRUCT(EntityTreeObj, (), (packageName, entityName, dataId, displayName, fullDataId, id, entityData,
                                          previousIds, succeedingIds, entityDataOp))

struct EntityTreeData {
  std::optional<std::vector<EntityTreeObj>> entityTreeNodes;
  std::string processSessionId;
};
BOOST_DESCRIBE_STRUCT(EntityTreeData, (), (entityTreeNodes, processSessionId))

struct EntityTreeResult {
  std::string status;
  std::string message;
  EntityTreeData data;
};
BOOST_DESCRIBE_STRUCT(EntityTreeResult, (), (status, message, data))

// --- approval callback ----------------------------------------------------------------

struct CallbackResult {
  std::string status;  // "OK": accepted
  std::string message;
};
BOOST_DESCRIBE_STRUCT(CallbackResult, (), (status, message))

}  // namespace vetrik::models
