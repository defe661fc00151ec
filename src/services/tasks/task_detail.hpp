// The task detail and the request detail: the request step, the request's
// tasks up to the asked one with their filled forms, and the progress steps
// of the request template.
#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"
#include "models/request.hpp"
#include "models/tables.hpp"
#include "models/task.hpp"

namespace vetrik::services {

// The request step, the request's tasks up to this one with their forms, and
// the progress steps with the step of this task's template active.
Result<models::TaskQueryResult> GetTask(const std::string& taskId);
Result<models::TaskQueryObj> queryTaskForm(const models::TaskTable& task);
// The detail of a request: that of its newest task (GetTask), or for a
// request without tasks its own request step with the "Start" step active.
Result<models::TaskQueryResult> GetRequestTaskList(const std::string& requestId);
// "Start" and one step per task template of the request template.
Result<std::vector<models::TaskQueryTimeStep>> getRequestTimeStep(const std::string& requestTemplateId);

}  // namespace vetrik::services
