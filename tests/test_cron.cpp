// The expiry notice job against the private MariaDB, the platform core
// stand-in and a real SMTP server.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/log/log.hpp"
#include "services/jobs/cron.hpp"
#include "services/jobs/mail.hpp"
#include "store/lists/list_query.hpp"
#include "support/log_capture.hpp"
#include "support/mail_env.hpp"

using namespace vetrik;
using services::mailEnabled;
using services::mailSender;

namespace {

// Local time stamp of now plus the offset.
std::string stamp(int64_t offsetSeconds) {
  std::time_t t = std::time(nullptr) + offsetSeconds;
  std::tm tmv{};
  localtime_r(&t, &tmv);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv);
  return buf;
}

constexpr int64_t kSpan = 100000;  // seconds from creation to expiry

struct TaskCase {
  std::string id;
  int64_t usedSeconds;  // time passed since creation
  std::string expire;   // "span": creation + kSpan; "" or "NULL" as they stand
  std::string status;
  int notifyCount;
  bool due;
};

const std::vector<TaskCase>& taskCases() {
  static const std::vector<TaskCase> cases = {
      {"at-75.4", 75400, "span", "created", 0, false},
      {"at-75.5", 75500, "span", "doing", 0, true},
      {"at-75.6", 75600, "span", "marked", 0, true},
      {"overdue", 120000, "span", "created", 0, true},
      {"early", 1000, "span", "created", 0, false},
      {"done", 90000, "span", "done", 0, false},
      {"notified", 90000, "span", "created", 1, false},
      {"empty-expiry", 90000, "", "created", 0, false},
      {"null-expiry", 90000, "NULL", "created", 0, false},
  };
  return cases;
}

class CronTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = std::make_unique<test::MailEnv>(
        "cron", std::vector<models::CoreRoleDataObj>{{"c1", "handler", "handler@example.com", "Handler"}});
    env_->sql(R"SQL(
      INSERT INTO request(id,name) VALUES ('R1','Need a host');
      INSERT INTO task_template(id,request_template) VALUES ('TT1','T1');
      INSERT INTO task_template_role(id,task_template,`role`,role_type) VALUES ('TT1__handler__USE','TT1','handler','USE');
    )SQL");
  }
  static void TearDownTestSuite() { env_.reset(); }

  void SetUp() override {
    env_->restartSmtp({});
    std::string values;
    for (const auto& c : taskCases()) {
      std::string created = stamp(-c.usedSeconds);
      std::string expire = c.expire == "span"   ? "'" + stamp(kSpan - c.usedSeconds) + "'"
                           : c.expire == "NULL" ? "NULL"
                                                : "''";
      values += (values.empty() ? "" : ",") + std::string("('") + c.id + "','" + c.id + "','R1','TT1','" + c.status +
                "','" + created + "'," + expire + "," + std::to_string(c.notifyCount) + ")";
    }
    // A due task whose mail cannot go out: nobody handles it.
    values += ",('no-role','no-role','R1','','created','" + stamp(-90000) + "','" + stamp(kSpan - 90000) + "',0)";
    env_->sql("DELETE FROM task; INSERT INTO task(id,name,request,task_template,status,created_time,expire_time,"
              "notify_count) VALUES " + values + ";");
  }

  // Mails received per task name (from the subject).
  static std::map<std::string, int> mailedTasks() {
    std::map<std::string, int> out;
    for (const auto& m : env_->smtp().messages()) {
      size_t s = m.data.find("\r\nSubject:Vetrik task [] ");
      if (s == std::string::npos) continue;
      s += std::string("\r\nSubject:Vetrik task [] ").size();
      out[m.data.substr(s, m.data.find('[', s) - s)]++;
    }
    return out;
  }

  static std::map<std::string, int> dueOnce() {
    std::map<std::string, int> out;
    for (const auto& c : taskCases()) {
      if (c.due) out[c.id] = 1;
    }
    return out;
  }

  static int notifyCount(const std::string& id) {
    auto r = store::QueryMaps("select notify_count from task where id=?", {id});
    EXPECT_TRUE(r && r->size() == 1);
    return r && r->size() == 1 ? std::stoi((*r)[0]["notify_count"]) : -1;
  }

  static std::unique_ptr<test::MailEnv> env_;
};

std::unique_ptr<test::MailEnv> CronTest::env_;

}  // namespace

TEST_F(CronTest, MailsEachTaskOncePastThreeQuartersOfItsTime) {
  test::LogCapture log("cron-threshold");
  test::LoggerSwap swap(serverLogger, log.logger());
  services::notifyAction();
  EXPECT_EQ(mailedTasks(), dueOnce());
  for (const auto& c : taskCases()) {
    EXPECT_EQ(notifyCount(c.id), c.due ? 1 : c.notifyCount) << c.id;
  }
  // The failed mail gave its claim back and is tried again by the next run;
  // the others are not mailed again.
  EXPECT_EQ(notifyCount("no-role"), 0);
  services::notifyAction();
  EXPECT_EQ(mailedTasks(), dueOnce());
  EXPECT_EQ(notifyCount("no-role"), 0);
  auto failures = log.entries("notify task mail fail");
  ASSERT_EQ(failures.size(), 2u);
  for (const auto& f : failures) {
    EXPECT_EQ(f.at("taskId"), "no-role");
    EXPECT_EQ(f.at("error"), "can not find handle role with task:no-role ");
  }
  EXPECT_EQ(log.entries("Start notify action").size(), 2u);
}

TEST_F(CronTest, OverlappingRunsSendOneNoticePerTask) {
  std::vector<std::thread> runs;
  for (int i = 0; i < 6; ++i) runs.emplace_back(services::notifyAction);
  for (auto& t : runs) t.join();
  EXPECT_EQ(mailedTasks(), dueOnce());
  for (const auto& c : taskCases()) {
    if (c.due) EXPECT_EQ(notifyCount(c.id), 1) << c.id;
  }
}

// The SMTP server drops the connection at QUIT, after its 250 to the data:
// the mails are sent, so no later run sends them again.
TEST_F(CronTest, AMailAcceptedBeforeTheConnectionDroppedIsNotSentAgain) {
  test::SmtpServerOptions dropping;
  dropping.dropAtQuit = true;
  env_->restartSmtp(dropping);
  services::notifyAction();
  services::notifyAction();
  EXPECT_EQ(mailedTasks(), dueOnce());
  for (const auto& c : taskCases()) {
    if (c.due) EXPECT_EQ(notifyCount(c.id), 1) << c.id;
  }
}

// A claim is recorded with the time it runs out. One left by a server that
// stopped before it sent the mail is taken again once that time has passed;
// a claim still running is left to its holder.
TEST_F(CronTest, AClaimNotConfirmedWithinItsLeaseIsTakenAgain) {
  const std::string live = stamp(300);
  env_->sql("UPDATE task SET notify_count=1,notify_lease='" + stamp(-60) + "' WHERE id='at-75.5';"
            "UPDATE task SET notify_count=1,notify_lease='" + live + "' WHERE id='at-75.6';");
  services::notifyAction();
  services::notifyAction();
  auto expected = dueOnce();
  expected.erase("at-75.6");
  EXPECT_EQ(mailedTasks(), expected);
  EXPECT_EQ(notifyCount("at-75.5"), 1);
  EXPECT_EQ(notifyCount("at-75.6"), 1);
  auto lease = [](const std::string& id) {
    auto r = store::QueryMaps("select notify_lease from task where id=?", {id});
    return r && r->size() == 1 ? (*r)[0]["notify_lease"] : std::string("?");
  };
  EXPECT_EQ(lease("at-75.5"), "");  // confirmed: sent
  EXPECT_EQ(lease("at-75.6"), live);

  // While a run waits on the mail server, its claim holds for the lease.
  test::SmtpServerOptions silent;
  silent.silent = true;
  env_->restartSmtp(silent);
  mailSender.StepTimeout = std::chrono::milliseconds(1500);
  env_->sql("UPDATE task SET status='done' WHERE id<>'overdue'; UPDATE task SET notify_count=0 WHERE id='overdue';");
  std::string before = stamp(services::kNotifyLease.count() - 5);
  std::thread waiting(services::notifyAction);
  std::string held;
  for (int i = 0; i < 100 && held.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    held = lease("overdue");
  }
  std::string after = stamp(services::kNotifyLease.count() + 5);
  EXPECT_GE(held, before);
  EXPECT_LE(held, after);
  EXPECT_EQ(notifyCount("overdue"), 1);
  waiting.join();
  // The mail failed: the claim is given back for the next run.
  EXPECT_EQ(notifyCount("overdue"), 0);
  EXPECT_EQ(lease("overdue"), "");
}

TEST_F(CronTest, WithMailDisabledDueTasksCountAsNotified) {
  mailEnabled = false;
  services::notifyAction();
  mailEnabled = true;
  EXPECT_TRUE(env_->smtp().messages().empty());
  for (const auto& c : taskCases()) {
    EXPECT_EQ(notifyCount(c.id), c.due ? 1 : c.notifyCount) << c.id;
  }
  EXPECT_EQ(notifyCount("no-role"), 1);
}

TEST_F(CronTest, FirstRunComesOnePeriodAfterStart) {
  EXPECT_EQ(services::notifyCronPeriod(), std::chrono::seconds(3600));
  globalConfig.cronPeriodSeconds = 2;
  EXPECT_EQ(services::notifyCronPeriod(), std::chrono::seconds(2));
  services::NotifyCronTimer timer(services::notifyCronPeriod());
  globalConfig.cronPeriodSeconds = 0;
  std::thread loop([&timer] { timer.loop(); });

  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_TRUE(env_->smtp().messages().empty()) << "a run before the first period ended";
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (mailedTasks() != dueOnce() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(mailedTasks(), dueOnce());
  // Later runs find nothing left to mail.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  timer.stop();
  loop.join();
  EXPECT_EQ(mailedTasks(), dueOnce());
}
