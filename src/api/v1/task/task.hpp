// Route handlers of tasks: the task list, status changes, task attachments,
// saving, approval and detail.
#pragma once

#include "api/context.hpp"

namespace vetrik::api::task {

void ListTask(Context& c);
void GetTask(Context& c);
void SaveTaskForm(Context& c);
void ApproveTask(Context& c);
void ChangeTaskStatus(Context& c);
void UploadTaskAttachFile(Context& c);

}  // namespace vetrik::api::task
