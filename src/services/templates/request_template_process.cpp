/*
 * Compares the process and node definition ids stored with a template with what the platform core
 * lists now, and writes the differences. Platform answers pass through one unwrapping step that
 * turns a failed call, an unparsed body or a status other than "OK" into an error. The renewal
 * runs in two transactions: the process definition id must be committed first, because the node
 * step reads the template row again to learn which process to ask for.
 */
#include "services/templates/request_template_process.hpp"

#include <algorithm>
#include <map>

#include "clients/platform_core.hpp"
#include "common/log/log.hpp"
#include "services/templates/request_template.hpp"
#include "services/templates/whole_number.hpp"
#include "store/templates/task_template_rows.hpp"
#include "store/templates/template_rows.hpp"

namespace vetrik::services {

using models::RequestTemplateTable;
using store::execAction;

// --- process definitions and task nodes --------------------------------------------------

namespace {

// A process definition of the list for the stored one: the stored id when it
// is listed, else the one definition with its key (or name, without a key).
template <class Def>
Result<ProcDefIdCheck> matchProcDef(const std::vector<Def>& defs, const std::string& procDefId,
                                    const std::string& procDefName, const std::string& procDefKey) {
  // The search for the stored id is a pass of its own, so that the id wins over another definition
  // with the same key. With p1 stored under key k, the list p2/k, p1/k gives listed; p2/k alone
  // gives newId p2; p2/k and p3/k give the error with a count of 2.
  ProcDefIdCheck out;
  for (const auto& d : defs) {
    if (d.procDefId == procDefId) {
      out.listed = true;
      return out;
    }
  }
  int64_t count = 0;
  for (const auto& d : defs) {
    bool match = procDefKey.empty() ? d.procDefName == procDefName : d.procDefKey == procDefKey;
    if (match) {
      ++count;
      out.newId = d.procDefId;
    }
  }
  // newId holds the last match at this point, so it may be handed out only when there was exactly
  // one. None and several both end in an error that tells the count.
  if (count == 1) return out;
  if (!procDefKey.empty()) {
    return Error(strf("Find %lld record from process list by query proDefKey:%s ", static_cast<long long>(count),
                      procDefKey));
  }
  return Error(strf("Find %lld record from process list by query proDefName:%s ", static_cast<long long>(count),
                    procDefName));
}

// The data of a platform answer: the call's failure, the body that did not
// parse, or the message of a status other than "OK".
template <class Answer>
Result<decltype(Answer{}.data)> platformData(const Result<clients::Reply<Answer>>& reply, bool logBody) {
  // The order of the checks matters: body and answer exist only when the call succeeded, and the
  // status means something only when the body was parsed.
  if (!reply) return reply.error();
  if (logBody) serverLogger->debug("Get core process list", {logger::String("body", reply->body)});
  if (reply->parseError) return reply->parseError;
  if (reply->answer.status != "OK") return Error(reply->answer.message);
  // An "OK" answer without data is passed on as an empty optional, not as an error; the callers
  // here read it as an empty list.
  return reply->answer.data;
}

}  // namespace

Result<std::optional<std::vector<models::ProcDefObj>>> GetCoreProcessListNew(const std::string& userToken) {
  return platformData(clients::GetProcessDefinitions(userToken), true);
}

Result<std::optional<std::vector<models::ProcAllDefObj>>> GetCoreProcessListAll(const std::string& userToken) {
  return platformData(clients::GetUsableProcessDefinitions(userToken), true);
}

int64_t orderedNumber(const std::string& orderedNo) {
  int64_t n = 0;
  // Only a syntax failure is reset to 0; otherwise n keeps what the read left in it, which is how
  // a number out of range ends at the nearest limit.
  if (readWholeNumber(orderedNo, n) == NumberRead::Syntax) return 0;
  return n;
}

Result<models::ProcNodeObjList> GetProcessNodesByProc(const RequestTemplateTable& requestTemplate,
                                                      const std::string& userToken, const std::string& nodeFilter) {
  RequestTemplateTable tpl = requestTemplate;
  // A caller may pass a template that has only its id set, as getUpdateNodeDefIdActions does; the
  // row is then read from the database.
  if (tpl.procDefId.empty()) {
    auto row = getSimpleRequestTemplate(tpl.id);
    if (!row) return row.error();
    tpl = *row;
  }
  if (tpl.procDefId.empty()) return Error("Request template proDefId illegal ");
  auto data = platformData(clients::GetProcessTaskNodes(userToken, tpl.procDefId), false);
  if (!data) return data.error();
  models::ProcNodeObjList nodes;
  if (!*data) return nodes;
  for (const auto& node : **data) {
    if (node.nodeType != "subProcess") continue;
    if (nodeFilter == "template" && node.taskCategory != "SUTN") continue;
    if (nodeFilter == "bind" && node.dynamicBind == "Y") continue;
    nodes.push_back(node);
    // Read as a number once per node, so that the sort below puts 9 before 10, which a comparison
    // of the texts would not.
    nodes.back().orderedNum = orderedNumber(node.orderedNo);
  }
  // Nodes without a usable number carry 0 and come before the positive ones. The order among equal
  // numbers is unspecified.
  std::sort(nodes.begin(), nodes.end(),
            [](const models::ProcNodeObj& a, const models::ProcNodeObj& b) { return a.orderedNum < b.orderedNum; });
  return nodes;
}

// --- process id renewal ------------------------------------------------------------------

Result<ProcDefIdCheck> checkProDefId(const std::string& procDefId, const std::string& procDefName,
                                     const std::string& procDefKey, const std::string& userToken) {
  if (!procDefKey.empty()) {
    auto defs = GetCoreProcessListNew(userToken);
    if (!defs) return defs.error();
    // Without data the match runs on an empty list and so ends in the error with a count of 0.
    return matchProcDef(defs->value_or(std::vector<models::ProcDefObj>{}), procDefId, procDefName, procDefKey);
  }
  auto defs = GetCoreProcessListAll(userToken);
  if (!defs) return defs.error();
  return matchProcDef(defs->value_or(std::vector<models::ProcAllDefObj>{}), procDefId, procDefName, procDefKey);
}

std::vector<execAction> getUpdateNodeDefIdActions(const std::string& requestTemplateId, const std::string& userToken) {
  std::vector<execAction> actions;
  auto taskTemplates = store::taskTemplatesOf(requestTemplateId);
  if (!taskTemplates || taskTemplates->empty()) return actions;
  RequestTemplateTable tpl;
  tpl.id = requestTemplateId;
  auto nodes = GetProcessNodesByProc(tpl, userToken, "template");
  if (!nodes) return actions;
  std::map<std::string, std::string> nodeDefIds;
  // Stored and listed nodes are joined by nodeId; nodeDefId is the value being renewed.
  for (const auto& n : *nodes) nodeDefIds[n.nodeId] = n.nodeDefId;
  for (const auto& t : *taskTemplates) {
    if (t.nodeId.empty()) continue;
    auto it = nodeDefIds.find(t.nodeId);
    // A node that the process does not list keeps its stored id, and an equal id needs no write.
    // With n1 listed as d2, a task template holding n1/d1 gets the updates to d2, and one holding
    // n1/d2 gets none.
    if (it == nodeDefIds.end() || it->second == t.nodeDefId) continue;
    // Only this template's task templates and their tasks.
    auto renewal = store::renewNodeDefId(requestTemplateId, t.nodeId, t.id, it->second);
    actions.insert(actions.end(), renewal.begin(), renewal.end());
  }
  return actions;
}

Error SyncProcDefId(const std::string& requestTemplateId, const std::string& procDefId,
                    const std::string& procDefName, const std::string& procDefKey, const std::string& userToken) {
  serverLogger->info("Start sync process def id");
  auto check = checkProDefId(procDefId, procDefName, procDefKey, userToken);
  if (!check) return check.error();
  // newId is filled only when the stored id is not listed, so it must not be written in the other
  // case.
  if (!check->listed) {
    // Only the template being renewed, also when it was found by name.
    if (Error err = store::transaction({store::setRequestTemplateProcDefId(requestTemplateId, check->newId)})) {
      return Error(strf("Update requestTemplate procDefId fail,%s ", err));
    }
    serverLogger->info("Update requestTemplate proDefId done");
  }
  // Runs also when the process id was still listed. Failed reads in this step just yield no
  // actions, and the sync then succeeds; a failed write is reported.
  auto actions = getUpdateNodeDefIdActions(requestTemplateId, userToken);
  if (!actions.empty()) {
    if (Error err = store::transaction(actions)) return Error(strf("Update template node def id fail,%s ", err));
    serverLogger->info("Update taskTemplate nodeDefId done");
  }
  return {};
}

}  // namespace vetrik::services
