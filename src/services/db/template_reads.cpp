// Stand-in copies of the template reads until the template service lands.
#include "services/db/template_reads.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ctime>
#include <limits>

#include "common/log/log.hpp"
#include "services/db/corvane.hpp"

namespace vetrik::db {

using models::RequestTemplateTable;

namespace {

void append(std::vector<Value>& params, const std::vector<Value>& more) {
  params.insert(params.end(), more.begin(), more.end());
}

// orderedNo as a number: 0 when it is empty or no whole number.
int64_t orderedNumber(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  // Takes one sign and steps past it; text that ends there, or was empty, counts as 0 in the next
  // line.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return 0;
  int64_t n = 0;
  for (; i < text.size(); ++i) {
    // One character that is no digit makes the whole text 0, so "12a" gives 0 and not 12. The cast
    // is needed because isdigit is undefined for negative char values.
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return 0;
    int digit = text[i] - '0';
    // Tested before the multiplication, since signed overflow would be undefined. A number too
    // large becomes the limit on its side: twenty nines with a minus sign give the minimum, so it
    // still sorts to the proper end.
    if (n > (std::numeric_limits<int64_t>::max() - digit) / 10) {
      return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    n = n * 10 + digit;
  }
  return negative ? -n : n;
}

}  // namespace

// Local time in fields of fixed width, largest unit first, so that comparing two stamps as text
// also compares their times. The result has 19 characters and fits the buffer. localtime_r fills
// the local tm and not the shared one that localtime uses.
std::string nowTimeStamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// A failed query and an unknown id give different messages, and callers get a row only when one
// exists.
Result<RequestTemplateTable> getSimpleRequestTemplate(const std::string& id) {
  std::vector<RequestTemplateTable> rows;
  if (Error err = Query(rows, "select * from request_template where id=?", {id})) {
    return Error(strf("Try to query database fail,%s ", err.c_str()));
  }
  if (rows.empty()) return Error(strf("Can not find request template with id:%s ", id.c_str()));
  return rows.front();
}

// Passes if at least one of the roles has a "MGMT" row for the request template. A failed query is
// returned as an error too, so it never counts as permission.
Error CheckRequestTemplateRoles(const std::string& requestTemplateId, const std::vector<std::string>& roles) {
  // Without roles nobody manages anything; "in ()" would not even parse.
  if (roles.empty()) return Error("Row data permission deny ");
  auto roleList = createListParams(roles, "");
  std::vector<Value> params{requestTemplateId};
  // The request template id must stay the first parameter, as its placeholder comes before those
  // of the role list.
  append(params, roleList.params);
  auto rows = QueryMaps("select request_template from request_template_role where request_template=? and "
                        "role_type='MGMT' and `role` in (" + roleList.placeholders + ")",
                        params);
  if (!rows) return Error(strf("Try to query database data fail:%s ", rows.error().c_str()));
  if (rows->empty()) return Error("Row data permission deny ");
  return {};
}

// Reads the ids it needs first, then lists the deletes from dependent rows to the template itself.
// With actionsOnly the list is returned without being run, so that the caller can run it together
// with its own actions; otherwise it is run here and still returned.
Result<std::vector<execAction>> DeleteRequestTemplate(const std::string& id, bool actionsOnly) {
  auto tpl = getSimpleRequestTemplate(id);
  if (!tpl) return tpl.error();
  if (tpl->status == "confirm") return Error("confirm status can not delete");

  std::vector<models::TaskTemplateTable> taskTemplates;
  if (Error err = Query(taskTemplates, "select id,form_template from task_template where request_template=?", {id})) {
    return Error(strf("Try to query database fail,%s ", err.c_str()));
  }
  // The forms of the template and of its task templates; an empty id names no form.
  std::vector<std::string> formTemplates;
  if (!tpl->formTemplate.empty()) formTemplates.push_back(tpl->formTemplate);
  for (const auto& t : taskTemplates) {
    if (!t.formTemplate.empty()) formTemplates.push_back(t.formTemplate);
  }
  std::vector<models::RequestTable> requests;
  // Only whether there are requests matters here; their rows are deleted by request template
  // below.
  if (Error err = Query(requests, "select id,name from request where request_template=?", {id})) {
    return Error(strf("Try to query database fail,%s ", err.c_str()));
  }

  auto formTemplateList = createListParams(formTemplates, "");
  std::vector<execAction> actions;
  if (!requests.empty()) {
    std::vector<models::FormTable> forms;
    // As with the roles above, "in ()" would not parse, so each statement that uses this list is
    // skipped when it is empty.
    if (!formTemplates.empty()) {
      if (Error err = Query(forms, "select id from form where form_template in (" + formTemplateList.placeholders + ")",
                            formTemplateList.params)) {
        return Error(strf("Try to query database fail,%s ", err.c_str()));
      }
    }
    // The log rows are found through the task table, so this must run before the tasks are
    // deleted; afterwards the subquery would find nothing and the rows would stay.
    actions.push_back({"delete from operation_log where task in (select id from task where task_template in "
                       "(select id from task_template where request_template=?))",
                       {id}});
    // The same holds here: the requests must still exist when their log rows are looked up.
    actions.push_back({"delete from operation_log where request in (select id from request where request_template=?)",
                       {id}});
    // Tasks are found through task_template, whose rows go further down.
    actions.push_back(
        {"delete from task where task_template in (select id from task_template where request_template=?)", {id}});
    actions.push_back({"delete from request where request_template=?", {id}});
    // The form ids were read beforehand, so this delete names them directly. It comes before the
    // forms so that no item is left pointing to a deleted form.
    if (!forms.empty()) {
      std::vector<std::string> formIds;
      for (const auto& f : forms) formIds.push_back(f.id);
      auto formList = createListParams(formIds, "");
      actions.push_back({"delete from form_item where form in (" + formList.placeholders + ")", formList.params});
    }
    if (!formTemplates.empty()) {
      actions.push_back({"delete from form where form_template in (" + formTemplateList.placeholders + ")",
                         formTemplateList.params});
    }
  }
  // Needs the task_template rows to find the roles, so it has to stay ahead of the next delete.
  actions.push_back({"delete from task_template_role where task_template in (select id from task_template where "
                     "request_template=?)",
                     {id}});
  actions.push_back({"delete from task_template where request_template=?", {id}});
  actions.push_back({"delete from request_template_role where request_template=?", {id}});
  actions.push_back({"delete from request_template where id=?", {id}});
  // The form templates go last, after the task templates and the request template that refer to
  // them, and their items go before them.
  if (!formTemplates.empty()) {
    actions.push_back({"delete from form_item_template where form_template in (" + formTemplateList.placeholders + ")",
                       formTemplateList.params});
    actions.push_back(
        {"delete from form_template where id in (" + formTemplateList.placeholders + ")", formTemplateList.params});
  }
  if (actionsOnly) return actions;
  if (Error err = transaction(actions)) return err;
  return actions;
}

namespace {

// The data of a platform answer: the call's failure, the body that did not
// parse, or the message of a status other than "OK".
template <class Answer>
Result<decltype(Answer{}.data)> platformData(const Result<corvane::Reply<Answer>>& reply, bool logBody) {
  if (!reply) return reply.error();
  // Logged before the parse check, so a body that can't be parsed is in the debug log as well.
  if (logBody) serverLogger->debug("Get core process list", {logger::String("body", reply->body)});
  if (reply->parseError) return reply->parseError;
  if (reply->answer.status != "OK") return Error(reply->answer.message);
  return reply->answer.data;
}

}  // namespace

// An answer with status "OK" but no data is passed on as an empty optional, which callers must
// tell apart from an empty list and from an error.
Result<std::optional<std::vector<models::ProcAllDefObj>>> GetCoreProcessListAll(const std::string& userToken) {
  return platformData(corvane::GetUsableProcessDefinitions(userToken), true);
}

// Asks the platform for the nodes of the template's process, keeps those the filter allows and
// returns them in their numeric order.
Result<models::ProcNodeObjList> GetProcessNodesByProc(const RequestTemplateTable& requestTemplate,
                                                      const std::string& userToken, const std::string& nodeFilter) {
  // Works on a copy because the stored row may replace it; the caller's object stays as it was.
  // With an empty procDefId only the id has to be filled in.
  RequestTemplateTable tpl = requestTemplate;
  if (tpl.procDefId.empty()) {
    auto row = getSimpleRequestTemplate(tpl.id);
    if (!row) return row.error();
    tpl = *row;
  }
  // Tested again because the stored row may have no process either, and the platform can't be
  // asked without one.
  if (tpl.procDefId.empty()) return Error("Request template proDefId illegal ");
  auto data = platformData(corvane::GetProcessTaskNodes(userToken, tpl.procDefId), false);
  if (!data) return data.error();
  models::ProcNodeObjList nodes;
  // No data in the answer means no nodes, which is not an error.
  if (!*data) return nodes;
  for (const auto& node : **data) {
    // Only "subProcess" nodes count. On top of that, "template" keeps just the category "SUTN" and
    // "bind" leaves out nodes with dynamicBind "Y"; another filter value removes nothing more.
    if (node.nodeType != "subProcess") continue;
    if (nodeFilter == "template" && node.taskCategory != "SUTN") continue;
    if (nodeFilter == "bind" && node.dynamicBind == "Y") continue;
    nodes.push_back(node);
    // Sorted as text, "10" would come before "9", so the number is worked out once per node before
    // the sort.
    nodes.back().orderedNum = orderedNumber(node.orderedNo);
  }
  // std::sort does not keep the order of equal elements, so nodes with the same number, such as
  // those whose orderedNo gave 0, may come in any order among themselves.
  std::sort(nodes.begin(), nodes.end(),
            [](const models::ProcNodeObj& a, const models::ProcNodeObj& b) { return a.orderedNum < b.orderedNum; });
  return nodes;
}

}  // namespace vetrik::db
