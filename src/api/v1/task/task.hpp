// Route handlers of tasks: the plugin interface of the platform core, the
// task list, status changes, task attachments, saving, approval and detail.
#pragma once

#include "api/context.hpp"

namespace vetrik::api::task {

// Plugin interface; answered with its own records, always HTTP 200.
void GetTaskFormStruct(Context& c);
void CreateTask(Context& c);

void ListTask(Context& c);
void GetTask(Context& c);
void SaveTaskForm(Context& c);
void ApproveTask(Context& c);
void ChangeTaskStatus(Context& c);
void UploadTaskAttachFile(Context& c);

}  // namespace vetrik::api::task
