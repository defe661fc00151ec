// Notice mails to a template's managers and to a task's roles, as a real SMTP
// server receives them, with the addresses from the platform core stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/log/log.hpp"
#include "services/jobs/mail.hpp"
#include "support/log_capture.hpp"
#include "support/mail_env.hpp"

using namespace vetrik;
using services::mailEnabled;
using test::mailHeader;

namespace {

// Runs the request and task notice functions against a seeded database and an SMTP server, then
// compares recipients, headers and body exactly. One environment serves the whole suite while the
// mail server restarts before each test, so mails never carry over but database rows do. A test
// that changes a row has to put it back, because others expect request R1 to be "medium" and named
// "Need a host".
class MailTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The role nomail is known here with an empty address, and ghost is left out, so the two ways
    // of having no address can be told apart.
    env_ = std::make_unique<test::MailEnv>(
        "mail", std::vector<models::CoreRoleDataObj>{
                    {"c1", "mgr1", "mgr1@example.com", "Manager one"},
                    {"c2", "mgr2", "mgr2@example.com", "Manager two"},
                    {"c3", "mgr3", "mgr3@example.com", "Manager three"},
                    {"c4", "nomail", "", "No mail"},
                    {"c5", "use1", "use1@example.com", "User one"},
                    {"c6", "rr1", "rr1@example.org", "Report one"},
                    {"c7", "rr2", "rr2@example.org", "Report two"},
                    {"c8", "tmgmt", "tmgmt@example.com", "Task manager"},
                });
    // The odd rows are deliberate. ghost has an address only in the local role table, so a mail to
    // it would show that addresses came from there. T404 has a manager but no request_template
    // row. K2 has neither request nor template, and K5 names use1 both through its template and as
    // a report role.
    env_->sql(R"SQL(
      INSERT INTO `role`(id,email) VALUES ('ghost','ghost@example.com');
      INSERT INTO request_template(id,name) VALUES ('T1','Template One'),('T2','No managers'),('T3','Silent');
      INSERT INTO request_template_role(id,request_template,`role`,role_type) VALUES
        ('T1__mgr1__MGMT','T1','mgr1','MGMT'),('T1__mgr2__MGMT','T1','mgr2','MGMT'),
        ('T1__mgr3__MGMT','T1','mgr3','MGMT'),('T1__use1__USE','T1','use1','USE'),
        ('T2__use1__USE','T2','use1','USE'),
        ('T3__nomail__MGMT','T3','nomail','MGMT'),('T3__ghost__MGMT','T3','ghost','MGMT'),
        ('T404__mgr1__MGMT','T404','mgr1','MGMT');
      INSERT INTO request(id,name,request_template,reporter,report_time,emergency) VALUES
        ('R1','Need a host','T1','alice','2026-03-04 05:06:07',2),
        ('R2','Quiet','T2','bob','2026-03-04 05:06:07',1),
        ('R3','Silent','T3','bob','2026-03-04 05:06:07',1),
        ('R4','Orphan','T404','carol','2026-03-04 05:06:07',3);
      INSERT INTO task_template(id,request_template) VALUES ('TT1','T1'),('TT2','T1');
      INSERT INTO task_template_role(id,task_template,`role`,role_type) VALUES
        ('TT1__use1__USE','TT1','use1','USE'),('TT1__tmgmt__MGMT','TT1','tmgmt','MGMT'),
        ('TT2__nomail__USE','TT2','nomail','USE');
      INSERT INTO task(id,name,description,request,task_template,emergency,reporter,report_role,created_time,status)
      VALUES
        ('K1','Approve host','Check the sizing','R1','TT1',1,'alice',',rr1,rr2,','2026-03-05 08:00:00','created'),
        ('K2','Loose task','','','',0,'core','[rr2]','2026-03-05 09:00:00','created'),
        ('K3','Nobody','','R1','',2,'alice','','2026-03-05 09:00:00','created'),
        ('K4','No address','','R1','TT2',2,'alice',',ghost-of-core,','2026-03-05 09:00:00','created'),
        ('K5','Twice','','R1','TT1',3,'alice',',use1,','2026-03-05 10:00:00','created');
    )SQL");
  }
  static void TearDownTestSuite() { env_.reset(); }
  // Restarting with default options also undoes the refusing server that one of the tests sets up.
  void SetUp() override { env_->restartSmtp({}); }

  static std::unique_ptr<test::MailEnv> env_;
};

std::unique_ptr<test::MailEnv> MailTest::env_;

// Builds the expected request body. The report time is fixed because all seeded requests share it,
// and the lines before the last end in a space ahead of the line break.
std::string requestBody(const std::string& id, const std::string& priority, const std::string& name,
                        const std::string& templateName, const std::string& reporter) {
  return "Vetrik Request \r\nID:" + id + " \r\nPriority:" + priority + " \r\nName:" + name +
         " \r\nTemplate:" + templateName + " \r\nReporter:" + reporter + " \r\nReportTime:2026-03-04 05:06:07\r\n";
}

}  // namespace

TEST_F(MailTest, RequestMailGoesToAllManagersInOneMessage) {
  // An Error converts to true on failure, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(services::notifyRoleMail("R1"));
  auto mails = env_->smtp().messages();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].mailFrom, test::MailEnv::kSenderMail);
  // The vector comparison also checks order. use1 belongs to the same template but with role type
  // USE, so it must not appear.
  EXPECT_EQ(mails[0].rcptTos,
            (std::vector<std::string>{"mgr1@example.com", "mgr2@example.com", "mgr3@example.com"}));
  EXPECT_EQ(mails[0].data, mailHeader("mgr1@example.com,mgr2@example.com,mgr3@example.com",
                                      "Vetrik Request [medium] Need a host[Template One]") +
                               requestBody("R1", "medium", "Need a host", "Template One", "alice"));
}

TEST_F(MailTest, RequestMailNamesThePriorityOfEachLevel) {
  struct Case {
    int emergency;
    std::string word;
  };
  // Only 1 to 3 have a word. With 0 or 4 the mail still goes out, with the subject "Vetrik Request
  // [] Need a host[Template One]" and an empty priority.
  const Case cases[] = {{1, "high"}, {2, "medium"}, {3, "low"}, {0, ""}, {4, ""}};
  for (const auto& c : cases) {
    // Without a restart per case the second round would find two messages and the size check would
    // fail.
    env_->restartSmtp({});
    env_->sql("UPDATE request SET emergency=" + std::to_string(c.emergency) + " WHERE id='R1';");
    ASSERT_FALSE(services::notifyRoleMail("R1"));
    auto mails = env_->smtp().messages();
    ASSERT_EQ(mails.size(), 1u) << c.emergency;
    // The line breaks at both ends of the pattern make it match the whole header line, not just a
    // part of it.
    EXPECT_NE(mails[0].data.find("\r\nSubject:Vetrik Request [" + c.word + "] Need a host[Template One]\r\n"),
              std::string::npos)
        << c.emergency;
    EXPECT_NE(mails[0].data.find("\r\nPriority:" + c.word + " \r\n"), std::string::npos) << c.emergency;
  }
  // Later tests share this row and expect "medium".
  env_->sql("UPDATE request SET emergency=2 WHERE id='R1';");
}

TEST_F(MailTest, RequestMailWithNobodyToMailSendsNothingAndFailsNot) {
  test::LogCapture log("mail-nobody");
  // Declared after the capture, so it is destroyed first and the swapped-in logger is still there
  // at that moment.
  test::LoggerSwap swap(serverLogger, log.logger());
  // No manage role; manage roles without addresses (one the core has without
  // one, one the core does not know); a request that does not exist.
  EXPECT_FALSE(services::notifyRoleMail("R2"));
  EXPECT_FALSE(services::notifyRoleMail("R3"));
  EXPECT_FALSE(services::notifyRoleMail("nope"));
  EXPECT_TRUE(env_->smtp().messages().empty());
  auto warnings = log.entries("Notify role mail break,email is empty");
  // R3 has two managers without an address, yet one warning covers the call; R2 and the unknown
  // request add none. Either role may be the one named, since the order is not fixed.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].at("level"), "warn");
  std::string first = boost::json::value_to<std::string>(warnings[0].at("role"));
  EXPECT_TRUE(first == "nomail" || first == "ghost") << first;
  // The start entry is written for each call, even when the request does not exist.
  EXPECT_EQ(log.entries("Start notify request mail").size(), 3u);
}

// The manager is found through the role row alone, so the mail is sent although the template's
// name cannot be looked up.
TEST_F(MailTest, RequestMailOfAMissingTemplateHasAnEmptyTemplateName) {
  ASSERT_FALSE(services::notifyRoleMail("R4"));
  auto mails = env_->smtp().messages();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].data,
            mailHeader("mgr1@example.com", "Vetrik Request [low] Orphan[]") + requestBody("R4", "low", "Orphan", "", "carol"));
}

TEST_F(MailTest, MailDisabledSendsAndLogsNothing) {
  test::LogCapture log("mail-disabled");
  test::LoggerSwap swap(serverLogger, log.logger());
  mailEnabled = false;
  EXPECT_FALSE(services::notifyRoleMail("R1"));
  EXPECT_FALSE(services::NotifyTaskMail("K1"));
  // K3 gives an error when mail is enabled, so success here shows that the switch is tested before
  // roles are looked up.
  EXPECT_FALSE(services::NotifyTaskMail("K3"));
  // The switch is global; left off, it would silence the mails that later tests wait for.
  mailEnabled = true;
  EXPECT_TRUE(env_->smtp().messages().empty());
  auto entries = log.entries();
  ASSERT_EQ(entries.size(), 1u) << log.text();  // the logger's own first line
  EXPECT_EQ(entries[0].at("msg"), "Success init mail-disabled log !!");
}

TEST_F(MailTest, RefusedMailsAreReportedWithTheirReason) {
  test::SmtpServerOptions refusing;
  refusing.rejectData = true;
  env_->restartSmtp(refusing);
  test::LogCapture log("mail-refused");
  test::LoggerSwap swap(serverLogger, log.logger());
  Error requestErr = services::notifyRoleMail("R1");
  // rfind with position 0 is a prefix test, which leaves the text after the prefix open.
  EXPECT_EQ(requestErr.text().rfind("Notify role mail fail,", 0), 0u) << requestErr.text();
  ASSERT_EQ(log.entries("Notify role mail fail").size(), 1u);
  Error taskErr = services::NotifyTaskMail("K1");
  EXPECT_EQ(taskErr.text().rfind("send notify email fail:", 0), 0u) << taskErr.text();
}

TEST_F(MailTest, LineBreaksInNamesCannotAddHeaders) {
  // The doubled backslashes leave \r\n as an escape inside the SQL text, so the database stores a
  // real line break in the name.
  env_->sql("UPDATE request SET name='Host\\r\\nBcc: spy@example.com' WHERE id='R1';");
  ASSERT_FALSE(services::notifyRoleMail("R1"));
  ASSERT_FALSE(services::NotifyTaskMail("K1"));
  // Restored before the checks, so a failing assertion below cannot leave the changed name behind.
  env_->sql("UPDATE request SET name='Need a host' WHERE id='R1';");
  auto mails = env_->smtp().messages();
  ASSERT_EQ(mails.size(), 2u);
  // The carriage return and the line feed each become one space, hence the two spaces after
  // "Host". The task mail repeats the request's name and needs the same treatment.
  EXPECT_NE(mails[0].data.find("\r\nSubject:Vetrik Request [medium] Host  Bcc: spy@example.com[Template One]\r\n"),
            std::string::npos)
      << mails[0].data;
  EXPECT_NE(mails[1].data.find("\r\nSubject:Vetrik task [high] Approve host[Host  Bcc: spy@example.com]\r\n"),
            std::string::npos)
      << mails[1].data;
  for (const auto& m : mails) {
    std::string headers = m.data.substr(0, m.data.find("\r\n\r\n"));
    EXPECT_EQ(headers.find("\r\nBcc:"), std::string::npos) << headers;
    // The cut drops the break after the last header, so three line feeds mean four header lines;
    // an injected one would make it four.
    EXPECT_EQ(std::count(headers.begin(), headers.end(), '\n'), 3);
  }
}

TEST_F(MailTest, TaskMailGoesToTemplateUseRolesThenReportRoles) {
  struct Case {
    std::string task;
    std::vector<std::string> to;
    std::string subject;
    std::string body;
  };
  // K1 gets use1 from its template, then rr1 and rr2 from ",rr1,rr2,"; the template's MGMT role
  // tmgmt is left out. Its priority is "high" from its own emergency 1, not the request's 2. K2
  // works from the report role alone, and K5 shows that a repeated address is kept.
  const Case cases[] = {
      {"K1",
       {"use1@example.com", "rr1@example.org", "rr2@example.org"},
       "Vetrik task [high] Approve host[Need a host]",
       "Vetrik task \r\nID:K1 \r\nPriority:high \r\nName:Approve host \r\nRequest:Need a host \r\nDescription:Check "
       "the sizing \r\nReporter:alice \r\nCreateTime:2026-03-05 08:00:00 \r\n"},
      {"K2",
       {"rr2@example.org"},
       "Vetrik task [] Loose task[]",
       "Vetrik task \r\nID:K2 \r\nPriority: \r\nName:Loose task \r\nRequest: \r\nDescription: \r\nReporter:core "
       "\r\nCreateTime:2026-03-05 09:00:00 \r\n"},
      {"K5",
       {"use1@example.com", "use1@example.com"},
       "Vetrik task [low] Twice[Need a host]",
       "Vetrik task \r\nID:K5 \r\nPriority:low \r\nName:Twice \r\nRequest:Need a host \r\nDescription: \r\nReporter:"
       "alice \r\nCreateTime:2026-03-05 10:00:00 \r\n"},
  };
  for (const auto& c : cases) {
    env_->restartSmtp({});
    Error err = services::NotifyTaskMail(c.task);
    ASSERT_FALSE(err) << c.task << ": " << err.text();
    auto mails = env_->smtp().messages();
    ASSERT_EQ(mails.size(), 1u) << c.task;
    EXPECT_EQ(mails[0].rcptTos, c.to) << c.task;
    std::string joined;
    for (const auto& a : c.to) joined += (joined.empty() ? "" : ",") + a;
    EXPECT_EQ(mails[0].data, mailHeader(joined, c.subject) + c.body) << c.task;
  }
}

TEST_F(MailTest, TaskMailFailures) {
  test::LogCapture log("mail-task-fail");
  test::LoggerSwap swap(serverLogger, log.logger());
  // A task without any role and an unknown task end in the same error, unlike request mails, where
  // having nobody to write to counts as success.
  EXPECT_EQ(services::NotifyTaskMail("K3").text(), "can not find handle role with task:K3 ");
  EXPECT_EQ(services::NotifyTaskMail("nope").text(), "can not find handle role with task:nope ");
  // K4 does have roles, but none yields an address, so the error differs. The single warning names
  // the template role nomail, not the report role unknown to the core.
  EXPECT_EQ(services::NotifyTaskMail("K4").text(), "handle role email is empty ");
  auto warnings = log.entries("Notify task mail break,email is empty");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].at("role"), "nomail");
  EXPECT_TRUE(env_->smtp().messages().empty());
}

// Needs no fixture, as it only parses text.
TEST(ReportRoles, ReadWithoutBracketsAndEmptyParts) {
  struct Case {
    std::string text;
    std::vector<std::string> ids;
  };
  // Brackets are dropped wherever they stand and empty parts are skipped: "[,a],[b,]" becomes
  // ",a,b,", which leaves a and b.
  const Case cases[] = {
      {",r1,r2,", {"r1", "r2"}}, {"[r1,r2]", {"r1", "r2"}}, {"r1", {"r1"}}, {"", {}}, {",,", {}},
      {"[,a],[b,]", {"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(services::reportRoleIds(c.text), c.ids) << c.text;
}
