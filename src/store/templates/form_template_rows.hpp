// The rows of form templates and of their items (form_template,
// form_item_template): the reads of a form and its items, the writes of a new
// or saved form (the save guarded by the form's updated time), the copy of a
// form for a fork, and the reads an export and an import make.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "models/request_template.hpp"
#include "models/request_template_export.hpp"
#include "models/tables.hpp"
#include "store/engine.hpp"

namespace vetrik::store {

// --- reads ----------------------------------------------------------------------------

// The form template with that id; nullopt when there is none.
Result<std::optional<models::FormTemplateTable>> formTemplateById(const std::string& id);

// Id and updated time of the form template with that id; nullopt when there is none.
Result<std::optional<models::FormTemplateTable>> formTemplateUpdatedTime(const std::string& id);

// Whether a form template has that id, read inside tx.
Result<bool> formTemplateExists(Tx& tx, const std::string& id);

// Every column of the items of the form template.
Result<std::vector<models::FormItemTemplateTable>> formItemTemplates(const std::string& formTemplateId);

// The ids of the items of the form template.
Result<std::vector<models::FormItemTemplateTable>> formItemTemplateIds(const std::string& formTemplateId);

// Whether the form is stored as the form of a template other than templateId,
// or of a task template not of that template.
Result<bool> formTemplateOfAnotherTemplate(const std::string& formId, const std::string& templateId);

// The forms of the request template and of its task templates.
Result<std::vector<models::FormTemplateTable>> formTemplatesOf(const std::string& requestTemplateId);
// The items of those forms, as the export file carries them.
Result<std::vector<models::FormItemTemplateExport>> formItemTemplatesOfRequestTemplate(const std::string& requestTemplateId);

// --- writes ---------------------------------------------------------------------------

// The insert of a form template, created and changed by user at now.
execAction insertFormTemplate(const std::string& id, const std::string& name, const std::string& description,
                             const std::string& user, const std::string& now);

// The insert of the item under id into the form formId (the item's own id
// and form are not read).
execAction insertFormItemTemplate(const models::FormItemTemplateTable& item, const std::string& id,
                                 const std::string& formId);

// The update of the item item.id of the form formId: an item of another form
// is not changed.
execAction updateFormItemTemplate(const models::FormItemTemplateTable& item, const std::string& formId);

// The update of name, description and changer of the form form.id at
// form.nowTime, which matches no row unless the stored updated time is still
// form.updatedTime. A save that begins with it runs in
// transactionGuardedByFirst.
execAction updateFormTemplateIfUnchanged(const models::FormTemplateDto& form);

// The deletes of the item and of the form values filled from it.
std::vector<execAction> deleteFormItemTemplate(const std::string& itemId);

// The inserts that copy the form source and its items under the form id
// target and new item ids.
Result<std::vector<execAction>> formTemplateCopy(const std::string& sourceFormTemplate,
                                                const std::string& targetFormTemplate);

}  // namespace vetrik::store
