// Reads and statements of request templates that the export and import use:
// one template row, the manage-role check, the delete cascade as statements,
// the usable process definitions and the task nodes of a definition.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "models/platform.hpp"
#include "models/tables.hpp"
#include "services/db/db.hpp"

namespace vetrik::db {

std::string nowTimeStamp();

Result<models::RequestTemplateTable> getSimpleRequestTemplate(const std::string& id);

Error CheckRequestTemplateRoles(const std::string& requestTemplateId, const std::vector<std::string>& roles);

Result<std::vector<execAction>> DeleteRequestTemplate(const std::string& id, bool actionsOnly);

Result<std::optional<std::vector<models::ProcAllDefObj>>> GetCoreProcessListAll(const std::string& userToken);

Result<models::ProcNodeObjList> GetProcessNodesByProc(const models::RequestTemplateTable& requestTemplate,
                                                      const std::string& userToken, const std::string& nodeFilter);

}  // namespace vetrik::db
