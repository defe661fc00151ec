/*
 * Checks, creates, updates and deletes request templates. Create and update write through the
 * store and build their answer from the body with answerFromBody. A delete goes through
 * deleteCascadeActions, which reads the template and what hangs on it through CascadeReads and
 * turns that into statements. DeleteRequestTemplate either hands these back unrun or has
 * deleteRequestTemplateIn run them in a transaction of its own, while a caller that already has a
 * transaction calls deleteRequestTemplateIn directly.
 */
#include "services/templates/request_template_edit.hpp"

#include <utility>

#include "common/time_stamp.hpp"
#include "services/templates/request_template.hpp"
#include "shared/guid/guid.hpp"
#include "store/reads.hpp"
#include "store/templates/task_template_rows.hpp"
#include "store/templates/template_delete.hpp"
#include "store/templates/template_rows.hpp"

namespace vetrik::services {

using models::RequestTemplateQueryObj;
using models::RequestTemplateTable;
using models::RequestTemplateUpdateParam;

namespace {

// The answer of create and update: the body's columns with the id, and one
// role record (id only) per role of the body.
RequestTemplateQueryObj answerFromBody(const RequestTemplateUpdateParam& param, const std::string& id) {
  // Nothing is read back from the store: apart from the id, the columns are what the body held.
  RequestTemplateQueryObj out;
  static_cast<RequestTemplateTable&>(out) = param;
  out.id = id;
  for (const auto& role : param.mgmtRoles) out.mgmtRoles.push_back(models::RoleTable{.id = role});
  for (const auto& role : param.useRoles) out.useRoles.push_back(models::RoleTable{.id = role});
  return out;
}

}  // namespace

// --- create, update -----------------------------------------------------------------

Error validateRequestTemplateParam(const RequestTemplateUpdateParam& param) {
  // The first failed check decides the error. useRoles is not checked, so a template may be saved
  // without roles that use it.
  if (param.name.empty()) return Error("Param name can not empty ");
  if (param.group.empty()) return Error("Param group can not empty ");
  if (param.procDefKey.empty() || param.procDefId.empty() || param.procDefName.empty()) {
    return Error("Param procDef can not empty ");
  }
  if (param.mgmtRoles.empty()) return Error("Param mgmt can not empty ");
  return {};
}

Result<RequestTemplateQueryObj> CreateRequestTemplate(const RequestTemplateUpdateParam& param) {
  // The new id is always made here; an id in the body is not used for the row or the answer.
  std::string id = guid::CreateGuid();
  if (Error err = store::insertRequestTemplate(param, id, nowTimeStamp())) return err;
  return answerFromBody(param, id);
}

Result<RequestTemplateQueryObj> UpdateRequestTemplate(const RequestTemplateUpdateParam& param) {
  if (Error err = store::updateRequestTemplate(param, nowTimeStamp())) return err;
  return answerFromBody(param, param.id);
}

// --- delete ---------------------------------------------------------------------------

namespace {

// Where the reads of the delete cascade run: on the engine without locks, or
// inside tx with the rows they find locked for update.
struct CascadeReads {
  // Null means reads without locks. The transaction belongs to the caller and must outlive this
  // object.
  store::Tx* tx = nullptr;

  Result<RequestTemplateTable> requestTemplate(const std::string& id) const {
    // The template row is the first read of the cascade, so under a transaction it is locked
    // before the rows that hang on it.
    return tx ? getSimpleRequestTemplate(*tx, id, RowLock::Exclusive) : getSimpleRequestTemplate(id);
  }
  Result<std::vector<models::TaskTemplateTable>> taskTemplates(const std::string& id) const {
    return tx ? store::taskTemplateFormsOf(*tx, id, RowLock::Exclusive) : store::taskTemplateFormsOf(id);
  }
  Result<std::vector<models::RequestTable>> requests(const std::string& id) const {
    return tx ? store::requestsOfTemplate(*tx, id, RowLock::Exclusive) : store::requestsOfTemplate(id);
  }
  Result<std::vector<models::FormTable>> forms(const std::vector<std::string>& formTemplates) const {
    return tx ? store::formsOfFormTemplates(*tx, formTemplates, RowLock::Exclusive)
              : store::formsOfFormTemplates(formTemplates);
  }
};

// The statements of the delete cascade, from what the reads find.
Result<std::vector<store::execAction>> deleteCascadeActions(const CascadeReads& reads, const std::string& id) {
  auto tpl = reads.requestTemplate(id);
  if (!tpl) return tpl.error();
  // Tested on the row just read. With the row locked, its status cannot change between this test
  // and the delete.
  if (tpl->status == "confirm") return Error("confirm status can not delete");

  auto taskTemplates = reads.taskTemplates(id);
  if (!taskTemplates) return Error(strf("Try to query database fail,%s ", taskTemplates.error()));
  // The forms of the template and of its task templates; an empty id names no form.
  store::TemplateTree tree;
  if (!tpl->formTemplate.empty()) tree.formTemplates.push_back(tpl->formTemplate);
  for (const auto& t : *taskTemplates) {
    if (!t.formTemplate.empty()) tree.formTemplates.push_back(t.formTemplate);
  }
  auto requests = reads.requests(id);
  if (!requests) return Error(strf("Try to query database fail,%s ", requests.error()));

  // Told to the store apart from the forms, since a template can have requests while no form is
  // found.
  tree.hasRequests = !requests->empty();
  // Forms are looked up only when there are both requests and form templates, so
  // formsOfFormTemplates does not get an empty list. Otherwise tree.forms stays empty.
  if (tree.hasRequests && !tree.formTemplates.empty()) {
    auto forms = reads.forms(tree.formTemplates);
    if (!forms) return Error(strf("Try to query database fail,%s ", forms.error()));
    for (const auto& f : *forms) tree.forms.push_back(f.id);
  }
  // Only builds the statements; running them is left to the caller.
  return store::templateDeleteStatements(id, tree);
}

}  // namespace

Result<std::vector<store::execAction>> deleteRequestTemplateIn(store::Tx& tx, const std::string& id) {
  // Reads again inside tx and takes no statements built earlier, so the delete fits the rows as
  // they are once locked.
  auto cascade = deleteCascadeActions(CascadeReads{&tx}, id);
  if (!cascade) return cascade.error();
  // Neither commits nor rolls back: that stays with the owner of tx. The import relies on this to
  // delete the old template and write the new one in one transaction.
  if (Error err = store::execAll(tx, *cascade)) return err;
  return cascade;
}

Result<std::vector<store::execAction>> DeleteRequestTemplate(const std::string& id, bool actionsOnly) {
  // Read without locks, so the statements show the state at this moment and may be out of date
  // later. The import uses this call only to refuse early a template that cannot be deleted.
  if (actionsOnly) return deleteCascadeActions(CascadeReads{}, id);
  std::vector<store::execAction> actions;
  Error err = store::withTransaction([&](store::Tx& tx) -> Error {
    auto done = deleteRequestTemplateIn(tx, id);
    if (!done) return done.error();
    // Kept outside the lambda so that the statements can be returned after the transaction has
    // ended; they are handed out only when it reports no error.
    actions = std::move(*done);
    return {};
  });
  if (err) return err;
  return actions;
}

}  // namespace vetrik::services
