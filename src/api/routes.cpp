/*
 * Holds the table of API routes, builds the router from it and the configuration, and runs the
 * HTTP server. BuildRouter adds the server-wide middleware, then registers the rows of handlerList
 * in one group behind the token check, and one more route outside that group. InitHttpServer turns
 * the configured limits into ServerOptions and serves the router it built. Both read globalConfig
 * as they run, so it must be filled before.
 */
#include "api/routes.hpp"

#include <algorithm>
#include <chrono>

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
#include "api/v1/task/plugin.hpp"
#include "api/v1/task/task.hpp"
#include "api/v1/task/task_template.hpp"
#include "common/log/log.hpp"
#include "models/config.hpp"

namespace vetrik::api {

const std::vector<handlerFuncObj>& handlerList() {
  // What a handler may wait on besides the database: the platform core with
  // the Halvic plugin behind it (process definitions and nodes, roles and
  // users, previews, instance status, start, termination, approval callbacks,
  // process id renewal, form validation, reference data), the object store
  // (attachments) and the mail server (the notices of a submission and of a
  // new task, whose addresses come from the core's role list).
  constexpr Services core = kCoreService, store = kStoreService, coreAndMail = kCoreService | kMailService;
  // Built on the first call and then shared. Row order does not decide a match, but parameter
  // names matter: rows with the same segments before a ":name" must use the same name there, as
  // GET, PUT and DELETE do with "/request/:requestId", or the router throws while it is built. The
  // sets used are core (1), coreAndMail (1 | 4 = 5) and store (2). A handler that begins to wait
  // on a service needs it in its row, or it holds a thread meant for database calls.
  static const std::vector<handlerFuncObj> list = {
      {request::QueryRequestTemplateGroup, "POST", "/request-template-group/query"},
      {request::CreateRequestTemplateGroup, "POST", "/request-template-group"},
      {request::UpdateRequestTemplateGroup, "PUT", "/request-template-group"},
      {request::DeleteRequestTemplateGroup, "DELETE", "/request-template-group"},
      {request::GetCoreProcessList, "GET", "/process/list", core},
      {request::GetCoreProcNodes, "GET", "/process-nodes/:id/:type", core},
      {request::GetRoleList, "GET", "/role/list", core},
      {request::GetUserByRoles, "GET", "/role/user/list", core},
      {request::GetUserRoles, "GET", "/user/roles", core},
      {request::QueryRequestTemplate, "POST", "/request-template/query", core},
      {request::CreateRequestTemplate, "POST", "/request-template"},
      {request::UpdateRequestTemplate, "PUT", "/request-template"},
      {request::DeleteRequestTemplate, "DELETE", "/request-template"},
      {request::UpdateRequestTemplateEntityAttrs, "PUT", "/request-template/:id/attrs/update"},
      {request::GetRequestTemplateEntityAttrs, "GET", "/request-template/:id/attrs/get"},
      {request::ListRequestTemplateEntityAttrs, "GET", "/request-template/:id/attrs/list", core},
      {request::ConfirmRequestFormTemplate, "POST", "/request-template/confirm/:id"},
      {request::ForkConfirmRequestTemplate, "POST", "/request-template/fork/:id"},
      {request::GetRequestTemplateTags, "GET", "/request-template/tags/:requestTemplateGroup"},
      {request::ExportRequestTemplate, "GET", "/request-template/export/:requestTemplateId"},
      {request::ImportRequestTemplate, "POST", "/request-template/import", core},
      {request::ConfirmImportRequestTemplate, "POST", "/request-template/import-confirm/:confirmToken", core},
      {form::GetRequestFormTemplate, "GET", "/request-form-template/:id"},
      {form::UpdateRequestFormTemplate, "POST", "/request-form-template/:id"},
      {task::GetTaskTemplate, "GET", "/task-template/:requestTemplateId/:proNodeId"},
      {task::UpdateTaskTemplate, "POST", "/task-template/:requestTemplateId"},
      {request::GetRequestTemplateByUser, "GET", "/user/request-template"},
      {request::GetEntityData, "GET", "/entity/data", core},
      {request::ProcessDataPreview, "GET", "/process/preview", core},
      {request::GetRequest, "GET", "/request/:requestId"},
      {request::UpdateRequest, "PUT", "/request/:requestId"},
      {request::DeleteRequest, "DELETE", "/request/:requestId"},
      {request::CreateRequest, "POST", "/request", core},
      {request::GetRequestRootForm, "GET", "/request-root/:requestId"},
      {request::GetRequestPreviewData, "GET", "/request-data/preview", core},
      {request::SaveRequestCache, "POST", "/request-data/save/:requestId/:cacheType", core},
      {request::GetRequestCache, "GET", "/request-data/get/:requestId/:cacheType"},
      {request::UpdateRequestStatus, "POST", "/request-status/:requestId/:status", coreAndMail},
      {request::GetReferenceData, "POST", "/request-data/reference/query/:attrId/:requestId", core},
      {request::ListRequest, "POST", "/user/request/:permission", core},
      {request::GetRequestDetail, "GET", "/request/detail/:requestId"},
      {request::StartRequest, "POST", "/request/start/:requestId", core},
      {request::TerminateRequest, "POST", "/request/terminate/:requestId", core},
      {request::UploadRequestAttachFile, "POST", "/request/attach-file/upload/:requestId", store},
      {request::DownloadAttachFile, "GET", "/request/attach-file/download/:fileId", store},
      {request::RemoveAttachFile, "DELETE", "/request/attach-file/remove/:fileId", store},
      {task::GetTaskFormStruct, "GET", "/plugin/task/create/meta"},
      {task::CreateTask, "POST", "/plugin/task/create", coreAndMail},
      {task::CreateTask, "POST", "/plugin/task/create/custom", coreAndMail},
      {task::ListTask, "POST", "/task/list"},
      {task::GetTask, "GET", "/task/detail/:taskId"},
      {task::SaveTaskForm, "POST", "/task/save/:taskId", core},
      {task::ApproveTask, "POST", "/task/approve/:taskId", core},
      {task::ChangeTaskStatus, "POST", "/task/status/:operation/:taskId"},
      {task::UploadTaskAttachFile, "POST", "/task/attach-file/upload/:taskId", store},
  };
  return list;
}

// Sends the caller's own origin back, and adds nothing when the call has no Origin header. Being
// server-wide, it runs ahead of the token check, so the header is already set when a call is
// refused.
Handler crossHandler() {
  return [](Context& c) {
    std::string origin = c.header("Origin");
    if (!origin.empty()) c.setHeader("Access-Control-Allow-Origin", origin);
  };
}

std::string GetRemoteIp(const Context& c) { return c.remoteIp; }

// Wraps the rest of the chain: the entry is made after next() returns, because the status, the
// user name and the full cost are known only then. Redirects and 404s pass here too, with an empty
// operator, as their chain holds no token check.
Handler httpLogHandle() {
  return [](Context& c) {
    c.next();
    // From the moment the call was read whole: the wait for a thread counts.
    double costMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - c.received).count();
    // Tested after next(), so a missing logger costs only the entry and not the call.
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
  // Both switches are handled before the routes, since a route's chain copies the middleware
  // present when it is registered.
  if (globalConfig.httpServer.cross) router->use(crossHandler());
  if (globalConfig.log.accessLogEnable) router->use(httpLogHandle());
  // The two functions must agree: the router asks CoreRequestTokenAccepted ahead to place a call,
  // and AuthCoreRequestToken then uses the outcome left in it. If the first refused a call that
  // the second lets through, a blocking handler would run on an I/O thread.
  auto group = router->group(std::string(kUrlPrefix) + kApiVersion, {AuthCoreRequestToken()}, CoreRequestTokenAccepted);
  for (const auto& row : handlerList()) {
    if (row.Method == "GET" || row.Method == "PUT" || row.Method == "POST" || row.Method == "DELETE") {
      // 0 has to take the Blocking overload, as the one for services throws on an empty set.
      if (row.Outside == 0) {
        group.handle(row.Method, row.Url, row.HandlerFunc, Blocking::yes);
      } else {
        group.handle(row.Method, row.Url, row.HandlerFunc, row.Outside);
      }
    }
  }
  // Registered on the router itself, so the version segment and the group's middleware do not
  // apply. Blocking::no has the call served on the I/O thread that read it: this handler must not
  // wait, not even on the database.
  router->handle("POST", std::string(kUrlPrefix) + "/entities/request/query", request::QueryWorkflowEntity,
                 Blocking::no);
  return router;
}

Error InitHttpServer() {
  auto router = BuildRouter();
  ServerOptions options;
  const auto& http = globalConfig.httpServer;
  // Here and below, a limit of zero or less keeps the default of ServerOptions.
  if (http.maxConnections > 0) options.maxConnections = http.maxConnections;
  // Megabytes to bytes: 64 becomes 64 << 20 = 67108864. The cap of 2^30 holds the result to 2^50,
  // which fits a 64-bit size_t, and the cast comes first so that the shift is done in size_t.
  if (http.maxBodyMemoryMb > 0) options.bodyMemory = static_cast<size_t>(std::min<int64_t>(http.maxBodyMemoryMb, 1 << 30)) << 20;
  if (http.maxConnectionsPerAddress > 0) options.maxConnectionsPerAddress = static_cast<size_t>(http.maxConnectionsPerAddress);
  // Router cannot be copied, so the server works on this one; it is declared earlier and therefore
  // destroyed after the server.
  HttpServer server(*router, options);
  if (Error err = server.listen(globalConfig.httpServer.port)) return err;
  server.run();
  return {};
}

}  // namespace vetrik::api
