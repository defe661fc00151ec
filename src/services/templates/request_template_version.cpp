/*
 * Takes request templates from one version to the next: a fork copies a template under a raised
 * version, and confirming it keeps that version. Confirm makes its checks and its update under the
 * lock of the row. Fork does the reverse: it reads the parent and prepares its statements first,
 * then opens a transaction that locks the parent, looks for a branch and runs them, which keeps
 * the locked stretch short. The new ids are made up front, because the statements refer to each
 * other through them.
 */
#include "services/templates/request_template_version.hpp"

#include <cstdint>
#include <ctime>
#include <vector>

#include "common/log/log.hpp"
#include "common/time_stamp.hpp"
#include "services/templates/request_template.hpp"
#include "services/templates/whole_number.hpp"
#include "shared/guid/guid.hpp"
#include "store/reads.hpp"
#include "store/templates/form_template_rows.hpp"
#include "store/templates/task_template_rows.hpp"
#include "store/templates/template_rows.hpp"

namespace vetrik::services {

using store::execAction;

std::string buildVersionNum(const std::string& version) {
  // Must come before the substr below, which throws on an empty string.
  if (version.empty()) return "v1";
  int64_t n = 0;
  // The first character is dropped whatever it is: "v9" is read as 9 and gives "v10".
  if (readWholeNumber(version.substr(1), n) == NumberRead::Ok) {
    // Added as unsigned, because a signed sum would be undefined behaviour at the largest 64-bit
    // value.
    return "v" + std::to_string(static_cast<int64_t>(static_cast<uint64_t>(n) + 1));
  }
  // Reached for every outcome but Ok, for instance with "v" alone or "vx".
  return "v" + std::to_string(static_cast<long long>(std::time(nullptr)));
}

Error ConfirmRequestTemplate(const std::string& id) {
  return store::withTransaction([&](store::Tx& tx) -> Error {
    // The exclusive lock makes a second confirm of the same template wait here; it then reads the
    // status the first one wrote and is refused below.
    auto tpl = getSimpleRequestTemplate(tx, id, RowLock::Exclusive);
    if (!tpl) return tpl.error();
    if (tpl->formTemplate.empty()) return Error("Please config request template form ");
    if (tpl->status == "confirm") return Error("Request template already confirm ");
    // A form id without its form (left by a fork or an import) asks for a form too.
    auto form = store::formTemplateExists(tx, tpl->formTemplate);
    if (!form) return form.error();
    if (!*form) return Error("Please config request template form ");
    auto configured = store::hasTaskTemplateWithForm(tx, id);
    if (!configured || !*configured) return Error("Please config task template ");
    // A version given by a fork is kept, so a fork stored as "v2" is confirmed as "v2"; only a
    // template without one starts at "v1".
    std::string version = tpl->version.empty() ? "v1" : tpl->version;
    return store::confirmRequestTemplate(tx, id, version, nowTimeStamp());
  });
}

namespace {

void appendAll(std::vector<execAction>& to, const std::vector<execAction>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

}  // namespace

Error ForkConfirmRequestTemplate(const std::string& id, const std::string& user) {
  auto parent = getSimpleRequestTemplate(id);
  if (!parent) return parent.error();

  std::string now = nowTimeStamp();
  // A parent at "v1" forks into "v2", and a parent without a version forks into "v1".
  std::string version = buildVersionNum(parent->version);
  std::string newId = guid::CreateGuid();
  // A template without a request form forks into one without a form, so that
  // confirming the fork still asks for one.
  std::string newForm = parent->formTemplate.empty() ? std::string() : guid::CreateGuid();

  std::vector<execAction> actions;
  // This row names the new form before the statements that create the form are in the list; the
  // transaction that runs them works without the foreign key check.
  actions.push_back(store::forkRequestTemplate(newId, newForm, user, now, id, version));
  if (!newForm.empty()) {
    auto copy = store::formTemplateCopy(parent->formTemplate, newForm);
    if (!copy) return Error(strf("Try to copy request form fail,%s ", copy.error()));
    appendAll(actions, *copy);
  }

  auto roles = store::requestTemplateRoles(id);
  if (!roles) return Error(strf("Try to query database fail,%s ", roles.error()));
  for (const auto& r : *roles) actions.push_back(store::insertRequestTemplateRole(newId, r.role, r.roleType));

  auto taskTemplates = store::taskTemplateFormsOf(id);
  if (!taskTemplates) return Error(strf("Try to query database fail,%s ", taskTemplates.error()));
  // Both lists run parallel to the task templates: entry i of each belongs to task template i. A
  // task template without a form leaves its form id unused.
  auto taskIds = guid::CreateGuidList(static_cast<int>(taskTemplates->size()));
  auto formIds = guid::CreateGuidList(static_cast<int>(taskTemplates->size()));
  for (size_t i = 0; i < taskTemplates->size(); ++i) {
    const auto& source = (*taskTemplates)[i];
    // A task template without a form keeps none in the fork.
    std::string taskForm = source.formTemplate.empty() ? std::string() : formIds[i];
    // A missing task form is passed as null, not as an empty text.
    store::Value taskFormValue = taskForm.empty() ? store::Value(nullptr) : store::Value(taskForm);
    actions.push_back(store::forkTaskTemplate(taskIds[i], taskFormValue, newId, source.id));
    if (!taskForm.empty()) {
      auto copy = store::formTemplateCopy(source.formTemplate, taskForm);
      if (!copy) return Error(strf("Try to copy task form fail,%s ", copy.error()));
      appendAll(actions, *copy);
    }
    // The roles are copied for each task template, with or without a form, and tied to its new id.
    auto roleCopy = store::taskTemplateRoleCopy(source.id, taskIds[i]);
    if (!roleCopy) return Error(strf("Try to copy task role releation fail,%s ", roleCopy.error()));
    appendAll(actions, *roleCopy);
  }
  // A parent has one branch: the parent row is locked before the branches are
  // read, so that of concurrent forks on any server one makes it and the
  // others find it.
  return store::withTransactionWithoutForeignCheck([&](store::Tx& tx) -> Error {
    if (Error err = store::lockRequestTemplate(tx, id)) return Error(strf("Query database fail,%s ", err));
    auto branches = store::requestTemplateBranches(tx, id);
    if (!branches) return Error(strf("Query database fail,%s ", branches.error()));
    if (!branches->empty()) {
      return Error(strf("RequestTemplate already have a branch %s:%s", branches->front().name,
                        branches->front().version));
    }
    return store::execAll(tx, actions);
  });
}

// Returns nothing, so a caller cannot tell that the status stayed as it was; the log entry with
// operator and template id is the only trace.
void SetRequestTemplateToCreated(const std::string& id, const std::string& user) {
  if (Error err = store::markRequestTemplateCreated(id, user, nowTimeStamp())) {
    serverLogger->error("Update request template to created status fail",
                        {logger::Err(err), logger::String("operator", user), logger::String("requestTemplateId", id)});
  }
}

}  // namespace vetrik::services
