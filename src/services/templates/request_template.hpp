// services/templates: the rules of request templates, their forms,
// task templates, groups and roles. The services are the rules of the
// system: the handlers call them; they call the store (the only SQL) and the
// clients of the outside services, never a handler.
//
// Request templates: one template read by id (also locked inside a
// transaction), the manage-role check and the manager's list. The writes are
// in request_template_edit, the versions in request_template_version, the
// process definitions and their renewal in request_template_process.
#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"
#include "models/query.hpp"
#include "models/request_template.hpp"
#include "models/response.hpp"
#include "models/tables.hpp"
#include "store/engine.hpp"
#include "store/lists/list_query.hpp"
#include "store/reads.hpp"

namespace vetrik::services {

// --- one template, its roles -------------------------------------------------------

// The template row with that id.
Result<models::RequestTemplateTable> getSimpleRequestTemplate(const std::string& id);

// How a read inside a transaction locks the rows it reads.
using store::RowLock;

// getSimpleRequestTemplate inside a transaction, with the row locked.
Result<models::RequestTemplateTable> getSimpleRequestTemplate(store::Tx& tx, const std::string& id, RowLock lock);

// --- list ----------------------------------------------------------------------------

struct RequestTemplatePage {
  models::PageInfo pageInfo;
  std::vector<models::RequestTemplateQueryObj> contents;
};

// Checks the role filters of a list body: their values must be lists of role ids.
Error validateRequestTemplateQuery(const models::QueryRequestParam& param);

// The templates that the caller's roles manage, latest confirmed version of each line.
Result<RequestTemplatePage> QueryRequestTemplate(const models::QueryRequestParam& param, const std::string& userToken,
                                                 const std::vector<std::string>& roles);

}  // namespace vetrik::services
