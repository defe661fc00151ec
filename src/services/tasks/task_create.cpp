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
#include "store/tasks/task_forms.hpp"
#include "store/tasks/task_rows.hpp"
#include "store/templates/form_template_rows.hpp"

namespace vetrik::services {

using models::FormItemTemplateTable;

// The form id is taken from the first item, which treats the rows of a node as belonging to one
// form template. No rows at all is an error, and that check has to stay ahead of the front() call.
Result<TaskFormStruct> GetTaskFormStruct(const std::string& procInstId, const std::string& nodeDefId) {
  auto found = store::nodeFormItemTemplates(procInstId, nodeDefId);
  if (!found) return found.error();
  const std::vector<FormItemTemplateTable>& items = *found;
  if (items.empty()) {
    return Error(strf("Can not find task item template with procInstId:%s nodeDefId:%s ", procInstId,
                      nodeDefId));
  }
  TaskFormStruct out;
  out.formMetaId = items.front().formTemplate;
  for (const auto& item : items) {
    // Custom items, which have no entity, are left out here; PluginTaskCreate fills them from the
    // request's earlier forms. A form made only of custom items therefore yields its id with an
    // empty list.
    if (item.entity.empty()) continue;
    out.items.push_back({item.id, item.packageName, item.entity, item.name});
  }
  return out;
}

// A failed read looks the same as a template without items, so PluginTaskCreate reports the first
// value it gets as an unknown item.
std::map<std::string, FormItemTemplateTable> getFormItemTemplateMap(const std::string& formTemplateId) {
  std::map<std::string, FormItemTemplateTable> out;
  auto items = store::formItemTemplates(formTemplateId);
  if (!items) return out;
  // std::move is only a cast, so item.id is still intact when the subscript reads it; the contents
  // move in the assignment that follows.
  for (auto& item : *items) out[item.id] = std::move(item);
  return out;
}

// Matches earlier values to this template by item group and name, not by item id. Group "g1" and
// name "cost" give the key "g1_cost", whose earlier value is carried over under this template's
// own item id.
Result<std::vector<models::FormItemTable>> getLastCustomFormItem(const std::string& requestId,
                                                                 const std::string& formTemplateId,
                                                                 const std::string& formId) {
  std::vector<models::FormItemTable> out;
  if (requestId.empty() || formTemplateId.empty()) return out;
  auto customItems = store::customFormItemTemplatesOf(formTemplateId);
  if (!customItems) return customItems.error();
  if (customItems->empty()) return out;
  std::map<std::string, std::string> itemIdOfKey;
  for (const auto& item : *customItems) itemIdOfKey[item.itemGroup + "_" + item.name] = item.id;
  auto rows = store::requestFormItemsOf(requestId, *customItems);
  if (!rows) return rows.error();
  std::set<std::string> kept;
  for (const auto& row : *rows) {
    std::string key = row.itemGroup + "_" + row.name;
    // The first row of a key wins and later ones are skipped, so the result is the latest value
    // only while requestFormItemsOf returns newer rows first.
    if (!kept.insert(key).second) continue;
    auto item = itemIdOfKey.find(key);
    if (item == itemIdOfKey.end()) continue;
    // The row id stays empty because the caller assigns one to each returned row.
    out.push_back({"", formId, item->second, row.name, row.value, row.itemGroup, row.rowDataId});
  }
  return out;
}

// Puts every role between two commas, so that a search for ",r1," does not hit a role named r10.
// For "r1,,r2" the parts are "r1", "" and "r2"; the empty one is skipped and the result is
// ",r1,r2,".
std::string remakeTaskReportRole(const std::string& roleName) {
  std::string joined;
  size_t start = 0;
  // The bound includes the size itself: after "r1," start is 3, the last part is empty, and the
  // loop ends at the break without adding anything.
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
  // from_chars accepts neither leading blanks nor a plus sign and stops at the first character
  // that is no digit. So "30" passes, "30m" fails on ptr, and a number too large for int64_t fails
  // on ec.
  if (dueDate.empty() || ec != std::errc() || ptr != end || minutes <= 0) return "";
  auto start = parseTimeStamp(now);
  // The limit is divided rather than the minutes multiplied, so the test itself can not overflow.
  // A start of 1000 and 30 minutes give 1000 + 1800 = 2800.
  if (!start || minutes > (std::numeric_limits<int64_t>::max() - *start) / 60) return "";
  return formatTimeStamp(*start + minutes * 60);
}

// An option must not contain a comma, since queryTaskForm splits the stored text at commas again.
std::string joinOptions(const std::vector<std::string>& options) {
  std::string out;
  for (size_t i = 0; i < options.size(); ++i) {
    if (i) out += ",";
    out += options[i];
  }
  return out;
}

}  // namespace

// Builds the task, its form and the form items in memory and hands them to the store in one insert
// call at the end, so the earlier failures return before anything is inserted. Callers must look
// at err: errorCode keeps its "0" on failure, and taskId is set only after the insert succeeded.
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
  // The path is checked before it is copied into the task row, because the approval later calls
  // back at the path stored there.
  if (Error err = clients::validateCallbackPath(input.callbackUrl)) return fail(err);

  auto requests = store::requestsOfInstance(input.procInstId);
  if (!requests) {
    return fail(Error(strf("Try to check proc_instance_id:%s is in request fail,%s ", input.procInstId,
                           requests.error())));
  }

  std::string now = nowTimeStamp();
  models::FormTable form;
  // The ids are made here rather than by the database, so the task can point to its form before
  // either row exists.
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

  // Without form input the request's task template is not consulted: name, handler and description
  // stay as the caller sent them, and the expiry comes from dueDate instead of the template's
  // expireDay.
  if (input.taskFormInput.empty()) {
    task.expireTime = dueDateExpireTime(now, dueDate);
    if (Error err = store::insertTaskWithoutForm(task, now)) return fail(err);
    result.taskId = task.id;
    return result;
  }

  models::PluginTaskFormDto formInput;
  if (Error err = json::decode(input.taskFormInput, formInput, json::kCallerLimits)) {
    return fail(Error(strf("Try to json unmarshal taskFormInput to json data fail,%s ", err)));
  }
  // This default lasts only for a task that no request owns; otherwise the request's reporter
  // replaces it below.
  if (task.reporter.empty()) task.reporter = "vetrik";
  auto templateItems = getFormItemTemplateMap(formInput.formMetaId);
  task.procDefId = formInput.procDefId;
  task.procDefKey = formInput.procDefKey;
  // A task that no request owns has no task template (NULL), so that its report roles reach it.
  store::Value taskTemplate;
  if (!requests->empty()) {
    const models::RequestTable& request = requests->front();
    task.request = request.id;
    task.nodeDefId = formInput.taskNodeDefId;
    task.emergency = request.emergency;
    auto found = store::taskTemplatesOfNode(request.requestTemplate, formInput.taskNodeDefId);
    std::vector<models::TaskTemplateTable> taskTemplates;
    // A failed read leaves the list empty and so ends in the same error as a node without a task
    // template.
    if (found) taskTemplates = std::move(*found);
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
    // From here the template and the request override what the caller sent. The report roles and
    // the form's name, set earlier, still come from the input.
    task.name = tpl.name;
    task.description = tpl.description;
    task.handler = tpl.handler;
    task.reporter = request.reporter;
    form.formTemplate = tpl.formTemplate;
  }
  serverLogger->debug("debug1", {JsonObj("newTaskFormObj", form)});

  task.cache = input.taskFormInput;
  std::vector<store::FormItemWrite> items;
  for (const auto& entity : formInput.formDataEntities.value_or(std::vector<models::PluginTaskFormEntity>{})) {
    const auto values = entity.formItemValues.value_or(std::vector<models::PluginTaskFormValue>{});
    auto ids = guid::CreateGuidList(static_cast<int>(values.size()));
    for (size_t i = 0; i < values.size(); ++i) {
      const auto& v = values[i];
      // Each value must name an item of the template given by formMetaId, which also supplies the
      // item group. One unknown id, or a value that is a list or an object, fails the whole
      // creation.
      auto item = templateItems.find(v.formItemMetaId);
      if (item == templateItems.end()) {
        return fail(Error(strf("Can not find form item template with id:%s in form template:%s ",
                               v.formItemMetaId, formInput.formMetaId)));
      }
      auto value = jsonColumnValue(v.attrValue, v.attrName);
      if (!value) return fail(value.error());
      items.push_back(
          {ids[i], form.id, v.formItemMetaId, v.attrName, std::move(*value), item->second.itemGroup, v.oid});
    }
  }

  // For a task that no request owns, both the request id and the form template are still empty, so
  // this returns no rows rather than an error.
  auto custom = getLastCustomFormItem(task.request, form.formTemplate, form.id);
  if (!custom) return fail(Error(strf("Try to get custom item fail,%s ", custom.error())));
  auto customIds = guid::CreateGuidList(static_cast<int>(custom->size()));
  for (size_t i = 0; i < custom->size(); ++i) {
    const auto& row = (*custom)[i];
    items.push_back({customIds[i], row.form, row.formItemTemplate, row.name, row.value, row.itemGroup, row.rowDataId});
  }
  if (Error err = store::insertTaskWithForm(task, taskTemplate, form, items, now)) return fail(err);
  result.taskId = task.id;
  return result;
}

}  // namespace vetrik::services
