// Saving the task form and approving a task, which calls the platform core
// back at the task's callback path.
#include "services/tasks/task_approve.hpp"

#include <set>

#include "clients/platform_core.hpp"
#include "common/log/log.hpp"
#include "models/platform.hpp"
#include "store/claim.hpp"
#include "services/requests/request_bind.hpp"
#include "services/tasks/task.hpp"
#include "services/tasks/task_form.hpp"
#include "shared/guid/guid.hpp"

namespace vetrik::services {

using namespace store;

namespace {

// The save of the task form. claim is the approval's own claim when the
// approval saves, else empty: a task claimed by another approval takes no save,
// so that no value saved after the claim is left out of the callback.
Error saveTaskForm(const std::string& taskId, const std::string& user,
                   const std::vector<models::RequestPreDataTableObj>& formData, const std::string& comment,
                   const std::string& choseOption, const Claim& claim) {
  auto task = getSimpleTask(taskId);
  if (!task) return task.error();
  // A done task has called its process back; it takes no further change.
  if (task->status == kTaskStatusDone) return taskDoneError(*task);

  std::vector<models::FormItemTable> existing;
  if (Query(existing, "select * from form_item where form in (select form from task where id=?)", {taskId})) {
    existing.clear();
  }
  std::set<std::string> keys;
  for (const auto& row : existing) keys.insert(row.itemGroup + "^" + row.name + "^" + row.rowDataId);

  std::string now = nowTimeStamp();
  std::vector<Statement> actions;
  // The task row first: the update locks it, and its condition sees the status
  // and the claim as the other servers left them.
  actions.push_back({"update task set `result`=?,chose_option=?,updated_by=?,updated_time=? where id=? and "
                     "status<>'done' and (approve_claim is null or approve_claim<? or approve_claim=?)",
                     {comment, choseOption, user, now, taskId, staleClaimsBefore(), claim.token}});
  if (!task->request.empty()) {
    for (const auto& table : formData) {
      std::map<std::string, const models::FormItemTemplateTable*> titleItems;
      for (const auto& item : table.title) titleItems.emplace(item.name, &item);
      for (const auto& row : table.value) {
        if (!row.entityData) continue;
        for (const auto& [name, raw] : *row.entityData) {
          auto item = titleItems.find(name);
          if (item == titleItems.end()) continue;
          Value value;
          if (item->second->multiple == "Y" && raw.is_array()) {
            value = joinListText(raw.get_array());
          } else {
            auto v = jsonColumnValue(raw, name);
            if (!v) return v.error();
            value = std::move(*v);
          }
          std::string key = table.itemGroup + "^" + name + "^" + row.id;
          if (keys.count(key)) {
            actions.push_back({"update form_item set value=? where form=? and row_data_id=? and name=?",
                               {value, task->form, row.id, name}});
          } else {
            keys.insert(key);
            actions.push_back({"insert into form_item(id,form,form_item_template,name,value,item_group,row_data_id) "
                               "value (?,?,?,?,?,?,?)",
                               {guid::CreateGuid(), task->form, item->second->id, name, value, table.itemGroup,
                                row.id}});
          }
        }
      }
    }
  }
  bool refused = false;
  Error err = withTransaction([&](Tx& tx) -> Error {
    refused = false;  // a run again answers by its own outcome
    for (size_t i = 0; i < actions.size(); ++i) {
      auto done = tx.Exec(actions[i].sql, actions[i].params);
      if (!done) return done.error();
      if (i == 0 && *done == 0) {
        refused = true;
        return Error("refused");
      }
    }
    return {};
  });
  if (refused) return taskRefusal(taskId, false);
  return err;
}

}  // namespace

Error SaveTaskForm(const std::string& taskId, const std::string& user,
                   const std::vector<models::RequestPreDataTableObj>& formData, const std::string& comment,
                   const std::string& choseOption) {
  return saveTaskForm(taskId, user, formData, comment, choseOption, Claim{});
}

Result<ApproveCallbackParam> getApproveCallbackParam(const std::string& taskId) {
  ApproveCallbackParam out;
  out.body.resultCode = "0";
  auto task = getSimpleTask(taskId);
  if (!task) return task.error();
  models::PluginTaskCreateOutputObj output;
  if (!task->cache.empty()) {
    models::PluginTaskFormDto formInput;
    if (Error err = json::decode(task->cache, formInput)) {
      return Error(strf("Try to json unmarshal cache data fail:%s ", err));
    }
    std::vector<models::TaskFormItemQueryObj> items;
    if (Error err = Query(items,
                          "select t1.*,t2.attr_def_data_type,t2.element_type from form_item t1 left join "
                          "form_item_template t2 on t1.form_item_template=t2.id where form=?",
                          {task->form})) {
      return Error(strf("Try to query form item fail:%s ", err));
    }
    std::map<std::string, std::string> valueOf;
    for (const auto& item : items) valueOf[item.formItemTemplate + "_" + item.rowDataId] = item.value;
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
  output.callbackParameter = task->callbackParameter;
  output.comment = task->result;
  output.errorCode = "0";
  out.body.results.requestId = task->callbackRequestId;
  out.body.results.outputs.emplace().push_back(std::move(output));
  out.callbackUrl = task->callbackUrl;
  if (task->status != kTaskStatusDone) out.earlierCallback = task->callbackData;
  return out;
}

namespace {

// The platform core accepted the callback, but the task could not be set
// "done": the claim records the acceptance, with the body sent, so that the
// next change of the task or the notice job's next run finishes it without a
// second callback. Should even this fail, the log holds what is needed to
// finish it by hand.
void recordAcceptedCallback(const std::string& taskId, const Claim& claim, const std::string& bodyText) {
  auto recorded = ExecRetried("update task set callback_data=?,approve_claim=? where id=? and approve_claim=?",
                              {bodyText, acceptedClaim(claim), taskId, claim.token});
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
Error approveClaimedTask(const std::string& taskId, const std::string& user, const std::string& userToken,
                         const std::vector<models::RequestPreDataTableObj>& formData, const std::string& comment,
                         const std::string& choseOption, const Claim& claim, Callback& callback,
                         std::string& bodyText) {
  if (Error err = saveTaskForm(taskId, user, formData, comment, choseOption, claim)) return err;
  auto param = getApproveCallbackParam(taskId);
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
    auto updated = ExecRetried(
        "update task set callback_data=?,result=?,chose_option=?,status=?,updated_by=?,updated_time=?,"
        "approve_claim=NULL where id=?",
        {bodyText, comment, choseOption, kTaskStatusDone, user, now, taskId});
    if (!updated) {
      recordAcceptedCallback(taskId, claim, bodyText);
      return Error(strf("Callback succeed,but update database task row fail,%s ", updated.error()));
    }
    return {};
  }
  if (answer.message.find("None process instance found") != std::string::npos) {
    (void)Exec("update task set status='done',updated_by=?,updated_time=?,approve_claim=NULL where id=?",
               {user, now, taskId});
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
Error keepUnknownCallback(const std::string& taskId, const Claim& claim, const std::string& bodyText,
                          const Error& cause) {
  KeptClaim kept =
      keepUnknownOutcome("update task set callback_data=?,approve_claim=? where id=? and approve_claim=?", {bodyText},
                         "Callback outcome unknown", "task", taskId, claim, cause);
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
  Claim claim = newClaim();
  auto claimed = Exec(
      "update task set approve_claim=? where id=? and status<>'done' and (approve_claim is null or approve_claim<?)",
      {claim.token, taskId, claim.staleBefore});
  if (!claimed) return claimed.error();
  if (*claimed == 0) return taskRefusal(taskId, false);
  Callback callback = Callback::Failed;
  std::string bodyText;
  Error err = approveClaimedTask(taskId, user, userToken, formData, comment, choseOption, claim, callback, bodyText);
  if (err && callback == Callback::Unknown) return keepUnknownCallback(taskId, claim, bodyText, err);
  if (err && callback == Callback::Failed) {
    auto back = Exec("update task set approve_claim=NULL where id=? and approve_claim=?", {taskId, claim.token});
    if (!back) {
      serverLogger->error("Try to give back the approval claim fail",
                          {logger::String("task", taskId), logger::Err(back.error())});
    }
  }
  return err;
}

}  // namespace vetrik::services
