#include "services/db/request_template.hpp"
#include "services/db/expire.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ctime>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "common/log/log.hpp"
#include "services/db/corvane.hpp"
#include "shared/guid/guid.hpp"

namespace vetrik::db {

using models::RequestTemplateQueryObj;
using models::RequestTemplateTable;
using models::RequestTemplateUpdateParam;

namespace {

constexpr const char* kInsertTemplateRole =
    "insert into request_template_role(id,request_template,`role`,role_type) value (?,?,?,?)";

// One role row per role: MGMT roles first, then USE roles.
void appendTemplateRoleActions(std::vector<execAction>& actions, const std::string& templateId,
                               const std::vector<std::string>& mgmtRoles, const std::vector<std::string>& useRoles) {
  // Template "t1" with role "ops" gives the id "t1__ops__MGMT" here and "t1__ops__USE" below, so a
  // role may stand in both lists without the two rows sharing an id.
  for (const auto& role : mgmtRoles) {
    actions.push_back({kInsertTemplateRole, {templateId + "__" + role + "__MGMT", templateId, role, "MGMT"}});
  }
  for (const auto& role : useRoles) {
    actions.push_back({kInsertTemplateRole, {templateId + "__" + role + "__USE", templateId, role, "USE"}});
  }
}

// The answer of create and update: the body's columns with the id, and one
// role record (id only) per role of the body.
RequestTemplateQueryObj answerFromBody(const RequestTemplateUpdateParam& param, const std::string& id) {
  RequestTemplateQueryObj out;
  // The assignment goes through the base type, so just the table columns are copied and the role
  // vectors of the answer stay empty for the loops below. The id is set afterwards because on
  // create the body's id is not the one that was stored.
  static_cast<RequestTemplateTable&>(out) = param;
  out.id = id;
  for (const auto& role : param.mgmtRoles) out.mgmtRoles.push_back(models::RoleTable{.id = role});
  for (const auto& role : param.useRoles) out.useRoles.push_back(models::RoleTable{.id = role});
  return out;
}

// Callers use this to join parameter lists in the order in which the matching placeholders appear
// in the SQL text.
void append(std::vector<Value>& params, const std::vector<Value>& more) {
  params.insert(params.end(), more.begin(), more.end());
}

// A decimal whole number with an optional sign, nothing else around it.
enum class NumberRead { Ok, Syntax, Range };
// Reads digit by digit so that bad syntax and a value out of range can be told apart. "-5" gives
// -5, "+" and "" and "12a" give Syntax with out left at 0, and a number too large gives Range with
// out set to the nearest int64 limit.
NumberRead readWholeNumber(const std::string& text, int64_t& out) {
  out = 0;
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return NumberRead::Syntax;
  uint64_t magnitude = 0;
  // The negative range reaches one further than the positive one, so "-9223372036854775808" is
  // accepted while the same digits without the sign are out of range.
  const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                  : uint64_t(std::numeric_limits<int64_t>::max());
  bool overflow = false;
  // The scan goes on after an overflow, because a later character that is no digit still has to
  // turn the result into Syntax instead of Range.
  for (; i < text.size(); ++i) {
    unsigned char ch = static_cast<unsigned char>(text[i]);
    if (!std::isdigit(ch)) return NumberRead::Syntax;
    if (!overflow) {
      uint64_t digit = ch - '0';
      // Tests before multiplying, so magnitude never passes limit. With the positive limit and
      // magnitude 922337203685477580, digit 7 compares against 922337203685477580 and fits, while
      // digit 8 compares against 922337203685477579 and overflows.
      if (magnitude > (limit - digit) / 10) overflow = true;
      else magnitude = magnitude * 10 + digit;
    }
  }
  if (overflow) {
    out = negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return NumberRead::Range;
  }
  // Subtracting in unsigned arithmetic lets the magnitude 2^63 become the smallest int64 value;
  // negating it as a signed number would overflow.
  out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return NumberRead::Ok;
}

}  // namespace

// --- one template, its roles -------------------------------------------------------

Result<RequestTemplateTable> getSimpleRequestTemplate(const std::string& id) {
  std::vector<RequestTemplateTable> rows;
  if (Error err = Query(rows, "select * from request_template where id=?", {id})) {
    return Error(strf("Try to query database fail,%s ", err.c_str()));
  }
  if (rows.empty()) return Error(strf("Can not find request template with id:%s ", id.c_str()));
  return rows.front();
}

Error CheckRequestTemplateRoles(const std::string& requestTemplateId, const std::vector<std::string>& roles) {
  // Without roles nobody manages anything; "in ()" would not even parse.
  if (roles.empty()) return Error("Row data permission deny ");
  auto roleList = createListParams(roles, "");
  std::vector<Value> params{requestTemplateId};
  append(params, roleList.params);
  auto rows = QueryMaps("select request_template from request_template_role where request_template=? and "
                        "role_type='MGMT' and `role` in (" + roleList.placeholders + ")",
                        params);
  if (!rows) return Error(strf("Try to query database data fail:%s ", rows.error().c_str()));
  if (rows->empty()) return Error("Row data permission deny ");
  return {};
}

// --- create, update, delete ---------------------------------------------------------

Error validateRequestTemplateParam(const RequestTemplateUpdateParam& param) {
  if (param.name.empty()) return Error("Param name can not empty ");
  if (param.group.empty()) return Error("Param group can not empty ");
  if (param.procDefKey.empty() || param.procDefId.empty() || param.procDefName.empty()) {
    return Error("Param procDef can not empty ");
  }
  // At least one managing role is required because the list and the manager check both go by MGMT
  // rows; without one, nobody could find the template there. useRoles may be empty.
  if (param.mgmtRoles.empty()) return Error("Param mgmt can not empty ");
  return {};
}

Result<RequestTemplateQueryObj> CreateRequestTemplate(const RequestTemplateUpdateParam& param) {
  // The id in the body is ignored. The same timestamp and user go into the created and the updated
  // columns, and the role rows are written in the same transaction, so a failure leaves neither
  // the template nor its roles behind.
  std::string id = guid::CreateGuid();
  std::string now = nowTimeStamp();
  std::vector<execAction> actions;
  actions.push_back({"insert into request_template(id,`group`,name,description,tags,package_name,entity_name,"
                     "proc_def_key,proc_def_id,proc_def_name,expire_day,handler,created_by,created_time,updated_by,"
                     "updated_time) value (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                     {id, param.group, param.name, param.description, param.tags, param.packageName,
                      param.entityName, param.procDefKey, param.procDefId, param.procDefName, param.expireDay,
                      param.handler, param.createdBy, now, param.createdBy, now}});
  appendTemplateRoleActions(actions, id, param.mgmtRoles, param.useRoles);
  if (Error err = transaction(actions)) return err;
  return answerFromBody(param, id);
}

Result<RequestTemplateQueryObj> UpdateRequestTemplate(const RequestTemplateUpdateParam& param) {
  std::string now = nowTimeStamp();
  std::vector<execAction> actions;
  // Each update puts the status back to "created". created_by, created_time and the version are
  // left as they were.
  actions.push_back({"update request_template set status='created',`group`=?,name=?,description=?,tags=?,"
                     "package_name=?,entity_name=?,proc_def_key=?,proc_def_id=?,proc_def_name=?,expire_day=?,"
                     "handler=?,updated_by=?,updated_time=? where id=?",
                     {param.group, param.name, param.description, param.tags, param.packageName, param.entityName,
                      param.procDefKey, param.procDefId, param.procDefName, param.expireDay, param.handler,
                      param.updatedBy, now, param.id}});
  // The old role rows have to go before the new ones are inserted: role ids are built from
  // template, role and type, so a role that is kept would get the id of a row that still exists.
  actions.push_back({"delete from request_template_role where request_template=?", {param.id}});
  appendTemplateRoleActions(actions, param.id, param.mgmtRoles, param.useRoles);
  if (Error err = transaction(actions)) return err;
  return answerFromBody(param, param.id);
}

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
  if (Error err = Query(requests, "select id,name from request where request_template=?", {id})) {
    return Error(strf("Try to query database fail,%s ", err.c_str()));
  }

  auto formTemplateList = createListParams(formTemplates, "");
  std::vector<execAction> actions;
  if (!requests.empty()) {
    std::vector<models::FormTable> forms;
    if (!formTemplates.empty()) {
      if (Error err = Query(forms, "select id from form where form_template in (" + formTemplateList.placeholders + ")",
                            formTemplateList.params)) {
        return Error(strf("Try to query database fail,%s ", err.c_str()));
      }
    }
    actions.push_back({"delete from operation_log where task in (select id from task where task_template in "
                       "(select id from task_template where request_template=?))",
                       {id}});
    actions.push_back({"delete from operation_log where request in (select id from request where request_template=?)",
                       {id}});
    actions.push_back(
        {"delete from task where task_template in (select id from task_template where request_template=?)", {id}});
    actions.push_back({"delete from request where request_template=?", {id}});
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
  actions.push_back({"delete from task_template_role where task_template in (select id from task_template where "
                     "request_template=?)",
                     {id}});
  actions.push_back({"delete from task_template where request_template=?", {id}});
  actions.push_back({"delete from request_template_role where request_template=?", {id}});
  actions.push_back({"delete from request_template where id=?", {id}});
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

// --- back to created ---------------------------------------------------------------------

execAction getSetRequestTemplateToCreatedAction(const std::string& id, const std::string& user,
                                                const std::string& now) {
  // Returned as an action so that a caller can add it to its own list; SetRequestTemplateToCreated
  // runs it alone.
  return {"update request_template set status='created',updated_by=?,updated_time=? where id=?", {user, now, id}};
}

void SetRequestTemplateToCreated(const std::string& id, const std::string& user) {
  execAction action = getSetRequestTemplateToCreatedAction(id, user, nowTimeStamp());
  // The function returns nothing, so a failure shows up just in the log and the caller goes on.
  if (auto done = Exec(action.Sql, action.Param); !done) {
    serverLogger->error("Update request template to created status fail",
                        {logger::Err(done.error()), logger::String("operator", user),
                         logger::String("requestTemplateId", id)});
  }
}

// --- process definitions and task nodes --------------------------------------------------

namespace {

// The data of a platform answer: the call's failure, the body that did not
// parse, or the message of a status other than "OK".
template <class Answer>
Result<decltype(Answer{}.data)> platformData(const Result<corvane::Reply<Answer>>& reply, bool logBody) {
  // The order of the checks matters: a failed call has no body, and an answer that did not parse
  // has no usable status. The body is logged before the parse check so that an unreadable answer
  // can be seen in the debug log.
  if (!reply) return reply.error();
  if (logBody) serverLogger->debug("Get core process list", {logger::String("body", reply->body)});
  if (reply->parseError) return reply->parseError;
  if (reply->answer.status != "OK") return Error(reply->answer.message);
  return reply->answer.data;
}

}  // namespace

// An answer with status "OK" may still carry no data; the result is then an empty optional, not an
// error, and checkProDefId treats it as an empty list.
Result<std::optional<std::vector<models::ProcDefObj>>> GetCoreProcessListNew(const std::string& userToken) {
  return platformData(corvane::GetProcessDefinitions(userToken), true);
}

Result<std::optional<std::vector<models::ProcAllDefObj>>> GetCoreProcessListAll(const std::string& userToken) {
  return platformData(corvane::GetUsableProcessDefinitions(userToken), true);
}

// Text that is no whole number, including an empty one, sorts as 0. A number out of range keeps
// the int64 limit, so it sorts at the far end instead of falling back to 0.
int64_t orderedNumber(const std::string& orderedNo) {
  int64_t n = 0;
  if (readWholeNumber(orderedNo, n) == NumberRead::Syntax) return 0;
  return n;
}

Result<models::ProcNodeObjList> GetProcessNodesByProc(const RequestTemplateTable& requestTemplate,
                                                      const std::string& userToken, const std::string& nodeFilter) {
  RequestTemplateTable tpl = requestTemplate;
  // Callers may pass a template with just its id set; the stored row then supplies the process id.
  // It is an error if that one is empty too.
  if (tpl.procDefId.empty()) {
    auto row = getSimpleRequestTemplate(tpl.id);
    if (!row) return row.error();
    tpl = *row;
  }
  if (tpl.procDefId.empty()) return Error("Request template proDefId illegal ");
  auto data = platformData(corvane::GetProcessTaskNodes(userToken, tpl.procDefId), false);
  if (!data) return data.error();
  models::ProcNodeObjList nodes;
  if (!*data) return nodes;
  for (const auto& node : **data) {
    // Only "subProcess" nodes are kept. The filter "template" further requires category "SUTN",
    // "bind" drops nodes with dynamicBind "Y", and another value adds no condition.
    if (node.nodeType != "subProcess") continue;
    if (nodeFilter == "template" && node.taskCategory != "SUTN") continue;
    if (nodeFilter == "bind" && node.dynamicBind == "Y") continue;
    nodes.push_back(node);
    nodes.back().orderedNum = orderedNumber(node.orderedNo);
  }
  // Sorts by number, not text, so "10" comes after "9". Nodes with equal numbers have no
  // guaranteed order among themselves.
  std::sort(nodes.begin(), nodes.end(),
            [](const models::ProcNodeObj& a, const models::ProcNodeObj& b) { return a.orderedNum < b.orderedNum; });
  return nodes;
}

}  // namespace vetrik::db
