// Root entities and process preview of a request's process, the bind cache
// proposed at submission, and the submission, start and termination of a request.
#include "services/requests/request_start.hpp"

#include "clients/halvic.hpp"
#include "clients/platform_core.hpp"
#include "common/log/log.hpp"
#include "common/time_stamp.hpp"
#include "services/jobs/expire.hpp"
#include "services/jobs/mail.hpp"
#include "services/requests/request.hpp"
#include "services/requests/request_cache.hpp"
#include "services/templates/request_template.hpp"
#include "services/templates/request_template_process.hpp"
#include "store/claim.hpp"
#include "store/requests/form_rows.hpp"
#include "store/requests/request_rows.hpp"

namespace vetrik::services {

using models::RequestCacheData;
using models::RequestTable;

// --- root entities and preview ------------------------------------------------------

Result<models::EntityQueryResult> GetEntityData(const std::string& requestId, const std::string& userToken) {
  auto templateId = getRequestTemplateByRequest(requestId);
  if (!templateId) return templateId.error();
  auto tpl = getSimpleRequestTemplate(*templateId);
  if (!tpl) return tpl.error();
  if (tpl->packageName.empty() || tpl->entityName.empty()) {
    return Error("RequestTemplate packageName or entityName illegal ");
  }
  auto reply = clients::GetRootEntities(userToken, tpl->procDefId);
  if (!reply) return reply.error();
  if (reply->parseError) return reply->parseError;
  models::EntityQueryResult result;
  result.status = reply->answer.status;
  result.message = reply->answer.message;
  if (reply->answer.data && !reply->answer.data->empty()) {
    result.data.emplace();
    for (const auto& entity : *reply->answer.data) {
      result.data->push_back({entity.id, entity.displayName, false, tpl->packageName, tpl->entityName});
    }
  }
  return result;
}

Result<models::EntityTreeResult> ProcessDataPreview(const std::string& requestTemplateId,
                                                    const std::string& entityDataId, const std::string& userToken) {
  auto tpl = getSimpleRequestTemplate(requestTemplateId);
  if (!tpl) return tpl.error();
  if (tpl->procDefId.empty()) return Error("RequestTemplate proDefId illegal ");
  auto reply = clients::GetProcessPreview(userToken, tpl->procDefId, entityDataId);
  if (!reply) return reply.error();
  if (reply->parseError) return reply->parseError;
  return reply->answer;
}

// --- binding ----------------------------------------------------------------------------

Result<RequestCacheData> GetRequestPreBindData(const std::string& requestId, const std::string& userToken) {
  auto row = store::requestRowById(requestId);
  if (!row) return Error(strf("Try to query request fail,%s ", row.error()));
  if (!*row) return Error(strf("Can not find request with id:%s ", requestId));
  const RequestTable& request = **row;
  if (request.cache.empty()) return Error(strf("Can not find request cache data with id:%s ", requestId));

  models::RequestTemplateTable tpl;
  tpl.id = request.requestTemplate;
  auto nodes = GetProcessNodesByProc(tpl, userToken, "bind");
  if (!nodes) return nodes.error();

  std::vector<models::EntityNodeBindQueryObj> itemGroups;
  if (auto found = store::taskItemGroupsOfRequestTemplate(request.requestTemplate)) itemGroups = std::move(*found);
  return buildRequestPreBindData(*nodes, request.cache, itemGroups);
}

Result<DependMap> AppendUselessEntity(const std::string& requestTemplateId, const std::string& userToken,
                                      RequestCacheData& cache) {
  const std::string& rootOid = cache.rootEntityValue.oid;
  if (rootOid.empty() || rootOid.rfind("tmp", 0) == 0) return DependMap{};
  auto preview = ProcessDataPreview(requestTemplateId, rootOid, userToken);
  if (!preview) return Error(strf("Try to get process preview data fail,%s ", preview.error()));
  const auto& nodes = preview->data.entityTreeNodes;
  return appendUselessEntityFromPreview(cache, nodes ? *nodes : std::vector<models::EntityTreeObj>{});
}

void fillBindingWithRequestData(const std::string& requestId, const std::string& userToken, RequestCacheData& cache,
                                const DependMap& existDepMap) {
  std::vector<models::FormItemTemplateTable> items;
  if (auto found = store::requestFormItemsByEntity(requestId)) items = std::move(*found);
  fillBindingWithRequestData(cache, existDepMap, items, [&] { return GetEntityData(requestId, userToken); });
}

// --- submission, start, termination ------------------------------------------------

Error UpdateRequestStatus(const std::string& requestId, const std::string& status, const std::string& operatorName,
                          const std::string& userToken) {
  std::string now = nowTimeStamp();
  if (status != "Pending") return store::setRequestStatus(requestId, status, operatorName, now);
  auto proposal = GetRequestPreBindData(requestId, userToken);
  if (!proposal) return Error(strf("Try to build bind data fail,%s ", proposal.error()));
  RequestTable submitted;
  submitted.id = requestId;
  submitted.status = status;
  submitted.reporter = submitted.updatedBy = operatorName;
  submitted.reportTime = submitted.updatedTime = now;
  submitted.bindCache = json::encode(*proposal);
  if (Error err = store::storeRequestSubmission(submitted)) return err;
  // The template's managers are mailed; the mail's result is not looked at, a
  // failed mail does not fail the submission.
  notifyRoleMail(requestId);
  return {};
}

static Error beingStartedError(const std::string& requestId) {
  return Error(strf("Request %s is being started,please try again later ", requestId));
}

// Ends an instance whose request row could not be written, so that no running
// instance is left without its request.
static void terminateOrphan(const std::string& requestId, const std::string& userToken,
                            const models::StartInstanceResultData& data, const Error& cause) {
  std::string instanceId = std::to_string(data.id);
  serverLogger->error("Try to update request with started instance fail",
                      {logger::String("request", requestId), logger::String("procInstanceId", instanceId),
                       logger::String("procInstanceKey", data.procInstKey), logger::Err(cause)});
  auto reply = clients::TerminateInstance(userToken, instanceId, {instanceId, data.procInstKey});
  if (!reply) {
    serverLogger->error("Try to terminate orphan instance fail",
                        {logger::String("procInstanceId", instanceId), logger::Err(reply.error())});
  } else if (reply->parseError || reply->answer.status != "OK") {
    serverLogger->error("Try to terminate orphan instance fail",
                        {logger::String("procInstanceId", instanceId), logger::String("message", reply->answer.message)});
  }
}

// The start of a claimed request: everything up to the row update that stores
// the instance and gives the claim back. outcomeUnknown tells of a failed
// call to the platform core that may still have started an instance.
static Result<models::StartInstanceResultData> startClaimedRequest(const std::string& requestId,
                                                                   const std::string& operatorName,
                                                                   const std::string& userToken,
                                                                   const std::string& claimToken,
                                                                   RequestCacheData& cache, bool& outcomeUnknown) {
  auto found = store::templateOfRequest(requestId);
  if (!found || !*found) return Error(strf("Can not find requestTemplate with request:%s ", requestId));
  const models::RequestTemplateTable& tpl = **found;
  cache.procDefId = tpl.procDefId;
  cache.procDefKey = tpl.procDefKey;

  auto existDepMap = AppendUselessEntity(tpl.id, userToken, cache);
  if (!existDepMap) return Error(strf("Try to append useless entity fail,%s ", existDepMap.error()));
  fillBindingWithRequestData(requestId, userToken, cache, *existDepMap);

  std::string cacheText = json::encode(cache);
  serverLogger->info("cacheByte", {logger::String("cacheBytes", cacheText)});
  std::string body;
  try {
    body = json::encode(BuildRequestProcessData(cache));
  } catch (const std::exception& e) {
    return Error(strf("Json marshal cache data fail,%s ", e.what()));
  }
  serverLogger->info("Start request", {logger::String("param", body)});

  auto reply = clients::StartInstance(userToken, body, &outcomeUnknown);
  if (!reply) return reply.error();
  if (reply->parseError) return reply->parseError;
  if (reply->answer.status != "OK") return Error(strf("Start instance fail,%s ", reply->answer.message));
  const auto& data = reply->answer.data;

  std::string now = nowTimeStamp();
  RequestTable started;
  started.id = requestId;
  started.handler = started.updatedBy = operatorName;
  started.procInstanceId = std::to_string(data.id);
  started.procInstanceKey = data.procInstKey;
  started.confirmTime = started.updatedTime = now;
  started.expireTime = calcExpireTime(now, tpl.expireDay);
  started.status = data.status;
  started.bindCache = cacheText;
  auto res = store::storeStartedInstance(started, claimToken);
  if (!res) {
    terminateOrphan(requestId, userToken, data, res.error());
    return res.error();
  }
  // The claim ran out while the core answered and another start took the
  // request (or the request is gone): this instance has no request to keep it.
  if (*res == 0) {
    Error lost = beingStartedError(requestId);
    terminateOrphan(requestId, userToken, data, lost);
    return lost;
  }
  return data;
}

// A start whose call went out to the platform core and got no answer may have
// started an instance that this server cannot learn of: the start carries no
// key to ask the core by. The claim is kept, marked so, until its lease runs
// out, so that no second instance is started meanwhile.
static Error keepUnknownStart(const std::string& requestId, const store::Claim& claim, const Error& cause) {
  store::KeptClaim kept = store::keepUnknownRequestStart(requestId, claim, cause);
  return Error(strf("The platform core may have started request %s,its answer did not come (%s): the request is "
                    "held until %s ",
                    requestId, kept.cause, kept.until));
}

Result<models::StartInstanceResultData> StartRequest(const std::string& requestId, const std::string& operatorName,
                                                     const std::string& userToken, RequestCacheData cache) {
  // The request is claimed before the platform core is called, so that of
  // concurrent starts on any server one starts an instance. A second start
  // would leave the running instance without its request: only a request
  // without instance, or whose instance was terminated, is claimed.
  store::Claim claim = store::newClaim();
  auto claimed = store::claimRequestStart(requestId, claim);
  if (!claimed) return claimed.error();
  if (*claimed == 0) {
    auto request = GetRequest(requestId);
    if (!request) return request.error();
    if (!request->procInstanceId.empty() && request->status != "Termination") {
      return Error(strf("Request already started with process instance:%s status:%s ",
                        request->procInstanceId, request->status));
    }
    return beingStartedError(requestId);
  }
  bool outcomeUnknown = false;
  auto started = startClaimedRequest(requestId, operatorName, userToken, claim.token, cache, outcomeUnknown);
  if (!started && outcomeUnknown) return keepUnknownStart(requestId, claim, started.error());
  if (!started) {
    auto back = store::giveBackRequestStart(requestId, claim.token);
    if (!back) {
      serverLogger->error("Try to give back the start claim fail",
                          {logger::String("request", requestId), logger::Err(back.error())});
    }
  }
  return started;
}

Error RequestTermination(const std::string& requestId, const std::string& operatorName, const std::string& userToken) {
  auto row = store::requestInstanceOf(requestId);
  if (!row) return row.error();
  if (!*row) return Error(strf("Can not find any request with id:%s ", requestId));
  const models::RequestInstanceRow& request = **row;
  // A start on its way is about to store an instance that this termination
  // would miss: it is refused until the start has ended.
  if (store::claimLive(request.startClaim)) return beingStartedError(requestId);
  models::TerminateInstanceParam param{request.procInstanceId, request.procInstanceKey};
  auto reply = clients::TerminateInstance(userToken, param.procInstId, param);
  if (!reply) return reply.error();
  if (reply->parseError) return reply->parseError;
  if (reply->answer.status != "OK") return Error(strf("Terminate instance fail,%s ", reply->answer.message));
  // Only the instance that was terminated is marked: a start that came while
  // the core answered has stored another one, which runs on.
  auto res = store::markRequestTerminated(requestId, param.procInstId, operatorName, nowTimeStamp());
  if (!res) return res.error();
  if (*res == 0) return beingStartedError(requestId);
  return Error();
}

}  // namespace vetrik::services
