/*
 * Mirrors the platform core's roles into the local table and looks up roles, mail addresses and
 * users. One rule ties the two sides together: the name of a core role is the id of the local
 * role, while the local coreId is what the core is asked with for a role's users. Syncs asked for
 * at the same time share one run through a process-wide state under a mutex. Without a base URL
 * for the core, the sync and the mail lookup do nothing.
 */
#include "services/templates/role.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

#include "clients/core_token.hpp"
#include "clients/halvic.hpp"
#include "clients/platform_core.hpp"
#include "common/log/log.hpp"
#include "store/templates/role_rows.hpp"

namespace vetrik::services {

using models::CoreRoleDataObj;
using models::CoreRoleDto;
using models::RoleTable;

namespace {

// Also the prefix by which readCoreRoles recognises this failure in the client's error text, so
// the wording must stay equal to the client's.
constexpr const char* kNewRequestFail = "Get core role key new request fail";

// The sync in flight, shared by the syncs asked for while it runs: they wait
// for its end instead of calling the platform core again (and inserting the
// same new roles twice). No lock is held while it calls the core.
struct SyncFlight {
  std::mutex mu;
  std::condition_variable ended;
  bool running = false;
  uint64_t runs = 0;  // syncs ended so far
};

SyncFlight& syncFlight() {
  static SyncFlight* flight = new SyncFlight();  // never destroyed: syncs may run until exit
  return *flight;
}

// The platform core's role list, read with the core token. Failures are logged.
Result<CoreRoleDto> readCoreRoles() {
  auto reply = clients::GetCoreRoles(coreToken.BaseUrl, coreToken.GetCoreToken());
  if (!reply) {
    const std::string& text = reply.error().text();
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    bool building = text.rfind(kNewRequestFail, 0) == 0;
    serverLogger->error(building ? kNewRequestFail : "Get core role key request fail", {logger::Err(reply.error())});
    return reply.error();
  }
  if (reply->parseError) {
    serverLogger->error("Get core role key json unmarshal result", {logger::Err(reply->parseError)});
    return reply->parseError;
  }
  return std::move(reply->answer);
}

// The platform core's roles mirrored into `role`; every failure is logged.
void syncCoreRoleOnce() {
  auto core = readCoreRoles();
  if (!core) return;
  // Only a successful answer is a role list: an error answer must not empty the table.
  if (core->status != "OK") {
    serverLogger->error("Get core role key fail",
                        {logger::String("status", core->status), logger::String("message", core->message)});
    return;
  }
  // An empty list leaves the table alone too; otherwise each local role would count as vanished
  // below.
  if (!core->data || core->data->empty()) {
    serverLogger->warn("Get core role key fail with no data");
    return;
  }
  const std::vector<CoreRoleDataObj>& coreRoles = *core->data;

  auto localRoles = store::rolesById({});
  if (!localRoles) {
    serverLogger->error("Try to sync core role fail", {logger::Err(localRoles.error())});
    return;
  }
  std::set<std::string> localIds, coreNames;
  for (const auto& r : *localRoles) localIds.insert(r.id);
  for (const auto& r : coreRoles) coreNames.insert(r.name);

  // With local roles A and B and the core listing B, C and C, added becomes C once and vanished
  // becomes A. The name set is what drops the second C.
  std::vector<CoreRoleDataObj> added;
  std::set<std::string> addedNames;
  for (const auto& r : coreRoles) {
    if (localIds.count(r.name) || !addedNames.insert(r.name).second) continue;
    added.push_back(r);
  }
  std::vector<std::string> vanished;
  for (const auto& r : *localRoles) {
    if (!coreNames.count(r.id)) vanished.push_back(r.id);
  }
  if (added.empty() && vanished.empty()) return;
  if (Error err = store::applyRoleSync(added, vanished)) {
    serverLogger->error("Sync core role fail", {logger::Err(err)});
  }
}

}  // namespace

void SyncCoreRole() {
  if (coreToken.BaseUrl.empty()) return;
  SyncFlight& flight = syncFlight();
  std::unique_lock<std::mutex> lock(flight.mu);
  // A joined run may have read the core's list before this caller asked. Waiters are not told
  // whether it succeeded.
  if (flight.running) {
    uint64_t run = flight.runs;
    // Waits on the count and not on running, because the next sync may set running again before
    // this thread wakes. A waiter that saw 4 goes on at 5, even with another sync under way.
    flight.ended.wait(lock, [&] { return flight.runs != run; });
    return;
  }
  flight.running = true;
  // Released before the core is called, so that others can get in and join the wait above.
  lock.unlock();
  // Ends the run on every way out, exceptions included. Without it running would stay true and all
  // later callers would wait without end.
  struct End {
    SyncFlight& flight;
    ~End() {
      std::lock_guard<std::mutex> ending(flight.mu);
      flight.running = false;
      ++flight.runs;
      flight.ended.notify_all();
    }
  } end{flight};
  syncCoreRoleOnce();
}

Result<std::vector<RoleTable>> GetRoleList(const std::vector<std::string>& ids) { return store::rolesById(ids); }

Result<std::map<std::string, RoleTable>> getRoleMap() {
  auto rows = store::roleNames();
  if (!rows) return rows.error();
  std::map<std::string, RoleTable> out;
  for (auto& r : *rows) {
    // The key needs a copy of its own, because the row holding the id is moved into the value by
    // the same call.
    std::string id = r.id;
    out.emplace(std::move(id), std::move(r));
  }
  return out;
}

// Reads the core's list anew on each call. Mail is optional here: a failed read gives no
// addresses, not an error.
std::vector<std::string> getRoleMail(const std::vector<RoleTable>& roles) {
  std::vector<std::string> mails;
  if (coreToken.BaseUrl.empty() || roles.empty()) return mails;
  auto core = readCoreRoles();
  if (!core || !core->data) return mails;
  for (const auto& role : roles) {
    for (const auto& c : *core->data) {
      if (c.name != role.id) continue;
      if (!c.email.empty()) mails.push_back(c.email);
      // The first core role of that name decides, even when it has no address. Two roles with the
      // same address yield it twice.
      break;
    }
  }
  return mails;
}

// Asks with the caller's token, unlike the role list, which is read with the core token.
Result<std::vector<std::string>> queryCoreUser(const std::string& coreRoleId, const std::string& userToken) {
  auto reply = clients::GetRoleUsers(coreToken.BaseUrl, userToken, coreRoleId);
  if (!reply) return reply.error();
  if (reply->parseError) return reply->parseError;
  if (reply->answer.status != "OK") return Error(reply->answer.message);
  std::vector<std::string> names;
  if (reply->answer.data) {
    for (const auto& u : *reply->answer.data) names.push_back(u.username);
  }
  return names;
}

Result<std::vector<std::string>> QueryUserByRoles(const std::vector<std::string>& roleIds,
                                                  const std::string& userToken) {
  std::vector<std::string> names;
  // Must return here: the sync calls rolesById with an empty list to get the local roles, so no
  // ids would otherwise mean no filter.
  if (roleIds.empty()) return names;
  auto rows = store::rolesById(roleIds);
  if (!rows) return rows.error();
  std::set<std::string> seen;
  for (const auto& row : *rows) {
    if (row.coreId.empty()) continue;
    auto users = queryCoreUser(row.coreId, userToken);
    // One failing role fails the whole query, so a caller does not get a partial list.
    if (!users) return users.error();
    for (auto& u : *users) {
      // Keeps the order of first appearance: u1, u2 from one role and u2, u3 from the next give
      // u1, u2, u3. The set takes its copy before the name is moved.
      if (seen.insert(u).second) names.push_back(std::move(u));
    }
  }
  return names;
}

Result<std::map<std::string, models::RequestTemplateRoleObjs>> getRequestTemplateRoleObjs(
    const std::vector<std::string>& templateIds) {
  std::map<std::string, models::RequestTemplateRoleObjs> out;
  if (templateIds.empty()) return out;
  auto rows = store::templateRoleNames(templateIds);
  if (!rows) return rows.error();
  for (auto& row : *rows) {
    // Creates the entry before the role type is looked at, so a template with only other types has
    // an empty entry, while one without rows has none; look templates up with find.
    auto& objs = out[row.requestTemplate];
    if (row.roleType == "MGMT") {
      objs.mgmtRoles.push_back(std::move(row.role));
    } else if (row.roleType == "USE") {
      objs.useRoles.push_back(std::move(row.role));
    }
  }
  return out;
}

}  // namespace vetrik::services
