// store/jobs: the statements of the notices. Part of the store, the only room with
// SQL text (see store/engine.hpp).
//
// The statements of the notice mails and the expiry notice job: the tasks due
// a notice, the claims on a task's notice, and the roles and rows a notice
// mail is written from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "models/notice.hpp"
#include "models/tables.hpp"

namespace vetrik::store {

// --- the expiry notice of a task

// Every task not done, with the columns the expiry notice reads.
Result<std::vector<models::NotifyTaskRow>> tasksNotDone();

// Claims the notice of a task until `lease`: raises its notify_count to 1 and
// records the lease, when no notice has gone out or an earlier claim ran out
// by `now`. The rows changed: 1 when this run holds the claim.
Result<int64_t> claimTaskNotice(const std::string& taskId, const std::string& lease, const std::string& now);

// Gives back the claim held until `lease` (the mail failed): notify_count
// lowered again, the lease cleared.
Result<int64_t> giveBackTaskNotice(const std::string& taskId, const std::string& lease);

// Confirms the claim held until `lease` (the mail went out): the lease cleared.
Result<int64_t> confirmTaskNotice(const std::string& taskId, const std::string& lease);

// --- what a notice mail is written from

// The roles (id and email) that manage ("MGMT") the template of the request.
Result<std::vector<models::RoleTable>> requestManageRoles(const std::string& requestId);

// The request as its notice shows it: id, name, reporter, report_time,
// emergency and its template's name in requestTemplate; nothing without row.
Result<std::optional<models::RequestTable>> requestForNotice(const std::string& requestId);

// The roles (id and email) that use ("USE") the task template of the task.
Result<std::vector<models::RoleTable>> taskUseRoles(const std::string& taskId);

// The task as its notice shows it: id, name, description, node_name,
// emergency, reporter, created_time and its request's name in request;
// nothing without row.
Result<std::optional<models::TaskTable>> taskForNotice(const std::string& taskId);

}  // namespace vetrik::store
