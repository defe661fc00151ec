// Route handlers of a template's entity attributes, the catalogue and the
// tags of a group.
#pragma once

#include "api/context.hpp"

namespace vetrik::api::request {

void UpdateRequestTemplateEntityAttrs(Context& c);
void GetRequestTemplateEntityAttrs(Context& c);
void ListRequestTemplateEntityAttrs(Context& c);
void GetRequestTemplateTags(Context& c);
void GetRequestTemplateByUser(Context& c);

}  // namespace vetrik::api::request
