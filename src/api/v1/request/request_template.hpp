// Route handlers of the request templates (create, update, delete) and of
// the process definitions and task nodes.
#pragma once

#include "api/context.hpp"

namespace vetrik::api::request {

void CreateRequestTemplate(Context& c);
void UpdateRequestTemplate(Context& c);
void DeleteRequestTemplate(Context& c);
void GetCoreProcessList(Context& c);
void GetCoreProcNodes(Context& c);

}  // namespace vetrik::api::request
