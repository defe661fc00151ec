// The plugin interface that the platform core calls at its task nodes.
#include "api/v1/task/plugin.hpp"
#include "common/log/log.hpp"
#include "services/jobs/mail.hpp"
#include "services/tasks/task_create.hpp"

namespace vetrik::api::task {

namespace svc = vetrik::services;

// Looks up the form by process instance and node definition. Failure is reported in the status and
// message of the body, while the HTTP status stays 200, so a caller has to read the body.
void GetTaskFormStruct(Context& c) {
  models::TaskMetaResult result;
  auto form = svc::GetTaskFormStruct(c.query("procInstId"), c.query("nodeDefId"));
  if (form) {
    result.status = "OK";
    result.message = "Success";
    result.data.formMetaId = form->formMetaId;
    // With no items the field keeps its default value instead of receiving the empty list.
    if (!form->items.empty()) result.data.formItemMetas = std::move(form->items);
  } else {
    result.status = "ERROR";
    result.message = form.error().text();
  }
  serverLogger->info("task form struct", {JsonObj("response", result)});
  c.json(200, result);
}

// Creates one task per input and collects one output for each, in input order. The code starts as
// "0" and becomes "1" when the body is unreadable or at least one input fails; HTTP stays 200.
void CreateTask(Context& c) {
  models::PluginTaskCreateResp response;
  response.resultCode = "0";
  response.resultMessage = "success";
  models::PluginTaskCreateRequest param;
  if (Error err = c.bindJson(param)) {
    // Nothing of a body that cannot be read is created.
    serverLogger->error("Task create handle fail", {logger::Err(err)});
    response.resultCode = "1";
    response.resultMessage = err.text();
    return c.json(200, response);
  }
  Error lastError;
  for (const auto& input : param.inputs) {
    auto created = svc::PluginTaskCreate(input, param.requestId, param.dueDate, param.allowedOptions);
    // A failed input does not stop the loop: with three inputs and the second failing, the first
    // and third are still created and only the second output carries error code "1".
    if (created.err) {
      created.output.errorCode = "1";
      created.output.errorMessage = created.err.text();
      lastError = created.err;
    } else if (Error mailErr = svc::NotifyTaskMail(created.taskId)) {
      serverLogger->error("Notify task mail fail", {logger::Err(mailErr)});
    }
    // Created with the first output, so with no inputs the list stays unset rather than empty.
    if (!response.results.outputs) response.results.outputs.emplace();
    response.results.outputs->push_back(std::move(created.output));
  }
  // Holds the error of the last failed input; earlier ones appear only in their own outputs.
  if (lastError) {
    serverLogger->error("Task create handle fail", {logger::Err(lastError)});
    response.resultCode = "1";
    response.resultMessage = lastError.text();
  }
  c.json(200, response);
}

}  // namespace vetrik::api::task
