// The rows of task templates and of their roles (task_template,
// task_template_role): the reads by request template and node, the writes of
// create, update, fork and import, and the renewal of node definition ids.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "models/request_template.hpp"
#include "models/tables.hpp"
#include "store/engine.hpp"
#include "store/reads.hpp"

namespace vetrik::store {

// --- reads ----------------------------------------------------------------------------

// The task templates matching the given values; empty values are not compared.
Result<std::vector<models::TaskTemplateTable>> taskTemplatesMatching(const std::string& id,
                                                                     const std::string& requestTemplateId,
                                                                     const std::string& nodeDefId);

// Every column of the task templates of the request template.
Result<std::vector<models::TaskTemplateTable>> taskTemplatesOf(const std::string& requestTemplateId);

// Id and form of the task templates of the request template.
Result<std::vector<models::TaskTemplateTable>> taskTemplateFormsOf(const std::string& requestTemplateId);
// The same inside tx, with those rows locked.
Result<std::vector<models::TaskTemplateTable>> taskTemplateFormsOf(Tx& tx, const std::string& requestTemplateId,
                                                                   RowLock lock);

// Whether the request template has a task template with a form, read inside tx.
Result<bool> hasTaskTemplateWithForm(Tx& tx, const std::string& requestTemplateId);

// Role and role type of the role rows of the task template.
Result<std::vector<models::TaskTemplateRoleTable>> taskTemplateRoleTypes(const std::string& taskTemplateId);

// The role rows of every task template of the request template.
Result<std::vector<models::TaskTemplateRoleTable>> taskTemplateRolesOf(const std::string& requestTemplateId);

// --- writes ---------------------------------------------------------------------------

// The insert of a new task template id of the request template for the
// body's node, with the form formId.
execAction insertTaskTemplate(const std::string& id, const models::TaskTemplateDto& param, const std::string& formId,
                             const std::string& requestTemplateId);

// The update of name, description, expiry days and handler of the task
// template param.id.
execAction updateTaskTemplate(const models::TaskTemplateDto& param);

// The insert of the copy newId of the task template sourceId under the
// request template requestTemplateId, with the form formId (NULL for none).
execAction forkTaskTemplate(const std::string& newId, const Value& formId, const std::string& requestTemplateId,
                           const std::string& sourceId);

// The insert of an imported task template: its columns as the file has them,
// created and changed by user at now.
execAction insertImportedTaskTemplate(const models::TaskTemplateTable& task, const std::string& user,
                                     const std::string& now);

// The insert of one role row of a task template; its id is the task template
// id, "__", the role, "__" and the role type.
execAction insertTaskTemplateRole(const std::string& taskTemplateId, const std::string& role,
                                 const std::string& roleType);

// The delete of every role row of the task template.
execAction deleteTaskTemplateRoles(const std::string& taskTemplateId);

// The inserts that give the task template target the role rows of source.
Result<std::vector<execAction>> taskTemplateRoleCopy(const std::string& sourceTaskTemplate,
                                                    const std::string& targetTaskTemplate);

// The updates that give the node definition id to the request template's task
// templates of the node and to the tasks of the task template.
std::vector<execAction> renewNodeDefId(const std::string& requestTemplateId, const std::string& nodeId,
                                      const std::string& taskTemplateId, const std::string& nodeDefId);

}  // namespace vetrik::store
