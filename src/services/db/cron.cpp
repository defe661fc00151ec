#include "services/db/cron.hpp"

#include <thread>
#include <vector>

#include "common/log/log.hpp"
#include "models/config.hpp"
#include "models/expire.hpp"
#include "services/db/db.hpp"
#include "services/db/expire.hpp"
#include "services/db/mail.hpp"

namespace vetrik::db {

namespace {

constexpr double kNotifyPercent = 75;

struct NotifyTaskRow {
  std::string id;
  std::string createdTime;
  std::string expireTime;
  int64_t notifyCount = 0;
};
BOOST_DESCRIBE_STRUCT(NotifyTaskRow, (), (id, createdTime, expireTime, notifyCount))

// Mails one due task unless another run has claimed it.
void notifyTask(const std::string& taskId) {
  auto claimed = Exec("update task set notify_count=notify_count+1 where id=? and notify_count<1", {taskId});
  if (!claimed) {
    serverLogger->error("notify task mail fail", {logger::String("taskId", taskId), logger::Err(claimed.error())});
    return;
  }
  if (*claimed != 1) return;
  if (Error err = NotifyTaskMail(taskId)) {
    serverLogger->error("notify task mail fail", {logger::String("taskId", taskId), logger::Err(err)});
    auto back = Exec("update task set notify_count=notify_count-1 where id=? and notify_count>0", {taskId});
    if (!back) {
      serverLogger->error("notify task mail fail", {logger::String("taskId", taskId), logger::Err(back.error())});
    }
  }
}

}  // namespace

std::chrono::milliseconds notifyCronPeriod() {
  if (globalConfig.cronPeriodSeconds > 0) return models::settingSeconds(globalConfig.cronPeriodSeconds);
  return kNotifyCronPeriod;
}

void notifyAction() {
  serverLogger->info("Start notify action");
  std::vector<NotifyTaskRow> tasks;
  if (Error err = Query(tasks, "select id,created_time,expire_time,notify_count from task where status<>'done'", {})) {
    serverLogger->error("notify action fail,query task error", {logger::Err(err)});
    return;
  }
  for (const auto& task : tasks) {
    if (task.notifyCount >= 1) continue;
    models::ExpireObj expire;
    expire.reportTime = task.createdTime;
    expire.expireTime = task.expireTime;
    expire.nowTime = nowTimeStamp();
    calcExpireObj(expire);
    if (expire.percent > kNotifyPercent) notifyTask(task.id);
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

}  // namespace vetrik::db
