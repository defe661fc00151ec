#include "api/routes.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <stdexcept>
#include <utility>

#include "api/middleware/auth.hpp"
#include "api/v1/form/form_template.hpp"
#include "api/v1/request/attach_file.hpp"
#include "api/v1/request/ref_select.hpp"
#include "api/v1/request/request.hpp"
#include "api/v1/request/request_template.hpp"
#include "api/v1/request/request_template_catalogue.hpp"
#include "api/v1/request/request_template_export.hpp"
#include "api/v1/request/request_template_group.hpp"
#include "api/v1/request/role.hpp"
#include "api/v1/task/task.hpp"
#include "api/v1/task/task_template.hpp"
#include "common/log/log.hpp"
#include "models/config.hpp"

namespace vetrik::api {

const std::vector<handlerFuncObj>& handlerList() {
  static const std::vector<handlerFuncObj> list = {
      {request::QueryRequestTemplateGroup, "POST", "/request-template-group/query"},
      {request::CreateRequestTemplateGroup, "POST", "/request-template-group"},
      {request::UpdateRequestTemplateGroup, "PUT", "/request-template-group"},
      {request::DeleteRequestTemplateGroup, "DELETE", "/request-template-group"},
      {request::GetCoreProcessList, "GET", "/process/list"},
      {request::GetCoreProcNodes, "GET", "/process-nodes/:id/:type"},
      {request::GetRoleList, "GET", "/role/list"},
      {request::GetUserByRoles, "GET", "/role/user/list"},
      {request::GetUserRoles, "GET", "/user/roles"},
      {request::QueryRequestTemplate, "POST", "/request-template/query"},
      {request::CreateRequestTemplate, "POST", "/request-template"},
      {request::UpdateRequestTemplate, "PUT", "/request-template"},
      {request::DeleteRequestTemplate, "DELETE", "/request-template"},
      {request::UpdateRequestTemplateEntityAttrs, "PUT", "/request-template/:id/attrs/update"},
      {request::GetRequestTemplateEntityAttrs, "GET", "/request-template/:id/attrs/get"},
      {request::ListRequestTemplateEntityAttrs, "GET", "/request-template/:id/attrs/list"},
      {request::ConfirmRequestFormTemplate, "POST", "/request-template/confirm/:id"},
      {request::ForkConfirmRequestTemplate, "POST", "/request-template/fork/:id"},
      {request::GetRequestTemplateTags, "GET", "/request-template/tags/:requestTemplateGroup"},
      {request::ExportRequestTemplate, "GET", "/request-template/export/:requestTemplateId"},
      {request::ImportRequestTemplate, "POST", "/request-template/import"},
      {request::ConfirmImportRequestTemplate, "POST", "/request-template/import-confirm/:confirmToken"},
      {form::GetRequestFormTemplate, "GET", "/request-form-template/:id"},
      {form::UpdateRequestFormTemplate, "POST", "/request-form-template/:id"},
      {task::GetTaskTemplate, "GET", "/task-template/:requestTemplateId/:proNodeId"},
      {task::UpdateTaskTemplate, "POST", "/task-template/:requestTemplateId"},
      {request::GetRequestTemplateByUser, "GET", "/user/request-template"},
      {request::GetEntityData, "GET", "/entity/data"},
      {request::ProcessDataPreview, "GET", "/process/preview"},
      {request::GetRequest, "GET", "/request/:requestId"},
      {request::UpdateRequest, "PUT", "/request/:requestId"},
      {request::DeleteRequest, "DELETE", "/request/:requestId"},
      {request::CreateRequest, "POST", "/request"},
      {request::GetRequestRootForm, "GET", "/request-root/:requestId"},
      {request::GetRequestPreviewData, "GET", "/request-data/preview"},
      {request::SaveRequestCache, "POST", "/request-data/save/:requestId/:cacheType"},
      {request::GetRequestCache, "GET", "/request-data/get/:requestId/:cacheType"},
      {request::UpdateRequestStatus, "POST", "/request-status/:requestId/:status"},
      {request::GetReferenceData, "POST", "/request-data/reference/query/:attrId/:requestId"},
      {request::ListRequest, "POST", "/user/request/:permission"},
      {request::GetRequestDetail, "GET", "/request/detail/:requestId"},
      {request::StartRequest, "POST", "/request/start/:requestId"},
      {request::TerminateRequest, "POST", "/request/terminate/:requestId"},
      {request::UploadRequestAttachFile, "POST", "/request/attach-file/upload/:requestId"},
      {request::DownloadAttachFile, "GET", "/request/attach-file/download/:fileId"},
      {request::RemoveAttachFile, "DELETE", "/request/attach-file/remove/:fileId"},
      {task::GetTaskFormStruct, "GET", "/plugin/task/create/meta"},
      {task::CreateTask, "POST", "/plugin/task/create"},
      {task::CreateTask, "POST", "/plugin/task/create/custom"},
      {task::ListTask, "POST", "/task/list"},
      {task::GetTask, "GET", "/task/detail/:taskId"},
      {task::SaveTaskForm, "POST", "/task/save/:taskId"},
      {task::ApproveTask, "POST", "/task/approve/:taskId"},
      {task::ChangeTaskStatus, "POST", "/task/status/:operation/:taskId"},
      {task::UploadTaskAttachFile, "POST", "/task/attach-file/upload/:taskId"},
  };
  return list;
}

namespace {

// The routes whose handlers may wait on outside services, and on which: the
// platform core with the Halvic plugin behind it (process definitions and
// nodes, roles and users, previews, instance status, start, termination,
// approval callbacks, process id renewal, form validation, reference data),
// the object store (attachments) and the mail server (the notices of a
// submission and of a new task, whose addresses come from the core's role
// list). Every other route of the table waits on the database only.
const std::map<std::pair<std::string, std::string>, Services>& outsideRoutes() {
  constexpr Services core = kCoreService, store = kStoreService, coreAndMail = kCoreService | kMailService;
  static const std::map<std::pair<std::string, std::string>, Services> routes = {
      {{"GET", "/process/list"}, core},
      {{"GET", "/process-nodes/:id/:type"}, core},
      {{"GET", "/role/list"}, core},
      {{"GET", "/role/user/list"}, core},
      {{"GET", "/user/roles"}, core},
      {{"POST", "/request-template/query"}, core},
      {{"GET", "/request-template/:id/attrs/list"}, core},
      {{"POST", "/request-template/import"}, core},
      {{"POST", "/request-template/import-confirm/:confirmToken"}, core},
      {{"GET", "/entity/data"}, core},
      {{"GET", "/process/preview"}, core},
      {{"POST", "/request"}, core},
      {{"GET", "/request-data/preview"}, core},
      {{"POST", "/request-data/save/:requestId/:cacheType"}, core},
      {{"POST", "/request-status/:requestId/:status"}, coreAndMail},
      {{"POST", "/request-data/reference/query/:attrId/:requestId"}, core},
      {{"POST", "/user/request/:permission"}, core},
      {{"POST", "/request/start/:requestId"}, core},
      {{"POST", "/request/terminate/:requestId"}, core},
      {{"POST", "/request/attach-file/upload/:requestId"}, store},
      {{"GET", "/request/attach-file/download/:fileId"}, store},
      {{"DELETE", "/request/attach-file/remove/:fileId"}, store},
      {{"POST", "/plugin/task/create"}, coreAndMail},
      {{"POST", "/plugin/task/create/custom"}, coreAndMail},
      {{"POST", "/task/save/:taskId"}, core},
      {{"POST", "/task/approve/:taskId"}, core},
      {{"POST", "/task/attach-file/upload/:taskId"}, store},
  };
  return routes;
}

}  // namespace

Handler crossHandler() {
  return [](Context& c) {
    std::string origin = c.header("Origin");
    if (!origin.empty()) c.setHeader("Access-Control-Allow-Origin", origin);
  };
}

std::string GetRemoteIp(const Context& c) { return c.remoteIp; }

Handler httpLogHandle() {
  return [](Context& c) {
    c.next();
    // From the moment the call was read whole: the wait for a thread counts.
    double costMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - c.received).count();
    if (!accessLogger) return;
    accessLogger->info("request", {logger::String("url", c.target), logger::String("method", c.method),
                                   logger::Int("code", c.written ? c.status : 200),
                                   logger::String("operator", c.user.value_or(std::string())),
                                   logger::String("ip", GetRemoteIp(c)), logger::Float("cost_ms", costMs),
                                   logger::String("body", c.body)});
  };
}

std::unique_ptr<Router> BuildRouter() {
  auto router = std::make_unique<Router>();
  if (globalConfig.httpServer.cross) router->use(crossHandler());
  if (globalConfig.log.accessLogEnable) router->use(httpLogHandle());
  auto group = router->group(std::string(kUrlPrefix) + kApiVersion, {AuthCoreRequestToken()}, CoreRequestTokenAccepted);
  size_t outside = 0;
  for (const auto& row : handlerList()) {
    if (row.Method == "GET" || row.Method == "PUT" || row.Method == "POST" || row.Method == "DELETE") {
      auto waits = outsideRoutes().find({row.Method, row.Url});
      if (waits == outsideRoutes().end()) {
        group.handle(row.Method, row.Url, row.HandlerFunc, Blocking::yes);
      } else {
        ++outside;
        group.handle(row.Method, row.Url, row.HandlerFunc, waits->second);
      }
    }
  }
  if (outside != outsideRoutes().size()) throw std::logic_error("a route that waits outside is not in the table");
  router->handle("POST", std::string(kUrlPrefix) + "/entities/request/query", request::QueryWorkflowEntity,
                 Blocking::no);
  return router;
}

Error InitHttpServer() {
  auto router = BuildRouter();
  ServerOptions options;
  const auto& http = globalConfig.httpServer;
  if (http.maxConnections > 0) options.maxConnections = http.maxConnections;
  if (http.maxBodyMemoryMb > 0) options.bodyMemory = static_cast<size_t>(std::min<int64_t>(http.maxBodyMemoryMb, 1 << 30)) << 20;
  if (http.maxConnectionsPerAddress > 0) options.maxConnectionsPerAddress = static_cast<size_t>(http.maxConnectionsPerAddress);
  HttpServer server(*router, options);
  if (Error err = server.listen(globalConfig.httpServer.port)) return err;
  server.run();
  return {};
}

}  // namespace vetrik::api
