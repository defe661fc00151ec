#include "api/v1/task/task.hpp"

#include "api/middleware/response.hpp"
#include "api/v1/request/attach_file.hpp"
#include "services/list_body.hpp"
#include "services/requests/attach_file.hpp"
#include "services/requests/validate.hpp"
#include "services/rights.hpp"
#include "services/tasks/task.hpp"
#include "services/tasks/task_approve.hpp"
#include "services/tasks/task_detail.hpp"
#include "services/tasks/task_form.hpp"

namespace vetrik::api::task {

namespace svc = vetrik::services;

namespace {

bool mayWork(Context& c, const std::string& taskId) {
  return CheckAccess(c, svc::CanWorkOnTask(taskId, GetRequestRoles(c)));
}

// Reads and checks the body of the save and approve routes; false once answered.
bool bindTaskForm(Context& c, models::TaskApproveParam& param) {
  if (Error err = c.bindJson(param)) {
    ReturnParamValidateError(c, err);
    return false;
  }
  // Tables are checked one after another, and the first failing one is answered; the later ones
  // are not looked at.
  for (const auto& table : param.formData) {
    if (Error err = svc::validateFormRequire(table)) {
      ReturnParamValidateError(c, err);
      return false;
    }
  }
  // Runs once over all tables, and only after each has passed the required-field check. It is
  // given the caller's token, unlike the check above.
  if (Error err = svc::ValidateRequestForm(param.formData, c.header("Authorization"))) {
    ReturnParamValidateError(c, err);
    return false;
  }
  return true;
}

}  // namespace

void ListTask(Context& c) {
  models::QueryRequestParam param;
  Error err = c.bindJson(param);
  if (!err) err = svc::validateListQuery(param);
  if (err) return ReturnParamValidateError(c, err);
  auto list = svc::ListTask(param, GetRequestRoles(c), GetRequestUser(c));
  if (!list) return ReturnServerHandleError(c, list.error());
  ReturnPageData(c, list->pageInfo, list->rows);
}

void GetTask(Context& c) {
  std::string taskId = c.param("taskId");
  if (!CheckAccess(c, svc::CanReadTask(taskId, GetRequestUser(c), GetRequestRoles(c)))) return;
  auto detail = svc::GetTask(taskId);
  if (!detail) return ReturnServerHandleError(c, detail.error());
  ReturnData(c, *detail);
}

void SaveTaskForm(Context& c) {
  std::string taskId = c.param("taskId");
  // The task id is in the route, so access is settled before the body is read, and callers without
  // the right learn nothing about form errors.
  if (!mayWork(c, taskId)) return;
  models::TaskApproveParam param;
  if (!bindTaskForm(c, param)) return;
  if (Error err = svc::SaveTaskForm(taskId, GetRequestUser(c), param.formData, param.comment, param.choseOption)) {
    return ReturnServerHandleError(c, err);
  }
  ReturnSuccess(c);
}

void ApproveTask(Context& c) {
  std::string taskId = c.param("taskId");
  if (!mayWork(c, taskId)) return;
  models::TaskApproveParam param;
  if (!bindTaskForm(c, param)) return;
  // Takes the same form values as SaveTaskForm plus the caller's token, which saving does not
  // need.
  if (Error err = svc::ApproveTask(taskId, GetRequestUser(c), c.header("Authorization"), param.formData,
                                   param.comment, param.choseOption)) {
    return ReturnServerHandleError(c, err);
  }
  ReturnSuccess(c);
}

void ChangeTaskStatus(Context& c) {
  std::string taskId = c.param("taskId");
  std::string operation = c.param("operation");
  // Only these three exact words go on to the service; "Start" with a capital letter is refused. A
  // new operation has to be added here as well as in the service.
  if (operation != "mark" && operation != "start" && operation != "quit") {
    return ReturnParamValidateError(c, Error("operation illegal"));
  }
  if (!mayWork(c, taskId)) return;
  auto task = svc::ChangeTaskStatus(taskId, GetRequestUser(c), operation);
  if (!task) return ReturnServerHandleError(c, task.error());
  // Answers the task returned by the service, so the client sees the state after the change
  // without a second call.
  ReturnData(c, *task);
}

void UploadTaskAttachFile(Context& c) {
  std::string taskId = c.param("taskId");
  if (!mayWork(c, taskId)) return;
  // Shared with the request upload, so the form field name, the size limit and the error answers
  // are the same on both routes. It has already answered when it gives nothing.
  auto part = request::readUploadFile(c);
  if (!part) return;
  // The empty first argument is the request id, since this file belongs to a task.
  if (Error err = svc::UploadAttachFile("", taskId, part->fileName, GetRequestUser(c), part->data)) {
    return ReturnServerHandleError(c, err);
  }
  ReturnSuccess(c);
}

}  // namespace vetrik::api::task
