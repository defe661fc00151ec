// Route handlers of the template export and the two-phase template import.
#pragma once

#include "api/context.hpp"

namespace vetrik::api::request {

void ExportRequestTemplate(Context& c);
void ImportRequestTemplate(Context& c);
void ConfirmImportRequestTemplate(Context& c);

}  // namespace vetrik::api::request
