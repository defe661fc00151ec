// Request templates: the checks of a template body, create, update and the
// delete cascade of a template that is not confirmed.
#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"
#include "models/request_template.hpp"
#include "store/engine.hpp"

namespace vetrik::services {

Error validateRequestTemplateParam(const models::RequestTemplateUpdateParam& param);
Result<models::RequestTemplateQueryObj> CreateRequestTemplate(const models::RequestTemplateUpdateParam& param);
Result<models::RequestTemplateQueryObj> UpdateRequestTemplate(const models::RequestTemplateUpdateParam& param);

// The delete cascade of a template that is not confirmed. With actionsOnly the
// statements are only built and handed back; otherwise they are run in one
// transaction that reads the template and what hangs on it with those rows
// locked, so a request created or a confirm made meanwhile is either seen
// by the cascade or finds the template gone.
Result<std::vector<store::execAction>> DeleteRequestTemplate(const std::string& id, bool actionsOnly);
// The delete of a template inside tx: what it cascades to is read with the
// rows locked, then deleted; the statements that ran.
Result<std::vector<store::execAction>> deleteRequestTemplateIn(store::Tx& tx, const std::string& id);

}  // namespace vetrik::services
