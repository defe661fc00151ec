// store/templates: the statements of templates, forms, groups
// and roles. Part of the store, the only room with
// SQL text (see store/engine.hpp).
//
// The rows of request templates and of their roles (request_template,
// request_template_role): reads by id, the writes of create and update, the
// version changes (back to "created", confirm, fork), the entity attributes,
// the tags and the rows an import writes.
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

// --- one template ------------------------------------------------------------------

// The request_template row with that id; nullopt when there is none.
Result<std::optional<models::RequestTemplateTable>> requestTemplateById(const std::string& id);
// The same inside tx, with the row locked.
Result<std::optional<models::RequestTemplateTable>> requestTemplateById(Tx& tx, const std::string& id, RowLock lock);

// Id, name, version and status of the template with that id; nullopt when
// there is none.
Result<std::optional<models::RequestTemplateTable>> requestTemplateStatusById(const std::string& id);

// Whether a request_template row has that id.
Result<bool> requestTemplateExists(const std::string& id);

// Locks the template row for update inside tx (a missing row locks nothing).
Error lockRequestTemplate(Tx& tx, const std::string& id);

// Whether one of the roles (not empty) is a MGMT role of the template.
Result<bool> requestTemplateManagedBy(const std::string& requestTemplateId, const std::vector<std::string>& roles);

// --- create and update -------------------------------------------------------------

// Inserts the template of the body under id, with one role row per role of
// the body (MGMT roles first, then USE roles), in one transaction; the body's
// createdBy is written as creator and last changer.
Error insertRequestTemplate(const models::RequestTemplateUpdateParam& param, const std::string& id,
                            const std::string& now);

// Writes the body's columns into the template param.id and sets it back to
// "created"; its role rows are replaced by those of the body. One transaction.
Error updateRequestTemplate(const models::RequestTemplateUpdateParam& param, const std::string& now);

// --- roles --------------------------------------------------------------------------

// The role rows of the template.
Result<std::vector<models::RequestTemplateRoleTable>> requestTemplateRoles(const std::string& requestTemplateId);

// The insert of one role row of a template; its id is the template id, "__",
// the role, "__" and the role type.
execAction insertRequestTemplateRole(const std::string& requestTemplateId, const std::string& role,
                                    const std::string& roleType);

// --- versions -----------------------------------------------------------------------

// The update that sets a template back to "created", changed by user at now.
execAction setRequestTemplateCreated(const std::string& id, const std::string& user, const std::string& now);
// Runs that update on its own.
Error markRequestTemplateCreated(const std::string& id, const std::string& user, const std::string& now);

// Sets the template confirmed inside tx: status "confirm", the version, the
// confirm time and the released flag.
Error confirmRequestTemplate(Tx& tx, const std::string& id, const std::string& version, const std::string& now);

// The insert of the fork newId of the template parentId: its columns copied,
// status "created", the form newForm, the version, created and changed by user
// at now, the parent as record id, no confirm time.
execAction forkRequestTemplate(const std::string& newId, const std::string& newForm, const std::string& user,
                              const std::string& now, const std::string& parentId, const std::string& version);

// Id, name and version of the templates not deleted whose record id is the
// parent, read inside tx with those rows share-locked.
Result<std::vector<models::RequestTemplateTable>> requestTemplateBranches(Tx& tx, const std::string& parentId);

// --- the parts of a template ----------------------------------------------------------

// The update that points the template at its request form, with the form's
// expiry days and description.
execAction setRequestTemplateForm(const std::string& id, const std::string& formTemplateId, int64_t expireDay,
                                 const std::string& description);
// The update of the expiry days and description that the request form gives.
execAction setRequestTemplateFormDetails(const std::string& id, int64_t expireDay, const std::string& description);

// The stored entity attributes text of the template; nullopt when there is no
// such template.
Result<std::optional<std::string>> requestTemplateEntityAttrs(const std::string& id);
// The update of the entity attributes text, changed by user at now.
execAction setRequestTemplateEntityAttrs(const std::string& id, const std::string& entityAttrs, const std::string& now,
                                        const std::string& user);

// The tags text of every template of the group, empty ones included.
Result<std::vector<std::string>> requestTemplateTagsOfGroup(const std::string& group);

// The update of the template's process definition id.
execAction setRequestTemplateProcDefId(const std::string& id, const std::string& procDefId);

// --- import ---------------------------------------------------------------------------

// The insert of an imported template: its columns as the file has them, status
// "created", no confirm time, created and changed by user at now.
execAction insertImportedRequestTemplate(const models::RequestTemplateTable& tpl, const std::string& user,
                                        const std::string& now);

}  // namespace vetrik::store
