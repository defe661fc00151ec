// Request templates: the versions. Confirm, fork (a new version of a
// confirmed template with copies of its forms, roles and task templates),
// and back to "created" when a part of a template changes.
#pragma once

#include <string>

#include "common/error.hpp"

namespace vetrik::services {

// Confirms the template in one transaction with its row locked, so that it
// cannot be deleted between the checks and the update.
Error ConfirmRequestTemplate(const std::string& id);
Error ForkConfirmRequestTemplate(const std::string& id, const std::string& user);

// Sets a template back to "created" on its own; a failure is only logged.
void SetRequestTemplateToCreated(const std::string& id, const std::string& user);

// The version after version: "v1" for none, the number after the "v" plus
// one, or "v" and the current Unix time when that is no number.
std::string buildVersionNum(const std::string& version);

}  // namespace vetrik::services
