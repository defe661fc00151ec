// Route handlers of the request templates: create, update, delete.
#pragma once

#include "api/context.hpp"

namespace vetrik::api::request {

void CreateRequestTemplate(Context& c);
void UpdateRequestTemplate(Context& c);
void DeleteRequestTemplate(Context& c);

}  // namespace vetrik::api::request
