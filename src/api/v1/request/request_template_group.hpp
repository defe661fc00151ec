// Route handlers of the template groups.
#pragma once

#include "api/context.hpp"

namespace vetrik::api::request {

void QueryRequestTemplateGroup(Context& c);
void CreateRequestTemplateGroup(Context& c);
void UpdateRequestTemplateGroup(Context& c);
void DeleteRequestTemplateGroup(Context& c);

}  // namespace vetrik::api::request
