// Form templates: the request form of a request template, and the statement
// builders for new and changed forms that task templates use as well.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "models/request_template.hpp"
#include "store/engine.hpp"

namespace vetrik::services {

// The request form of the template; out holds what was read also on failure.
// A template without a form gives the empty form.
Error GetRequestFormTemplate(const std::string& requestTemplateId, models::FormTemplateDto& out);

// Saves a new request form (the body has no id) and points the template at it.
Error CreateRequestFormTemplate(models::FormTemplateDto& form, const std::string& requestTemplateId);

// Saves the template's own request form (named by the body's id), guarded by
// its updated time.
Error UpdateRequestFormTemplate(models::FormTemplateDto& form, const std::string& requestTemplateId);

// Statements that insert a new form with new ids for it and all its items, and
// the new form id. Reads form.nowTime, name, description, updatedBy and items.
std::pair<std::vector<store::execAction>, std::string> getFormTemplateCreateActions(const models::FormTemplateDto& form);

// Statements that change the form form.id and its items: the body's
// updatedTime must be the stored one; items without id get new ids (written
// into form.items); stored items left out are deleted with their values. The
// first statement changes the form row only while it keeps that updatedTime.
Result<std::vector<store::execAction>> getFormTemplateUpdateActions(models::FormTemplateDto& form);

// Runs statements that begin with those of getFormTemplateUpdateActions in one
// transaction. When the form row no longer has the updatedTime read (another
// save came first) nothing is kept and the save fails as a stale one would.
Error runFormTemplateUpdate(const std::vector<store::execAction>& actions);

}  // namespace vetrik::services
