// Saving the task form and approving a task, which calls the platform core
// back at the task's callback path.
#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"
#include "models/request.hpp"
#include "models/tables.hpp"
#include "models/task.hpp"

namespace vetrik::services {

Error SaveTaskForm(const std::string& taskId, const std::string& user,
                   const std::vector<models::RequestPreDataTableObj>& formData, const std::string& comment,
                   const std::string& choseOption);
Error ApproveTask(const std::string& taskId, const std::string& user, const std::string& userToken,
                  const std::vector<models::RequestPreDataTableObj>& formData, const std::string& comment,
                  const std::string& choseOption);

struct ApproveCallbackParam {
  models::PluginTaskCreateResp body;
  std::string callbackUrl;
  // The body of an earlier callback of the task that got no answer (the
  // task's callback_data while it is not done); empty when none.
  std::string earlierCallback;
};
// The callback body of the task row as read (before the approval puts in its
// own values), its callback path and the body of an earlier callback.
Result<ApproveCallbackParam> getApproveCallbackParam(const models::TaskTable& task);

}  // namespace vetrik::services
