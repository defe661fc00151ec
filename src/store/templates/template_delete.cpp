/*
 * Finds what hangs on a request template and builds the statements that delete it. The caller
 * fills a TemplateTree from the reads, which can also lock the rows within a transaction, and
 * passes it on. The returned statements depend on their order, because several find their rows
 * through tables that later ones empty.
 */
#include "store/templates/template_delete.hpp"

#include "store/lists/list_query.hpp"
#include "store/reads.hpp"

namespace vetrik::store {

using models::FormTable;
using models::RequestTable;

namespace {

constexpr const char* kRequestsOfTemplate = "select id,name from request where request_template=?";

// Builds only the SQL; the caller must pass the parameters of the same list. A lock clause can be
// appended, as the text ends with the where condition.
std::string formsOfFormTemplatesSql(const ListParams& list) {
  return "select id from form where form_template in (" + list.placeholders + ")";
}

}  // namespace

Result<std::vector<RequestTable>> requestsOfTemplate(const std::string& requestTemplateId) {
  return rowsOf<RequestTable>(kRequestsOfTemplate, {requestTemplateId});
}

Result<std::vector<RequestTable>> requestsOfTemplate(Tx& tx, const std::string& requestTemplateId, RowLock lock) {
  return rowsOf<RequestTable>(tx, kRequestsOfTemplate + lockClause(lock), {requestTemplateId});
}

Result<std::vector<FormTable>> formsOfFormTemplates(const std::vector<std::string>& formTemplates) {
  auto list = createListParams(formTemplates, "");
  return rowsOf<FormTable>(formsOfFormTemplatesSql(list), list.params);
}

Result<std::vector<FormTable>> formsOfFormTemplates(Tx& tx, const std::vector<std::string>& formTemplates,
                                                    RowLock lock) {
  auto list = createListParams(formTemplates, "");
  return rowsOf<FormTable>(tx, formsOfFormTemplatesSql(list) + lockClause(lock), list.params);
}

std::vector<execAction> templateDeleteStatements(const std::string& id, const TemplateTree& tree) {
  // Built once and shared by three deletes below, each used only when the list has entries.
  auto formTemplateList = createListParams(tree.formTemplates, "");
  std::vector<execAction> statements;
  if (tree.hasRequests) {
    // Operation logs are found through the task, task template and request rows, so they must go
    // while those rows still exist. Deleted later, the subqueries would return nothing and the
    // logs would stay behind.
    statements.push_back({"delete from operation_log where task in (select id from task where task_template in "
                          "(select id from task_template where request_template=?))",
                          {id}});
    statements.push_back(
        {"delete from operation_log where request in (select id from request where request_template=?)", {id}});
    // Tasks are found through task_template, so this has to precede the delete of the task
    // templates.
    statements.push_back(
        {"delete from task where task_template in (select id from task_template where request_template=?)", {id}});
    statements.push_back({"delete from request where request_template=?", {id}});
    // The form ids come from the tree, not from a subquery. An empty list is skipped because "in
    // ()" is not valid SQL.
    if (!tree.forms.empty()) {
      auto formList = createListParams(tree.forms, "");
      statements.push_back({"delete from form_item where form in (" + formList.placeholders + ")", formList.params});
    }
    if (!tree.formTemplates.empty()) {
      statements.push_back({"delete from form where form_template in (" + formTemplateList.placeholders + ")",
                            formTemplateList.params});
    }
  }
  // Applies with or without requests. The role rows go first, since the subquery needs the task
  // templates removed by the next statement.
  statements.push_back({"delete from task_template_role where task_template in (select id from task_template where "
                        "request_template=?)",
                        {id}});
  statements.push_back({"delete from task_template where request_template=?", {id}});
  statements.push_back({"delete from request_template_role where request_template=?", {id}});
  statements.push_back({"delete from request_template where id=?", {id}});
  // Form templates go last, after the request and task templates that refer to them, and their
  // items go before the forms themselves.
  if (!tree.formTemplates.empty()) {
    statements.push_back(
        {"delete from form_item_template where form_template in (" + formTemplateList.placeholders + ")",
         formTemplateList.params});
    statements.push_back(
        {"delete from form_template where id in (" + formTemplateList.placeholders + ")", formTemplateList.params});
  }
  return statements;
}

}  // namespace vetrik::store
