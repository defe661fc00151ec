// The task detail and the request detail: the request step, the request's
// tasks up to the asked one with their filled forms, and the progress steps
// of the request template.
#include "services/tasks/task_detail.hpp"

#include <map>
#include <set>
#include <utility>

#include "services/requests/attach_file.hpp"
#include "services/requests/request_form.hpp"
#include "services/requests/value_text.hpp"
#include "services/tasks/task.hpp"
#include "store/tasks/task_forms.hpp"
#include "store/tasks/task_rows.hpp"

namespace vetrik::services {

using models::TaskQueryObj;
using models::TaskTable;

namespace {

// Fills the rows of the item-group tables from the saved values of a form.
void fillTaskFormRows(std::vector<models::RequestPreDataTableObj>& tables,
                      const std::vector<models::FormItemTable>& values) {
  std::map<std::string, std::vector<std::string>> rowsOfGroup;
  std::set<std::pair<std::string, std::string>> groupRowSeen;
  std::map<std::string, std::vector<const models::FormItemTable*>> valuesOfRow;
  for (const auto& v : values) {
    if (groupRowSeen.emplace(v.itemGroup, v.rowDataId).second) rowsOfGroup[v.itemGroup].push_back(v.rowDataId);
    valuesOfRow[v.rowDataId].push_back(&v);
  }
  for (auto& table : tables) {
    auto group = rowsOfGroup.find(table.itemGroup);
    if (group == rowsOfGroup.end()) continue;
    std::map<std::string, bool> multiple;
    for (const auto& item : table.title) multiple[item.name] = item.multiple == "Y";
    for (const auto& rowId : group->second) {
      models::EntityTreeObj row;
      row.id = rowId;
      row.dataId = rowId;
      row.packageName = table.packageName;
      row.entityName = table.entity;
      auto& data = row.entityData.emplace();
      for (const auto* v : valuesOfRow[rowId]) {
        auto m = multiple.find(v->name);
        if (m != multiple.end() && m->second) {
          boost::json::array list;
          for (auto& part : splitText(v->value, ',')) list.emplace_back(part);
          data[v->name] = std::move(list);
        } else {
          data[v->name] = boost::json::string(v->value);
        }
      }
      table.value.push_back(std::move(row));
    }
  }
}

// Which request step a detail shows: that of a task's detail, or that of the
// detail of a request without tasks, which carries no template name, process
// instance, expiry or expected time.
enum class RequestStepOf { Task, RequestWithoutTasks };

// The request step of a detail, from the request row and its data cache (a
// cache that is no data cache, an empty one included, fails), followed by
// the progress steps of the request's template, none of them active.
Result<models::TaskQueryResult> requestTimeline(const models::RequestTable& request, RequestStepOf of) {
  models::RequestPreDataDto cache;
  if (Error err = json::decode(request.cache, cache)) {
    return Error(strf("Try to json unmarshal request cache fail,%s ", err));
  }
  models::TaskQueryResult result;
  TaskQueryObj& step = result.data.emplace_back();
  step.requestId = request.id;
  step.requestName = request.name;
  step.reporter = request.reporter;
  step.reportTime = request.reportTime;
  step.comment = request.result;
  if (of == RequestStepOf::Task) {
    // The template's name is left empty when its row is gone.
    auto templates = store::timelineRequestTemplate(request.id);
    if (templates && !templates->empty()) step.requestTemplate = templates->front().name;
    step.procInstanceId = request.procInstanceId;
    step.expireTime = request.expireTime;
    step.expectTime = request.expectTime;
  }
  step.attachFiles = GetRequestAttachFileList(request.id);
  step.formData = std::move(cache.data);
  auto steps = getRequestTimeStep(request.requestTemplate);
  if (!steps) return steps.error();
  result.timeStep = std::move(*steps);
  return result;
}

}  // namespace

Result<TaskQueryObj> queryTaskForm(const TaskTable& task) {
  TaskQueryObj entry;
  entry.requestId = task.request;
  entry.description = task.description;
  entry.taskId = task.id;
  entry.taskName = task.name;
  entry.reporter = task.reporter;
  entry.reportTime = task.reportTime;
  entry.comment = task.result;
  entry.attachFiles = GetTaskAttachFileList(task.id);
  entry.editable = task.status != kTaskStatusDone;
  entry.status = task.status;
  entry.nextOption.emplace();
  if (!task.nextOption.empty()) {
    entry.nextOption = splitText(task.nextOption, ',');
    entry.choseOption = task.choseOption;
  }
  entry.expireTime = task.expireTime;
  if (task.status == kTaskStatusDone) {
    entry.handler = task.updatedBy;
    entry.handleTime = task.updatedTime;
  }
  if (task.request.empty()) return entry;

  auto items = store::taskTemplateFormItems(task.taskTemplate);
  if (!items) return items.error();
  if (items->empty()) return Error(strf("Can not find any form item template with task:%s ", task.id));
  entry.formData = getItemTemplateTitle(*items);
  auto values = store::formItemsByRow(task.form);
  fillTaskFormRows(entry.formData, values ? *values : std::vector<models::FormItemTable>{});
  return entry;
}

Result<std::vector<models::TaskQueryTimeStep>> getRequestTimeStep(const std::string& requestTemplateId) {
  auto templates = store::timelineTemplate(requestTemplateId);
  if (!templates) return templates.error();
  if (templates->empty()) {
    return Error(strf("Can not find requestTemplate with id:%s ", requestTemplateId));
  }
  std::vector<models::TaskQueryTimeStep> steps;
  steps.push_back({templates->front().id, "", "Start", false, false});
  if (auto taskTemplates = store::timelineTaskTemplates(requestTemplateId)) {
    for (const auto& t : *taskTemplates) steps.push_back({requestTemplateId, t.id, t.name, false, false});
  }
  return steps;
}

Result<models::TaskQueryResult> GetTask(const std::string& taskId) {
  auto task = getSimpleTask(taskId);
  if (!task) return task.error();
  if (task->request.empty()) {
    auto entry = queryTaskForm(*task);
    if (!entry) return entry.error();
    models::TaskQueryResult result;
    result.data.push_back(std::move(*entry));
    return result;
  }

  auto found = store::timelineRequest(task->request);
  if (!found || !*found) return Error(strf("Can not find request with id:%s ", task->request));
  const models::RequestTable& request = **found;
  auto timeline = requestTimeline(request, RequestStepOf::Task);
  if (!timeline) return timeline.error();
  models::TaskQueryResult& result = *timeline;

  auto tasks = store::requestTasksUpTo(request.id, task->reportTime);
  for (const auto& t : tasks ? *tasks : std::vector<TaskTable>{}) {
    auto entry = queryTaskForm(t);
    if (!entry) return entry.error();
    result.data.push_back(std::move(*entry));
  }
  for (auto& s : result.timeStep) {
    if (s.taskTemplateId == task->taskTemplate) {
      s.active = true;
      break;
    }
  }
  return timeline;
}

Result<models::TaskQueryResult> GetRequestTaskList(const std::string& requestId) {
  auto tasks = store::taskIdsOfRequest(requestId);
  if (!tasks) return tasks.error();
  // A request with tasks answers the timeline of its newest task.
  if (!tasks->empty()) return GetTask(tasks->front());

  auto found = store::timelineRequest(requestId);
  if (!found) return found.error();
  if (!*found) return Error(strf("Can not find request with id:%s ", requestId));
  auto timeline = requestTimeline(**found, RequestStepOf::RequestWithoutTasks);
  if (!timeline) return timeline.error();
  if (!timeline->timeStep.empty()) timeline->timeStep.front().active = true;
  return timeline;
}

}  // namespace vetrik::services
