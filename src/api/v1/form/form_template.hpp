// Route handlers of the request form of a request template.
#pragma once

#include "api/context.hpp"

namespace vetrik::api::form {

void GetRequestFormTemplate(Context& c);
void UpdateRequestFormTemplate(Context& c);

}  // namespace vetrik::api::form
