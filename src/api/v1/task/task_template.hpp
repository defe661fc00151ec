// Route handlers of the task templates of a request template's task nodes.
#pragma once

#include "api/context.hpp"

namespace vetrik::api::task {

void GetTaskTemplate(Context& c);
void UpdateTaskTemplate(Context& c);

}  // namespace vetrik::api::task
