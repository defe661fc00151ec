// The plugin interface of the platform core: the form metadata of a task node
// and the creation of a task with its form.
#include "services/tasks/task_create.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <set>

#include "clients/platform_core.hpp"
#include "common/log/log.hpp"
#include "services/jobs/expire.hpp"
#include "services/tasks/task.hpp"
#include "services/tasks/task_form.hpp"
#include "shared/guid/guid.hpp"

namespace vetrik::services {

using namespace store;

using models::FormItemTemplateTable;

Result<TaskFormStruct> GetTaskFormStruct(const std::string& procInstId, const std::string& nodeDefId) {
  std::vector<FormItemTemplateTable> items;
  if (Error err = Query(items,
                        "select * from form_item_template where form_template in (select form_template from "
                        "task_template where node_def_id=? and request_template in (select request_template from "
                        "request where proc_instance_id=?))",
                        {nodeDefId, procInstId})) {
    return err;
  }
  if (items.empty()) {
    return Error(strf("Can not find task item template with procInstId:%s nodeDefId:%s ", procInstId,
                      nodeDefId));
  }
  TaskFormStruct out;
  out.formMetaId = items.front().formTemplate;
  for (const auto& item : items) {
    if (item.entity.empty()) continue;
    out.items.push_back({item.id, item.packageName, item.entity, item.name});
  }
  return out;
}

std::map<std::string, FormItemTemplateTable> getFormItemTemplateMap(const std::string& formTemplateId) {
  std::map<std::string, FormItemTemplateTable> out;
  std::vector<FormItemTemplateTable> items;
  if (Query(items, "select * from form_item_template where form_template=?", {formTemplateId})) return out;
  for (auto& item : items) out[item.id] = std::move(item);
  return out;
}

Result<std::vector<models::FormItemTable>> getLastCustomFormItem(const std::string& requestId,
                                                                 const std::string& formTemplateId,
                                                                 const std::string& formId) {
  std::vector<models::FormItemTable> out;
  if (requestId.empty() || formTemplateId.empty()) return out;
  std::vector<FormItemTemplateTable> customItems;
  if (Error err = Query(customItems, "select * from form_item_template where entity='' and form_template=?",
                        {formTemplateId})) {
    return err;
  }
  if (customItems.empty()) return out;
  std::map<std::string, std::string> itemIdOfKey;
  std::string conditions;
  std::vector<Value> params;
  for (const auto& item : customItems) {
    itemIdOfKey[item.itemGroup + "_" + item.name] = item.id;
    if (!conditions.empty()) conditions += " or ";
    conditions += "(item_group=? and name=?)";
    params.emplace_back(item.itemGroup);
    params.emplace_back(item.name);
  }
  params.emplace_back(requestId);
  params.emplace_back(requestId);
  std::vector<models::FormItemTable> rows;
  if (Error err = Query(rows,
                        "select * from form_item where (" + conditions +
                            ") and form in (select form from request where id=? union select form from task where "
                            "request=?) order by item_group,name,id desc",
                        params)) {
    return err;
  }
  std::set<std::string> kept;
  for (const auto& row : rows) {
    std::string key = row.itemGroup + "_" + row.name;
    if (!kept.insert(key).second) continue;
    auto item = itemIdOfKey.find(key);
    if (item == itemIdOfKey.end()) continue;
    out.push_back({"", formId, item->second, row.name, row.value, row.itemGroup, row.rowDataId});
  }
  return out;
}

std::string remakeTaskReportRole(const std::string& roleName) {
  std::string joined;
  size_t start = 0;
  while (start <= roleName.size()) {
    size_t comma = roleName.find(',', start);
    size_t end = comma == std::string::npos ? roleName.size() : comma;
    if (end > start) {
      if (!joined.empty()) joined += ",";
      joined += roleName.substr(start, end - start);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return joined.empty() ? std::string() : "," + joined + ",";
}

namespace {

// The expiry of a task without task form input: dueDate minutes after now, when
// dueDate is a whole number above 0; else empty.
std::string dueDateExpireTime(const std::string& now, const std::string& dueDate) {
  int64_t minutes = 0;
  const char* end = dueDate.data() + dueDate.size();
  auto [ptr, ec] = std::from_chars(dueDate.data(), end, minutes);
  if (dueDate.empty() || ec != std::errc() || ptr != end || minutes <= 0) return "";
  auto start = parseTimeStamp(now);
  if (!start || minutes > (std::numeric_limits<int64_t>::max() - *start) / 60) return "";
  return formatTimeStamp(*start + minutes * 60);
}

std::string joinOptions(const std::vector<std::string>& options) {
  std::string out;
  for (size_t i = 0; i < options.size(); ++i) {
    if (i) out += ",";
    out += options[i];
  }
  return out;
}

}  // namespace

PluginTaskCreateResult PluginTaskCreate(const models::PluginTaskCreateRequestObj& input,
                                        const std::string& callbackRequestId, const std::string& dueDate,
                                        const std::vector<std::string>& allowedOptions) {
  serverLogger->debug("task create", {JsonObj("input", input)});
  PluginTaskCreateResult result;
  result.output.callbackParameter = input.callbackParameter;
  result.output.errorCode = "0";
  auto fail = [&result](Error err) {
    result.err = std::move(err);
    return result;
  };
  if (Error err = clients::validateCallbackPath(input.callbackUrl)) return fail(err);

  std::vector<models::RequestTable> requests;
  if (Error err = Query(requests, "select id,form,request_template,emergency,reporter from request where "
                                  "proc_instance_id=?",
                        {input.procInstId})) {
    return fail(Error(strf("Try to check proc_instance_id:%s is in request fail,%s ", input.procInstId,
                           err)));
  }

  std::string now = nowTimeStamp();
  models::FormTable form;
  form.id = guid::CreateGuid();
  form.name = "form_" + input.taskName;
  models::TaskTable task;
  task.id = guid::CreateGuid();
  task.status = kTaskStatusCreated;
  task.name = input.taskName;
  task.description = input.taskDescription;
  task.reporter = input.reporter;
  task.handler = input.handler;
  task.form = form.id;
  task.reportRole = remakeTaskReportRole(input.roleName);
  task.callbackUrl = input.callbackUrl;
  task.callbackParameter = input.callbackParameter;
  task.nextOption = joinOptions(allowedOptions);
  task.callbackRequestId = callbackRequestId;

  if (input.taskFormInput.empty()) {
    task.expireTime = dueDateExpireTime(now, dueDate);
    Error err = transaction(
        {{"insert into task(id,name,description,status,proc_def_id,proc_def_key,node_def_id,node_name,callback_url,"
          "callback_parameter,reporter,report_role,report_time,expire_time,emergency,callback_request_id,"
          "next_option,handler,created_by,created_time,updated_by,updated_time) value "
          "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
          {task.id, task.name, task.description, task.status, "", "", "", "", task.callbackUrl,
           task.callbackParameter, task.reporter, task.reportRole, now, task.expireTime, 0, task.callbackRequestId,
           task.nextOption, task.handler, "system", now, "system", now}}});
    if (err) return fail(err);
    result.taskId = task.id;
    return result;
  }

  models::PluginTaskFormDto formInput;
  if (Error err = json::decode(input.taskFormInput, formInput, json::kCallerLimits)) {
    return fail(Error(strf("Try to json unmarshal taskFormInput to json data fail,%s ", err)));
  }
  if (task.reporter.empty()) task.reporter = "vetrik";
  auto templateItems = getFormItemTemplateMap(formInput.formMetaId);
  task.procDefId = formInput.procDefId;
  task.procDefKey = formInput.procDefKey;
  // A task that no request owns has no task template (NULL), so that its report roles reach it.
  Value taskTemplate;
  if (!requests.empty()) {
    const models::RequestTable& request = requests.front();
    task.request = request.id;
    task.nodeDefId = formInput.taskNodeDefId;
    task.emergency = request.emergency;
    std::vector<models::TaskTemplateTable> taskTemplates;
    if (Query(taskTemplates, "select * from task_template where request_template=? and node_def_id=?",
              {request.requestTemplate, formInput.taskNodeDefId})) {
      taskTemplates.clear();
    }
    if (taskTemplates.empty()) {
      serverLogger->warn("Can not find any taskTemplate", {logger::String("requestTemplate", request.requestTemplate),
                                                           logger::String("nodeDefId", formInput.taskNodeDefId)});
      return fail(Error(strf("Can not find any taskTemplate in request:%s with nodeDefId:%s ", request.id,
                             formInput.taskNodeDefId)));
    }
    const models::TaskTemplateTable& tpl = taskTemplates.front();
    task.taskTemplate = tpl.id;
    taskTemplate = tpl.id;
    task.nodeName = tpl.nodeName;
    task.expireTime = calcExpireTime(now, tpl.expireDay);
    task.name = tpl.name;
    task.description = tpl.description;
    task.handler = tpl.handler;
    task.reporter = request.reporter;
    form.formTemplate = tpl.formTemplate;
  }
  serverLogger->debug("debug1", {JsonObj("newTaskFormObj", form)});

  std::vector<Statement> actions;
  actions.push_back(
      {"insert into task(id,name,description,form,status,request,task_template,proc_def_id,proc_def_key,node_def_id,"
       "node_name,callback_url,callback_parameter,reporter,report_role,report_time,emergency,cache,"
       "callback_request_id,next_option,expire_time,handler,created_by,created_time,updated_by,updated_time) value "
       "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
       {task.id, task.name, task.description, task.form, task.status, task.request, taskTemplate, task.procDefId,
        task.procDefKey, task.nodeDefId, task.nodeName, task.callbackUrl, task.callbackParameter, task.reporter,
        task.reportRole, now, task.emergency, input.taskFormInput, task.callbackRequestId, task.nextOption,
        task.expireTime, task.handler, "system", now, "system", now}});
  actions.push_back({"insert into form(id,name,form_template) value (?,?,?)", {form.id, form.name, form.formTemplate}});
  static const char* kInsertFormItem =
      "insert into form_item(id,form,form_item_template,name,value,item_group,row_data_id) value (?,?,?,?,?,?,?)";
  for (const auto& entity : formInput.formDataEntities.value_or(std::vector<models::PluginTaskFormEntity>{})) {
    const auto values = entity.formItemValues.value_or(std::vector<models::PluginTaskFormValue>{});
    auto ids = guid::CreateGuidList(static_cast<int>(values.size()));
    for (size_t i = 0; i < values.size(); ++i) {
      const auto& v = values[i];
      auto item = templateItems.find(v.formItemMetaId);
      if (item == templateItems.end()) {
        return fail(Error(strf("Can not find form item template with id:%s in form template:%s ",
                               v.formItemMetaId, formInput.formMetaId)));
      }
      auto value = jsonColumnValue(v.attrValue, v.attrName);
      if (!value) return fail(value.error());
      actions.push_back(
          {kInsertFormItem, {ids[i], form.id, v.formItemMetaId, v.attrName, *value, item->second.itemGroup, v.oid}});
    }
  }

  auto custom = getLastCustomFormItem(task.request, form.formTemplate, form.id);
  if (!custom) return fail(Error(strf("Try to get custom item fail,%s ", custom.error())));
  auto customIds = guid::CreateGuidList(static_cast<int>(custom->size()));
  for (size_t i = 0; i < custom->size(); ++i) {
    const auto& row = (*custom)[i];
    actions.push_back(
        {kInsertFormItem, {customIds[i], row.form, row.formItemTemplate, row.name, row.value, row.itemGroup,
                           row.rowDataId}});
  }
  if (Error err = transactionWithoutForeignCheck(actions)) return fail(err);
  result.taskId = task.id;
  return result;
}

}  // namespace vetrik::services
