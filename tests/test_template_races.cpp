// A template deleted while requests are created from it or while it is
// confirmed: the calls are released together by a barrier, the platform core
// answers slowly to widen the window of the request creation.
#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "models/platform.hpp"
#include "standin/standin.hpp"
#include "support/template_env.hpp"

using namespace vetrik;
using vetrik::test::quote;

namespace {

class TemplateRaceTest : public test::TemplateSuite<TemplateRaceTest> {
 public:
  static constexpr const char* kSuite = "template_races";
  static void seed() { env->sql("insert into `role`(id,display_name) values ('MGR','Managers'),('USER','Users')"); }

 protected:
  // A template ready to be confirmed: a request form and a task template with its form.
  static void insertTemplate(const std::string& id) {
    env->sql("insert into request_template(id,`group`,name,form_template,status,proc_def_key,proc_def_id,"
             "proc_def_name,handler) values (" + quote(id) + ",'g'," + quote(id) + "," + quote(id + "-form") +
             ",'created','K1','P1','Deploy','hd');"
             "insert into request_template_role(id,request_template,`role`,role_type) values (" +
             quote(id + "__MGR__MGMT") + "," + quote(id) + ",'MGR','MGMT'),(" + quote(id + "__USER__USE") + "," +
             quote(id) + ",'USER','USE');"
             "insert into form_template(id,name) values (" + quote(id + "-form") + ",'form'),(" +
             quote(id + "-tform") + ",'task form');"
             "insert into task_template(id,form_template,request_template,node_id,node_def_id) values (" +
             quote(id + "-tt") + "," + quote(id + "-tform") + "," + quote(id) + ",'N1','D1');");
  }

  static std::string manager() { return env->token("alice", {"MGR"}); }

  // Runs the calls at once, released together; answers their replies in order.
  static std::vector<test::ApiReply> together(const std::vector<std::function<test::ApiReply()>>& calls) {
    std::vector<test::ApiReply> replies(calls.size());
    std::barrier start(static_cast<std::ptrdiff_t>(calls.size()));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < calls.size(); ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        replies[i] = calls[i]();
      });
    }
    for (auto& t : threads) t.join();
    return replies;
  }

  static test::ApiReply deleteTemplate(const std::string& id) {
    return env->call("DELETE", "/request-template?id=" + id, "", manager());
  }
};

}  // namespace

// No request that is not deleted points at a template that is gone; a
// request answered as created either went with the template or still has it.
TEST_F(TemplateRaceTest, DeleteRacingRequestCreationLeavesNoRequestOfAMissingTemplate) {
  // The process list comes slowly: the creations wait on it between their
  // first read of the template and their own writes.
  env->core().on("GET", "/platform/v1/process/definitions", [](const standin::Call&) {
    std::vector<models::ProcAllDefObj> defs{{"P1", "K1", "Deploy", "deployed", "", ""}};
    auto a = standin::jsonAnswer(models::ProcAllQueryResponse{"OK", "", defs});
    a.delay = std::chrono::milliseconds(300);
    return a;
  });
  for (int burst = 0; burst < 4; ++burst) {
    std::string id = "race-create-" + std::to_string(burst);
    insertTemplate(id);
    std::vector<std::function<test::ApiReply()>> calls;
    for (int i = 0; i < 6; ++i) {
      calls.emplace_back([id, i] {
        return env->call("POST", "/request",
                         "{\"name\":\"r" + std::to_string(i) + "\",\"requestTemplate\":\"" + id + "\"}",
                         env->token("bob", {"USER"}));
      });
    }
    calls.emplace_back([id] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return deleteTemplate(id);
    });
    auto replies = together(calls);
    ASSERT_EQ(replies.back().statusCode(), "OK") << replies.back().message();
    for (size_t i = 0; i + 1 < replies.size(); ++i) {
      const auto& r = replies[i];
      if (r.statusCode() == "OK") continue;
      EXPECT_EQ(r.statusCode(), "SERVER_HANDLE_ERROR");
      EXPECT_EQ(r.message(), "Can not find request template with id:" + id + " ") << "burst " << burst;
    }
    EXPECT_EQ(env->count("select id from request_template where id=" + quote(id)), 0);
    EXPECT_EQ(env->count("select id from request where del_flag=0 and request_template not in "
                         "(select id from request_template)"),
              0)
        << "burst " << burst;
    EXPECT_EQ(env->count("select id from form where id not in (select form from request)"), 0) << "burst " << burst;
  }
}

// Of a delete and a confirm of one template released together, exactly one
// succeeds, and the template ends either confirmed or gone.
TEST_F(TemplateRaceTest, DeleteRacingConfirmAnswersOkToOneOfThem) {
  for (int burst = 0; burst < 20; ++burst) {
    std::string id = "race-confirm-" + std::to_string(burst);
    insertTemplate(id);
    auto replies = together({
        [id] { return env->call("POST", "/request-template/confirm/" + id, "", manager()); },
        [id] { return deleteTemplate(id); },
    });
    const auto& confirmed = replies[0];
    const auto& deleted = replies[1];
    ASSERT_NE(confirmed.statusCode() == "OK", deleted.statusCode() == "OK")
        << "burst " << burst << ": confirm " << confirmed.message() << ", delete " << deleted.message();
    auto rows = env->rows("select status from request_template where id=" + quote(id));
    if (confirmed.statusCode() == "OK") {
      ASSERT_EQ(rows.size(), 1u) << "burst " << burst;
      EXPECT_EQ(rows[0]["status"], "confirm");
      EXPECT_EQ(deleted.message(), "confirm status can not delete");
    } else {
      EXPECT_TRUE(rows.empty()) << "burst " << burst;
      // Refused by the manage-role check when the role rows went first.
      EXPECT_TRUE(confirmed.message() == "Can not find request template with id:" + id + " " ||
                  confirmed.message() == "Row data permission deny ")
          << confirmed.message();
    }
  }
}

// A delete that comes while a request is being written from the template
// waits for it (the template row is share-locked in the creation's
// transaction), and then takes the new request with it.
TEST_F(TemplateRaceTest, ADeleteDuringARequestCreationsTransactionTakesTheNewRequest) {
  env->core().on("GET", "/platform/v1/process/definitions", [](const standin::Call&) {
    std::vector<models::ProcAllDefObj> defs{{"P1", "K1", "Deploy", "deployed", "", ""}};
    return standin::jsonAnswer(models::ProcAllQueryResponse{"OK", "", defs});
  });
  const std::string id = "race-slow-create";
  insertTemplate(id);
  // The request's own row, inside the creation's transaction, takes half a second.
  env->sql("create trigger request_slow before insert on request for each row set @slept = sleep(0.5)");
  struct Drop {
    ~Drop() { env->sql("drop trigger if exists request_slow"); }
  } drop;
  test::ApiReply created;
  std::thread creating([&] {
    created = env->call("POST", "/request", "{\"name\":\"slow\",\"requestTemplate\":\"" + id + "\"}",
                        env->token("bob", {"USER"}));
  });
  bool writing = false;
  for (int i = 0; i < 300 && !writing; ++i) {
    writing = env->count("select 1 from information_schema.processlist where state='User sleep' and db=database() and "
                         "id<>connection_id()") > 0;
    if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  test::ApiReply deleted;
  if (writing) deleted = deleteTemplate(id);
  creating.join();
  ASSERT_TRUE(writing) << "the creation's transaction was not seen: " << created.message();
  EXPECT_EQ(created.statusCode(), "OK") << created.message();
  EXPECT_EQ(deleted.statusCode(), "OK") << deleted.message();
  EXPECT_EQ(env->count("select id from request where request_template=" + quote(id)), 0);
  EXPECT_EQ(env->count("select id from form where id not in (select form from request)"), 0);
}
