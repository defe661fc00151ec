#include "services/jobs/cron.hpp"

#include <thread>
#include <vector>

#include "common/log/log.hpp"
#include "common/time_stamp.hpp"
#include "models/config.hpp"
#include "models/expire.hpp"
#include "services/jobs/expire.hpp"
#include "services/jobs/mail.hpp"
#include "services/tasks/task.hpp"
#include "store/claim.hpp"
#include "store/jobs/notify_rows.hpp"

namespace vetrik::services {

namespace {

constexpr double kNotifyPercent = 75;

void logNotifyFailure(const std::string& taskId, const Error& err) {
  serverLogger->error("notify task mail fail", {logger::String("taskId", taskId), logger::Err(err)});
}

// Whether a claim recorded until `lease` has run out at `now` (an empty lease
// is a confirmed notice, not a claim).
bool leaseOver(const std::string& lease, const std::string& now) { return !lease.empty() && lease <= now; }

// Mails one due task unless another run holds a live claim on it. The claim
// raises notify_count and records until when it holds; the sent mail confirms
// it by clearing that time, a failed one gives it back. A claim whose holder
// never confirms it (the server stopped) is taken again once it has run out.
void notifyTask(const std::string& taskId, const std::string& now) {
  auto nowSeconds = parseTimeStamp(now);
  std::string lease = formatTimeStamp(nowSeconds.value_or(0) + kNotifyLease.count());
  auto claimed = store::claimTaskNotice(taskId, lease, now);
  if (!claimed) return logNotifyFailure(taskId, claimed.error());
  if (*claimed != 1) return;
  if (Error err = NotifyTaskMail(taskId)) {
    logNotifyFailure(taskId, err);
    auto back = store::giveBackTaskNotice(taskId, lease);
    if (!back) logNotifyFailure(taskId, back.error());
    return;
  }
  // Unconfirmed, the notice is sent again once the claim has run out.
  auto sent = store::confirmTaskNotice(taskId, lease);
  if (!sent) logNotifyFailure(taskId, sent.error());
}

}  // namespace

std::chrono::milliseconds notifyCronPeriod() {
  if (globalConfig.cronPeriodSeconds > 0) return models::settingSeconds(globalConfig.cronPeriodSeconds);
  return kNotifyCronPeriod;
}

void notifyAction() {
  serverLogger->info("Start notify action");
  auto tasks = store::tasksNotDone();
  if (!tasks) {
    serverLogger->error("notify action fail,query task error", {logger::Err(tasks.error())});
    return;
  }
  for (const auto& task : *tasks) {
    // A task whose callback the platform core accepted while its row could
    // not be finished is finished here, and needs no notice.
    if (store::isAcceptedClaim(task.approveClaim)) {
      (void)finishAcceptedApproval(task.id, task.approveClaim);
      continue;
    }
    std::string now = nowTimeStamp();
    if (task.notifyCount >= 1 && !leaseOver(task.notifyLease, now)) continue;
    models::ExpireObj expire;
    expire.reportTime = task.createdTime;
    expire.expireTime = task.expireTime;
    expire.nowTime = now;
    calcExpireObj(expire);
    if (expire.percent > kNotifyPercent) notifyTask(task.id, now);
  }
}

void NotifyCronTimer::loop() {
  std::unique_lock<std::mutex> lock(mu_);
  auto next = std::chrono::steady_clock::now() + period_;
  while (!stopped_) {
    if (cv_.wait_until(lock, next, [this] { return stopped_; })) break;
    // Like a ticker, a tick missed while the process stood still is dropped.
    next += period_;
    auto now = std::chrono::steady_clock::now();
    if (next <= now) next = now + period_;
    ++running_;
    std::thread([this] {
      notifyAction();
      std::lock_guard<std::mutex> done(mu_);
      --running_;
      cv_.notify_all();
    }).detach();
  }
}

void NotifyCronTimer::stop() {
  std::unique_lock<std::mutex> lock(mu_);
  stopped_ = true;
  cv_.notify_all();
  cv_.wait(lock, [this] { return running_ == 0; });
}

void startNotifyCronJob() {
  NotifyCronTimer timer(notifyCronPeriod());
  timer.loop();
}

void StartCornJob() { startNotifyCronJob(); }

}  // namespace vetrik::services
