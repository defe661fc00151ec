// Records of the database tables. Members carry the JSON key; the column is
// the snake_case of the member unless a tag says otherwise ("-": not stored).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace vetrik::models {

// One selectable entity: root entities, reference options, the selectList of a form item.
struct EntityDataObj {
  std::string guid;
  // Already snake_case, so the JSON key and the member are spelled alike; the table records below
  // write packageName where this one has package_name, and the two keys are not interchangeable.
  std::string key_name;
  bool isNew = false;
  std::string package_name;
  std::string entity;
};
// Boost.Describe sees only what is listed here: a member added to the struct but not to this list
// still compiles, yet code that walks the description passes over it. The same holds for each list
// below.
BOOST_DESCRIBE_STRUCT(EntityDataObj, (), (guid, key_name, isNew, package_name, entity))

// Local copy of one platform core role; id is the role's name.
struct RoleTable {
  std::string id;
  std::string displayName;
  std::string updatedTime;
  std::string coreId;
  std::string email;
};
BOOST_DESCRIBE_STRUCT(RoleTable, (), (id, displayName, updatedTime, coreId, email))

struct RequestTemplateGroupTable {
  std::string id;
  std::string name;
  std::string description;
  std::string manageRole;
  // Held by value, not as an optional: where nothing fills it, it is a role with empty strings,
  // which differs from having no role object.
  RoleTable manageRoleObj;  // filled by the group list
  std::string createdBy;
  std::string createdTime;
  std::string updatedBy;
  std::string updatedTime;
  int64_t delFlag = 0;
};
BOOST_DESCRIBE_STRUCT(RequestTemplateGroupTable, (),
                      (id, name, description, manageRole, manageRoleObj, createdBy, createdTime, updatedBy, updatedTime,
                       delFlag))

struct RequestTemplateTable {
  std::string id;
  // The column name is a reserved word in SQL, so hand-written statements must quote it with
  // backticks, as the attachment queries do with `role`.
  std::string group;
  std::string name;
  std::string description;
  std::string formTemplate;
  std::string tags;
  std::string status;
  std::string recordId;
  std::string version;
  std::string confirmTime;
  std::string packageName;
  std::string entityName;
  std::string procDefKey;
  std::string procDefId;
  std::string procDefName;
  std::string createdBy;
  std::string createdTime;
  std::string updatedBy;
  std::string updatedTime;
  std::string entityAttrs;
  int64_t expireDay = 0;
  std::string handler;
  int64_t delFlag = 0;
};
BOOST_DESCRIBE_STRUCT(RequestTemplateTable, (),
                      (id, group, name, description, formTemplate, tags, status, recordId, version, confirmTime,
                       packageName, entityName, procDefKey, procDefId, procDefName, createdBy, createdTime, updatedBy,
                       updatedTime, entityAttrs, expireDay, handler, delFlag))

struct RequestTemplateRoleTable {
  std::string id;
  std::string requestTemplate;
  std::string role;
  std::string roleType;
};
BOOST_DESCRIBE_STRUCT(RequestTemplateRoleTable, (), (id, requestTemplate, role, roleType))

struct FormTemplateTable {
  std::string id;
  std::string name;
  std::string description;
  std::string createdBy;
  std::string createdTime;
  std::string updatedBy;
  std::string updatedTime;
  int64_t delFlag = 0;
};
BOOST_DESCRIBE_STRUCT(FormTemplateTable, (),
                      (id, name, description, createdBy, createdTime, updatedBy, updatedTime, delFlag))

struct FormItemTemplateTable {
  std::string id;
  std::string name;
  std::string description;
  std::string itemGroup;
  std::string itemGroupName;
  std::string formTemplate;
  std::string defaultValue;
  int64_t sort = 0;
  std::string packageName;
  std::string entity;
  std::string attrDefId;
  std::string attrDefName;
  std::string attrDefDataType;
  std::string elementType;
  std::string title;
  int64_t width = 0;
  std::string refPackageName;
  std::string refEntity;
  std::string dataOptions;
  std::string required;
  std::string regular;
  std::string isEdit;
  std::string isView;
  std::string isOutput;
  std::string inDisplayName;
  std::string isRefInside;
  std::string multiple;
  // FormItemTemplateExport declares a member of the same name to hide this one in the export file.
  // Rename both together, or the hiding ends and the options become part of the exported record.
  std::optional<std::vector<EntityDataObj>> selectList;  // filled for answers, else null
};
BOOST_DESCRIBE_STRUCT(FormItemTemplateTable, (),
                      (id, name, description, itemGroup, itemGroupName, formTemplate, defaultValue, sort, packageName,
                       entity, attrDefId, attrDefName, attrDefDataType, elementType, title, width, refPackageName,
                       refEntity, dataOptions, required, regular, isEdit, isView, isOutput, inDisplayName, isRefInside,
                       multiple, selectList))

struct TaskTemplateTable {
  std::string id;
  std::string name;
  std::string description;
  std::string formTemplate;
  // The download check follows this from a request's template to all its task templates, so a role
  // of any one of them may download the request's files.
  std::string requestTemplate;
  std::string nodeId;
  std::string nodeDefId;
  std::string nodeName;
  int64_t expireDay = 0;
  std::string handler;
  std::string createdBy;
  std::string createdTime;
  std::string updatedBy;
  std::string updatedTime;
  int64_t delFlag = 0;
};
BOOST_DESCRIBE_STRUCT(TaskTemplateTable, (),
                      (id, name, description, formTemplate, requestTemplate, nodeId, nodeDefId, nodeName, expireDay,
                       handler, createdBy, createdTime, updatedBy, updatedTime, delFlag))

struct TaskTemplateRoleTable {
  std::string id;
  std::string taskTemplate;
  std::string role;
  std::string roleType;
};
BOOST_DESCRIBE_STRUCT(TaskTemplateRoleTable, (), (id, taskTemplate, role, roleType))

struct AttachFileTable {
  std::string id;
  std::string name;
  // The naming rule does not split at the digit: s3BucketName is column s3_bucket_name. An upload
  // sets it to the configured bucket, and downloads and removals take the bucket from the
  // configuration, not from here.
  std::string s3BucketName;
  // Fixed when the row is inserted and kept when a file of the same name replaces the content.
  // Template "rt1", file "a/b.txt" and request "r1" give "rt1/a%2Fb.txt_r1"; if another row of the
  // owner holds that key already, "%" and the new row id are appended. Read it from the row
  // instead of building it again.
  std::string s3KeyName;
  int64_t delFlag = 0;
  // An upload fills either this or task. The permission check looks here first and at task only
  // when this is empty; a row with neither yields no allowed roles and is refused.
  std::string request;
  std::string task;
};
// The attachment list functions select only id and name, so in their results the key, bucket and
// owner members are empty; getAttachFileInfo reads the full row.
BOOST_DESCRIBE_STRUCT(AttachFileTable, (), (id, name, s3BucketName, s3KeyName, delFlag, request, task))

struct RequestTable {
  std::string id;
  std::string name;
  std::string form;
  // Also the first part of the object key of files uploaded to the request. The key is stored with
  // the file, so a later change here does not move objects already stored.
  std::string requestTemplate;
  // Without the "-" tag below, the naming rule would map this to a column request_template_name.
  std::string requestTemplateName;  // list answers only
  std::string procInstanceId;
  std::string procInstanceKey;
  std::string reporter;
  std::string handler;
  std::string reportTime;
  int64_t emergency = 0;
  std::string reportRole;
  std::string status;
  std::string cache;
  std::string bindCache;
  std::string result;
  std::string expireTime;
  std::string expectTime;
  std::string confirmTime;
  // This user may remove the request's attachments without holding any role; for downloads the
  // creator gets no such exception and needs a matching role.
  std::string createdBy;
  std::string createdTime;
  std::string updatedBy;
  std::string updatedTime;
  int64_t delFlag = 0;
  std::optional<std::vector<std::string>> handleRoles;      // list answers only
  std::optional<std::vector<AttachFileTable>> attachFiles;  // single-request answer only
};
BOOST_DESCRIBE_STRUCT(RequestTable, (),
                      (id, name, form, requestTemplate, requestTemplateName, procInstanceId, procInstanceKey, reporter,
                       handler, reportTime, emergency, reportRole, status, cache, bindCache, result, expireTime,
                       expectTime, confirmTime, createdBy, createdTime, updatedBy, updatedTime, delFlag, handleRoles,
                       attachFiles))
VETRIK_TAGS(RequestTable, {"requestTemplateName", "", "-"})

// The process instance of a request and the claim of a start on its way.
struct RequestInstanceRow {
  std::string procInstanceId;
  std::string procInstanceKey;
  std::string startClaim;
};
BOOST_DESCRIBE_STRUCT(RequestInstanceRow, (), (procInstanceId, procInstanceKey, startClaim))

struct FormTable {
  std::string id;
  std::string name;
  std::string description;
  std::string formTemplate;
  std::string createdBy;
  std::string createdTime;
  std::string updatedBy;
  std::string updatedTime;
  int64_t delFlag = 0;
};
BOOST_DESCRIBE_STRUCT(FormTable, (), (id, name, description, formTemplate, createdBy, createdTime, updatedBy, updatedTime,
                                      delFlag))

struct FormItemTable {
  std::string id;
  std::string form;
  std::string formItemTemplate;
  std::string name;
  std::string value;
  std::string itemGroup;
  std::string rowDataId;
};
// TaskFormItemQueryObj repeats these seven members and adds two from the item's template, so a
// renamed column has to be changed in both records.
BOOST_DESCRIBE_STRUCT(FormItemTable, (), (id, form, formItemTemplate, name, value, itemGroup, rowDataId))

struct TaskTable {
  std::string id;
  std::string name;
  std::string description;
  std::string form;
  std::string attachFile;
  std::string status;
  std::string version;
  // May be empty. Files of such a task get an object key without a template prefix, such as
  // "a.txt_t1" for task "t1".
  std::string request;
  std::string parent;
  std::string taskTemplate;
  std::string packageName;
  std::string entityName;
  std::string procDefId;
  std::string procDefKey;
  std::string procDefName;
  std::string nodeDefId;
  std::string nodeName;
  std::string callbackUrl;
  std::string callbackParameter;
  std::string callbackData;
  int64_t emergency = 0;
  std::string result;
  // Holds the task form input as a PluginTaskFormDto, which goes back with the saved values as
  // taskFormOutput.
  std::string cache;
  std::string callbackRequestId;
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
  // Text here but an integer in the other records that have it, so an unset flag is the empty
  // string and not 0.
  std::string delFlag;
  std::vector<std::string> operationOptions;  // offered to the calling user
  std::string expireTime;
  int64_t notifyCount = 0;
};
BOOST_DESCRIBE_STRUCT(TaskTable, (),
                      (id, name, description, form, attachFile, status, version, request, parent, taskTemplate,
                       packageName, entityName, procDefId, procDefKey, procDefName, nodeDefId, nodeName, callbackUrl,
                       callbackParameter, callbackData, emergency, result, cache, callbackRequestId, reporter,
                       reportTime, reportRole, handler, nextOption, choseOption, createdBy, createdTime, updatedBy,
                       updatedTime, delFlag, operationOptions, expireTime, notifyCount))

}  // namespace vetrik::models
