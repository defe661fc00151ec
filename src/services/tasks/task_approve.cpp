// Saving the task form and approving a task, which calls the platform core
// back at the task's callback path.
#include "services/tasks/task_approve.hpp"

#include <set>

#include "clients/platform_core.hpp"
#include "common/log/log.hpp"
#include "models/platform.hpp"
#include "services/requests/request_bind.hpp"
#include "services/requests/value_text.hpp"
#include "services/tasks/task.hpp"
#include "services/tasks/task_form.hpp"
#include "shared/guid/guid.hpp"
#include "store/claim.hpp"
#include "store/tasks/task_forms.hpp"
#include "store/tasks/task_rows.hpp"

namespace vetrik::services {

namespace {

// The save of the task form into the task row task as read. claim is the
// approval's own claim when the approval saves, else empty: a task claimed by
// another approval takes no save, so that no value saved after the claim is
// left out of the callback.
Error saveTaskForm(const models::TaskTable& task, const std::string& user,
                   const std::vector<models::RequestPreDataTableObj>& formData, const std::string& comment,
                   const std::string& choseOption, const store::Claim& claim) {
  // A done task has called its process back; it takes no further change.
  if (task.status == kTaskStatusDone) return taskDoneError(task);

  auto existing = store::taskFormItems(task.id);
  std::set<std::string> keys;
  if (existing) {
    for (const auto& row : *existing) keys.insert(row.itemGroup + "^" + row.name + "^" + row.rowDataId);
  }

  models::TaskTable saved;
  saved.id = task.id;
  saved.result = comment;
  saved.choseOption = choseOption;
  saved.updatedBy = user;
  saved.updatedTime = nowTimeStamp();
  std::vector<store::FormItemWrite> items;
  if (!task.request.empty()) {
    for (const auto& table : formData) {
      std::map<std::string, const models::FormItemTemplateTable*> titleItems;
      for (const auto& item : table.title) titleItems.emplace(item.name, &item);
      for (const auto& row : table.value) {
        if (!row.entityData) continue;
        for (const auto& [name, raw] : *row.entityData) {
          auto item = titleItems.find(name);
          if (item == titleItems.end()) continue;
          store::Value value;
          if (item->second->multiple == "Y" && raw.is_array()) {
            value = joinListText(raw.get_array());
          } else {
            auto v = jsonColumnValue(raw, name);
            if (!v) return v.error();
            value = std::move(*v);
          }
          std::string key = table.itemGroup + "^" + name + "^" + row.id;
          if (keys.count(key)) {
            items.push_back({"", task.form, "", name, std::move(value), "", row.id, true});
          } else {
            keys.insert(key);
            items.push_back(
                {guid::CreateGuid(), task.form, item->second->id, name, std::move(value), table.itemGroup, row.id});
          }
        }
      }
    }
  }
  auto done = store::saveTaskForm(saved, store::staleClaimsBefore(), claim.token, items);
  if (!done) return done.error();
  if (!*done) return taskRefusal(task.id, false);
  return {};
}

}  // namespace

Error SaveTaskForm(const std::string& taskId, const std::string& user,
                   const std::vector<models::RequestPreDataTableObj>& formData, const std::string& comment,
                   const std::string& choseOption) {
  auto task = getSimpleTask(taskId);
  if (!task) return task.error();
  return saveTaskForm(*task, user, formData, comment, choseOption, store::Claim{});
}

Result<ApproveCallbackParam> getApproveCallbackParam(const models::TaskTable& task) {
  ApproveCallbackParam out;
  out.body.resultCode = "0";
  models::PluginTaskCreateOutputObj output;
  if (!task.cache.empty()) {
    models::PluginTaskFormDto formInput;
    if (Error err = json::decode(task.cache, formInput)) {
      return Error(strf("Try to json unmarshal cache data fail:%s ", err));
    }
    auto items = store::formItemsWithTypes(task.form);
    if (!items) return Error(strf("Try to query form item fail:%s ", items.error()));
    std::map<std::string, std::string> valueOf;
    for (const auto& item : *items) valueOf[item.formItemTemplate + "_" + item.rowDataId] = item.value;
    if (formInput.formDataEntities) {
      for (auto& entity : *formInput.formDataEntities) {
        if (!entity.formItemValues) continue;
        for (auto& v : *entity.formItemValues) {
          auto found = valueOf.find(v.formItemMetaId + "_" + v.oid);
          if (found == valueOf.end()) {
            v.attrValue = nullptr;
          } else {
            v.attrValue = boost::json::string(found->second);
          }
        }
      }
    }
    output.taskFormOutput = json::encode(formInput);
  }
  output.callbackParameter = task.callbackParameter;
  output.comment = task.result;
  output.errorCode = "0";
  out.body.results.requestId = task.callbackRequestId;
  out.body.results.outputs.emplace().push_back(std::move(output));
  out.callbackUrl = task.callbackUrl;
  if (task.status != kTaskStatusDone) out.earlierCallback = task.callbackData;
  return out;
}

namespace {

// The platform core accepted the callback, but the task could not be set
// "done": the claim records the acceptance, with the body sent, so that the
// next change of the task or the notice job's next run finishes it without a
// second callback. Should even this fail, the log holds what is needed to
// finish it by hand.
void recordAcceptedCallback(const std::string& taskId, const store::Claim& claim, const std::string& bodyText) {
  auto recorded = store::markAcceptedCallback(taskId, bodyText, store::acceptedClaim(claim), claim.token);
  if (!recorded) {
    serverLogger->error("Try to record accepted callback fail", {logger::String("task", taskId),
                                                                  logger::String("callbackData", bodyText),
                                                                  logger::Err(recorded.error())});
  } else {
    serverLogger->warn("Callback accepted,task finished later", {logger::String("task", taskId)});
  }
}

// How far a callback got: not sent or refused by the platform core (the claim
// is given back), sent without an answer (the core may have taken it), or
// accepted (the claim stays until the task is done).
enum class Callback { Failed, Unknown, Accepted };

// The approval under its claim; callback tells how far the callback got.
// The task row is read once, after the claim is taken: while the claim
// holds, no other change reaches the row (a save, a status change or another
// approval is refused), and the save's own update matches only while the
// task is not done and the claim is still this one's, so the row as read is
// the row that the save and the callback body go by.
Error approveClaimedTask(const std::string& taskId, const std::string& user, const std::string& userToken,
                         const std::vector<models::RequestPreDataTableObj>& formData, const std::string& comment,
                         const std::string& choseOption, const store::Claim& claim, Callback& callback,
                         std::string& bodyText) {
  auto task = getSimpleTask(taskId);
  if (!task) return task.error();
  if (Error err = saveTaskForm(*task, user, formData, comment, choseOption, claim)) return err;
  auto param = getApproveCallbackParam(*task);
  if (!param) return param.error();
  models::PluginTaskCreateResp& body = param->body;
  if (!choseOption.empty()) body.resultCode = choseOption;
  for (auto& output : *body.results.outputs) output.comment = comment;
  bodyText = json::encode(body);

  // The target is always the platform core: its base URL with the stored path.
  bool outcomeUnknown = false;
  auto reply = clients::PostApprovalCallback(userToken, param->callbackUrl, bodyText, &outcomeUnknown);
  if (!reply) {
    if (outcomeUnknown) callback = Callback::Unknown;
    return reply.error();
  }
  serverLogger->info("Callback response", {logger::String("body", reply->body)});
  if (reply->parseError) return reply->parseError;
  const models::CallbackResult& answer = reply->answer;

  std::string now = nowTimeStamp();
  if (answer.status == "OK") {
    callback = Callback::Accepted;
    // Only the database is written from here on: the update is run again
    // like a transaction when it is a deadlock victim or its lock wait runs out.
    models::TaskTable done;
    done.id = taskId;
    done.callbackData = bodyText;
    done.result = comment;
    done.choseOption = choseOption;
    done.status = kTaskStatusDone;
    done.updatedBy = user;
    done.updatedTime = now;
    auto updated = store::finishApprovedTask(done);
    if (!updated) {
      recordAcceptedCallback(taskId, claim, bodyText);
      return Error(strf("Callback succeed,but update database task row fail,%s ", updated.error()));
    }
    return {};
  }
  if (answer.message.find("None process instance found") != std::string::npos) {
    (void)store::finishTaskWithoutInstance(taskId, user, now);
    // An earlier callback that got no answer may have moved the instance on:
    // the task is done with that callback's body, and no failure is reported.
    if (!param->earlierCallback.empty()) {
      serverLogger->warn("Callback found no instance after an earlier callback without answer",
                         {logger::String("task", taskId), logger::String("message", answer.message)});
      return {};
    }
  }
  return Error(strf("Callback fail,%s ", answer.message));
}

// A callback that went out to the platform core and got no answer may have
// been taken: the approval keeps its claim, marked so, until its lease runs
// out, so that no second callback is sent meanwhile, and the caller is not
// told that the callback failed. callback_data keeps the body sent: when a
// later callback finds the instance gone, this one may have moved it on.
Error keepUnknownCallback(const std::string& taskId, const store::Claim& claim, const std::string& bodyText,
                          const Error& cause) {
  store::KeptClaim kept = store::markUnknownCallback(taskId, claim, bodyText, cause);
  return Error(strf("The platform core may have taken the callback of task %s,its answer did not come (%s): the "
                    "task is held until %s ",
                    taskId, kept.cause, kept.until));
}

}  // namespace

Error ApproveTask(const std::string& taskId, const std::string& user, const std::string& userToken,
                  const std::vector<models::RequestPreDataTableObj>& formData, const std::string& comment,
                  const std::string& choseOption) {
  // The task row holds the claim, so that of concurrent approvals on any
  // server one calls the platform core back. A failure gives the claim back,
  // unless the platform core has accepted the callback or may have.
  store::Claim claim = store::newClaim();
  auto claimed = store::claimTaskApproval(taskId, claim);
  if (!claimed) return claimed.error();
  if (*claimed == 0) return taskRefusal(taskId, false);
  Callback callback = Callback::Failed;
  std::string bodyText;
  Error err = approveClaimedTask(taskId, user, userToken, formData, comment, choseOption, claim, callback, bodyText);
  if (err && callback == Callback::Unknown) return keepUnknownCallback(taskId, claim, bodyText, err);
  if (err && callback == Callback::Failed) {
    auto back = store::releaseTaskApproval(taskId, claim.token);
    if (!back) {
      serverLogger->error("Try to give back the approval claim fail",
                          {logger::String("task", taskId), logger::Err(back.error())});
    }
  }
  return err;
}

}  // namespace vetrik::services
