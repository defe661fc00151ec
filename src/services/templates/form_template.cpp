/*
 * Reads, creates and updates the form template that belongs to a request template. Both saves
 * first collect their database writes as a list of actions, add the changes to the request
 * template row, and run the list as one transaction. An update is optimistic: the form carries the
 * updated time it was loaded with, and a save based on an older state is refused. For that, the
 * guarded update of the form row must stay the first action in the list.
 */
#include "services/templates/form_template.hpp"

#include <set>

#include "common/log/log.hpp"
#include "common/time_stamp.hpp"
#include "services/templates/request_template.hpp"
#include "shared/guid/guid.hpp"
#include "store/reads.hpp"
#include "store/templates/form_template_rows.hpp"
#include "store/templates/template_rows.hpp"

namespace vetrik::services {

using models::FormTemplateDto;
using store::execAction;

namespace {

constexpr const char* kStaleFormSave = "Update time validate fail,please refersh data ";

}  // namespace

// The first action decides the outcome: a false result, as opposed to an error, means it matched
// no row, and the user is told to reload the data.
Error runFormTemplateUpdate(const std::vector<execAction>& actions) {
  auto saved = store::transactionGuardedByFirst(actions);
  if (!saved) return saved.error();
  if (!*saved) return Error(kStaleFormSave);
  return {};
}

Error GetRequestFormTemplate(const std::string& requestTemplateId, FormTemplateDto& out) {
  out = FormTemplateDto{};
  auto tpl = getSimpleRequestTemplate(requestTemplateId);
  if (!tpl) return tpl.error();
  auto form = store::formTemplateById(tpl->formTemplate);
  if (!form) return Error(strf("Try to query form template table fail,%s ", form.error()));
  // A request template without a stored form is no error: out stays at its defaults, and even
  // expireDay is not filled.
  if (!*form) {
    serverLogger->warn("Can not find any data in form template", {logger::String("id", requestTemplateId)});
    return {};
  }
  out.id = (*form)->id;
  out.name = (*form)->name;
  out.description = (*form)->description;
  out.updatedBy = (*form)->updatedBy;
  out.updatedTime = (*form)->updatedTime;
  out.expireDay = tpl->expireDay;
  if (auto items = store::formItemTemplates(tpl->formTemplate)) out.items = std::move(*items);
  return {};
}

// Expects form.nowTime to be set already. The form row comes first and the items follow under its
// new id; ids already present in form.items are not used as the new row ids.
std::pair<std::vector<execAction>, std::string> getFormTemplateCreateActions(const FormTemplateDto& form) {
  std::string formId = guid::CreateGuid();
  auto itemIds = guid::CreateGuidList(static_cast<int>(form.items.size()));
  std::vector<execAction> actions;
  actions.push_back(store::insertFormTemplate(formId, form.name, form.description, form.updatedBy, form.nowTime));
  for (size_t i = 0; i < form.items.size(); ++i) {
    actions.push_back(store::insertFormItemTemplate(form.items[i], itemIds[i], formId));
  }
  return {std::move(actions), formId};
}

Result<std::vector<execAction>> getFormTemplateUpdateActions(FormTemplateDto& form) {
  auto stored = store::formTemplateUpdatedTime(form.id);
  if (!stored) return Error(strf("Try to query form template table fail,%s ", stored.error()));
  if (!*stored) return Error(strf("Can not find any form template with id=%s ", form.id));
  // This early comparison refuses a stale form before the item actions are built.
  if ((*stored)->updatedTime != form.updatedTime) return Error(kStaleFormSave);

  std::vector<execAction> actions;
  // The time is checked again by the update itself: a save that read the same
  // time and committed meanwhile has changed it, and this one then matches no row.
  actions.push_back(store::updateFormTemplateIfUnchanged(form));
  // One id is made per list entry so that the index fits, although only entries without an id use
  // theirs.
  auto newIds = guid::CreateGuidList(static_cast<int>(form.items.size()));
  // The items that the save deletes when the list leaves them out; a failed
  // read would keep removed items alive, so it fails the save.
  auto storedItems = store::formItemTemplateIds(form.id);
  if (!storedItems) return Error(strf("Try to query form item template table fail,%s ", storedItems.error()));
  for (size_t i = 0; i < form.items.size(); ++i) {
    auto& item = form.items[i];
    if (!item.id.empty()) {
      actions.push_back(store::updateFormItemTemplate(item, form.id));
    } else {
      // The new id is written back into the form, so the kept set below contains it too.
      item.id = newIds[i];
      actions.push_back(store::insertFormItemTemplate(item, item.id, form.id));
    }
  }
  std::set<std::string> kept;
  for (const auto& item : form.items) kept.insert(item.id);
  for (const auto& s : *storedItems) {
    // With a, b and c stored and a list holding a and one new item, b and c are deleted.
    if (kept.count(s.id)) continue;
    auto deletes = store::deleteFormItemTemplate(s.id);
    actions.insert(actions.end(), deletes.begin(), deletes.end());
  }
  return actions;
}

Error CreateRequestFormTemplate(FormTemplateDto& form, const std::string& requestTemplateId) {
  // The time must be set before the actions are built, since they take it from the form.
  form.nowTime = nowTimeStamp();
  auto [actions, formId] = getFormTemplateCreateActions(form);
  actions.push_back(store::setRequestTemplateForm(requestTemplateId, formId, form.expireDay, form.description));
  actions.push_back(store::setRequestTemplateCreated(requestTemplateId, form.updatedBy, form.nowTime));
  return store::transactionWithoutForeignCheck(actions);
}

Error UpdateRequestFormTemplate(FormTemplateDto& form, const std::string& requestTemplateId) {
  auto tpl = getSimpleRequestTemplate(requestTemplateId);
  if (!tpl) return tpl.error();
  // Only the template's own form can be saved through it.
  if (tpl->formTemplate.empty() || tpl->formTemplate != form.id) {
    return Error(strf("Can not find any form template with id=%s ", form.id));
  }
  form.nowTime = nowTimeStamp();
  auto actions = getFormTemplateUpdateActions(form);
  if (!actions) return actions.error();
  // Added at the end, because runFormTemplateUpdate needs the guarded form update in first place.
  actions->push_back(store::setRequestTemplateFormDetails(requestTemplateId, form.expireDay, form.description));
  actions->push_back(store::setRequestTemplateCreated(requestTemplateId, form.updatedBy, form.nowTime));
  return runFormTemplateUpdate(*actions);
}

}  // namespace vetrik::services
