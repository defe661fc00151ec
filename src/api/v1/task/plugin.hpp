// Route handlers of the plugin interface that the platform core calls: the
// form metadata of a task node and the creation of a task. Answered with their
// own records, always HTTP 200.
#pragma once

#include "api/context.hpp"

namespace vetrik::api::task {

void GetTaskFormStruct(Context& c);
void CreateTask(Context& c);

}  // namespace vetrik::api::task
