// Route handlers of requests: records, list, caches, preview, root entities,
// status, start and termination, and the open entity query.
#pragma once

#include "api/context.hpp"

namespace vetrik::api::request {

void ListRequest(Context& c);
void GetRequest(Context& c);
void GetRequestDetail(Context& c);
void CreateRequest(Context& c);
void UpdateRequest(Context& c);
void DeleteRequest(Context& c);

void GetRequestRootForm(Context& c);
void GetRequestPreviewData(Context& c);
void SaveRequestCache(Context& c);
void GetRequestCache(Context& c);

void UpdateRequestStatus(Context& c);
void StartRequest(Context& c);
void TerminateRequest(Context& c);

void GetEntityData(Context& c);
void ProcessDataPreview(Context& c);

// POST /vetrik/entities/request/query, outside the authenticated group.
void QueryWorkflowEntity(Context& c);

}  // namespace vetrik::api::request
