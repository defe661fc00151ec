// Route handlers of the request templates (list, create, update, delete,
// confirm, fork) and of the process definitions and task nodes.
#pragma once

#include "api/context.hpp"

namespace vetrik::api::request {

void QueryRequestTemplate(Context& c);
void CreateRequestTemplate(Context& c);
void UpdateRequestTemplate(Context& c);
void DeleteRequestTemplate(Context& c);
void ConfirmRequestFormTemplate(Context& c);
void ForkConfirmRequestTemplate(Context& c);
void GetCoreProcessList(Context& c);
void GetCoreProcNodes(Context& c);

}  // namespace vetrik::api::request
