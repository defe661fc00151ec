// services/jobs: the expiry notices, the mails and their timer. The services are the rules of the
// system: the handlers call them; they call the store (the only SQL) and the
// clients of the outside services, never a handler.
//
// The expiry notice job: every period it mails the roles of each task that is
// not done and has used more than 75 per cent of its time, once per task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vetrik::services {

// The job's period unless the setting cron_period_seconds gives another.
inline constexpr std::chrono::seconds kNotifyCronPeriod{3600};

// The period in force: cron_period_seconds when above 0, else kNotifyCronPeriod.
std::chrono::milliseconds notifyCronPeriod();

// How long a run's claim on a task's notice holds before another run may
// take the task again.
inline constexpr std::chrono::seconds kNotifyLease{600};

// One run of the job; logs its failures. Runs may overlap, also on several
// servers: a task is claimed (its notify_count raised, notify_lease set to
// when the claim runs out) before it is mailed, so one notice goes out per
// task. The claim is confirmed once the mail is sent and given back when it
// fails; a claim never confirmed (its server stopped) is taken again after
// it ran out, so a notice goes out at least once.
void notifyAction();

// The job's timer: one run of notifyAction on a thread of its own at the end
// of every period, the first one period after loop() begins; it never waits
// for a run to end.
class NotifyCronTimer {
 public:
  explicit NotifyCronTimer(std::chrono::milliseconds period) : period_(period) {}
  // Returns only after stop().
  void loop();
  // Ends the loop and waits until the runs it started have ended.
  void stop();

 private:
  std::chrono::milliseconds period_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  int running_ = 0;
};

// The timer loop with the period in force; never returns.
void startNotifyCronJob();

// Starts the expiry notice job; never returns. Start-up runs it on a thread
// of its own.
void StartCornJob();

}  // namespace vetrik::services
