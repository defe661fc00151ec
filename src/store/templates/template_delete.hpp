// The delete of a request template with all that hangs on it: its roles,
// task templates and their roles, forms and items, and the requests made from
// it with their tasks, form values and operation logs. The reads of what it
// finds, on the engine or locking inside a transaction, and its statements.
#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"
#include "models/tables.hpp"
#include "store/engine.hpp"
#include "store/reads.hpp"

namespace vetrik::store {

// Id and name of the requests made from the template.
Result<std::vector<models::RequestTable>> requestsOfTemplate(const std::string& requestTemplateId);
// The same inside tx, with those rows locked.
Result<std::vector<models::RequestTable>> requestsOfTemplate(Tx& tx, const std::string& requestTemplateId,
                                                             RowLock lock);

// The ids of the filled forms of the form templates (not empty).
Result<std::vector<models::FormTable>> formsOfFormTemplates(const std::vector<std::string>& formTemplates);
// The same inside tx, with those rows locked.
Result<std::vector<models::FormTable>> formsOfFormTemplates(Tx& tx, const std::vector<std::string>& formTemplates,
                                                            RowLock lock);

// What the delete of a template found hanging on it.
struct TemplateTree {
  bool hasRequests = false;                // requests were made from it
  std::vector<std::string> forms;          // filled forms of its form templates (read when it has requests)
  std::vector<std::string> formTemplates;  // its request form and the forms of its task templates
};

// The statements that delete the template id and what hangs on it: with
// requests, first their operation logs, tasks, requests, form values and
// forms; then the roles of its task templates, the task templates, its roles,
// the template, and the items and forms of its form templates.
std::vector<execAction> templateDeleteStatements(const std::string& id, const TemplateTree& tree);

}  // namespace vetrik::store
