// The plans of the request list, the task list, their counts and the task
// rights, on a database seeded like a busy one: many templates, of which the
// caller's roles hold a few. No statement may read a whole table of requests
// or tasks, and the counts of the unfiltered lists read an index alone.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "models/json.hpp"
#include "services/db/db.hpp"
#include "services/db/request.hpp"
#include "services/db/task.hpp"
#include "support/test_db.hpp"

using namespace vetrik;
using namespace vetrik::db;

namespace {

// 200 request templates with a "USE" role R_n and a "MGMT" role M_n each, a
// task template per request template with the "USE" role R_n; 20,000 requests
// and 20,000 tasks spread over them (one task in 50 without task template,
// reported to R_n), a few flagged as deleted.
const char kSeed[] = R"SQL(
INSERT INTO request_template (id, name, status, version)
  SELECT CONCAT('rt-', seq), CONCAT('Template ', seq), 'confirm', 'v1' FROM seq_1_to_200;
INSERT INTO request_template_role (id, request_template, `role`, role_type)
  SELECT CONCAT('rt-', seq, '__R_', seq, '__USE'), CONCAT('rt-', seq), CONCAT('R_', seq), 'USE' FROM seq_1_to_200
  UNION ALL
  SELECT CONCAT('rt-', seq, '__M_', seq, '__MGMT'), CONCAT('rt-', seq), CONCAT('M_', seq), 'MGMT' FROM seq_1_to_200;
INSERT INTO task_template (id, name, request_template)
  SELECT CONCAT('tt-', seq), CONCAT('Node ', seq), CONCAT('rt-', seq) FROM seq_1_to_200;
INSERT INTO task_template_role (id, task_template, `role`, role_type)
  SELECT CONCAT('tt-', seq, '__R_', seq, '__USE'), CONCAT('tt-', seq), CONCAT('R_', seq), 'USE' FROM seq_1_to_200;
INSERT INTO request (id, name, form, request_template, reporter, handler, report_time, status, cache, created_by,
                     created_time, updated_by, updated_time, del_flag)
  SELECT CONCAT('req-', seq), CONCAT('Request ', seq), CONCAT('form-', seq), CONCAT('rt-', 1 + seq % 200),
         CONCAT('user', seq % 100), IF(seq % 3 = 0, NULL, 'handler'), '2026-01-01 00:00:00',
         ELT(1 + seq % 4, 'Draft', 'Pending', 'Completed', 'Termination'), REPEAT('c', 300), CONCAT('user', seq % 100),
         DATE_FORMAT(TIMESTAMP('2026-01-01') + INTERVAL seq MINUTE, '%Y-%m-%d %H:%i:%s'), 'someone',
         '2026-01-02 00:00:00', IF(seq % 97 = 0, 1, 0)
  FROM seq_1_to_20000;
INSERT INTO task (id, name, status, request, task_template, report_role, handler, cache, created_time, updated_time,
                  del_flag)
  SELECT CONCAT('task-', seq), CONCAT('Task ', seq), ELT(1 + seq % 4, 'created', 'marked', 'doing', 'done'),
         CONCAT('req-', 1 + seq % 20000), IF(seq % 50 = 0, NULL, CONCAT('tt-', 1 + seq % 200)),
         CONCAT(',R_', 1 + seq % 200, ','), IF(seq % 3 = 0, NULL, 'handler'), REPEAT('c', 300),
         DATE_FORMAT(TIMESTAMP('2026-01-01') + INTERVAL seq MINUTE, '%Y-%m-%d %H:%i:%s'), '2026-01-02 00:00:00',
         IF(seq % 97 = 0, '1', '0')
  FROM seq_1_to_20000;
ANALYZE TABLE request, task, request_template, request_template_role, task_template, task_template_role;
)SQL";

const std::vector<std::string> kRoles{"R_1", "R_2"};

// The rows of a statement's plan (none when EXPLAIN fails, with the failure
// recorded), and the same rows as text for the failure messages.
struct Plan {
  std::vector<TextRow> rows;
  std::string shown;
};
Plan explain(const std::string& what, const execAction& statement) {
  Plan plan;
  auto rows = QueryMaps("EXPLAIN " + statement.Sql, statement.Param);
  EXPECT_TRUE(rows) << what << ": " << (rows ? "" : rows.error().text());
  if (!rows) return plan;
  plan.rows = std::move(*rows);
  for (auto& row : plan.rows) {
    plan.shown += row["table"] + " " + row["type"] + " " + row["key"] + " " + row["Extra"] + "\n";
  }
  plan.shown += statement.Sql;
  return plan;
}

// Whether a row of a plan reads its index alone, no row of the table.
bool readsIndexAlone(TextRow& row) { return ("; " + row["Extra"] + ";").find("; Using index;") != std::string::npos; }

class ListPlans : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::adminExec(test::useFreshDatabase("list_plans"), kSeed); }

  // Every row of the statement's plan; a table of requests or tasks read
  // over an index range or lookup, never whole (nor its whole index). With
  // indexOnly, those rows must not read the table's rows either.
  static void expectPlan(const std::string& what, execAction statement, bool indexOnly) {
    if (what.rfind("count", 0) == 0) statement.Sql = countStatement(statement.Sql);
    Plan plan = explain(what, statement);
    int listed = 0;
    for (auto& row : plan.rows) {
      // The page's few ids, read by the statement itself, are the only table read whole.
      if (row["table"].rfind("<derived", 0) == 0 || row["table"].rfind("<union", 0) == 0) continue;
      EXPECT_NE(row["type"], "ALL") << what << "\n" << plan.shown;
      EXPECT_NE(row["type"], "index") << what << "\n" << plan.shown;
      if (row["table"] != "t1" && row["table"] != "request" && row["table"] != "task") continue;
      ++listed;
      EXPECT_TRUE(row["type"] == "range" || row["type"] == "ref" || row["type"] == "eq_ref" ||
                  row["type"] == "const" || row["type"] == "ref_or_null" || row["type"] == "index_merge")
          << what << "\n" << plan.shown;
      if (indexOnly) EXPECT_TRUE(readsIndexAlone(row)) << what << "\n" << plan.shown;
    }
    EXPECT_GT(listed, 0) << what << "\n" << plan.shown;
  }

  static models::QueryRequestParam body(const std::string& text) {
    models::QueryRequestParam param;
    EXPECT_FALSE(json::decode(text, param)) << text;
    return param;
  }
};

// The default page, and one filter of each operator kind.
const char* const kBodies[] = {
    R"({"paging":true,"pageable":{"startIndex":0,"pageSize":10},"sorting":{"asc":false,"field":"createdTime"}})",
    R"({"filters":[{"name":"status","operator":"eq","value":"Draft"}],"paging":true,"pageable":{"startIndex":0,"pageSize":10}})",
    R"({"filters":[{"name":"name","operator":"contains","value":"1"}],"paging":true,"pageable":{"startIndex":10,"pageSize":10}})",
    R"({"filters":[{"name":"status","operator":"in","value":["Draft","done"]}],"paging":true,"pageable":{"startIndex":0,"pageSize":10}})",
    R"({"filters":[{"name":"createdTime","operator":"lt","value":"2026-01-05 00:00:00"}],"paging":true,"pageable":{"startIndex":0,"pageSize":10}})",
    R"({"filters":[{"name":"createdTime","operator":"gt","value":"2026-01-05 00:00:00"}],"sorting":{"asc":true,"field":"name"}})",
    R"({"filters":[{"name":"status","operator":"ne","value":"Draft"}],"paging":true,"pageable":{"startIndex":0,"pageSize":10}})",
    R"({"filters":[{"name":"handler","operator":"notNull"}],"paging":true,"pageable":{"startIndex":0,"pageSize":10}})",
    R"({"filters":[{"name":"handler","operator":"null"}],"paging":true,"pageable":{"startIndex":0,"pageSize":10}})",
};

TEST_F(ListPlans, TaskListCountsAndPageReadTheCallersTasksOnly) {
  bool first = true;
  for (const char* text : kBodies) {
    SCOPED_TRACE(text);
    auto statements = taskListStatements(body(text), kRoles);
    ASSERT_TRUE(statements) << statements.error().text();
    ASSERT_EQ(statements->counts.size(), 2u);
    // The tasks of the task templates: on the index alone when nothing else is asked.
    expectPlan("count of the template tasks", statements->counts[0], first);
    expectPlan("count of the template-less tasks", statements->counts[1], false);
    expectPlan("page", statements->rows, false);
    // Parts of many rows are left to the optimizer, still over an index.
    if (first) expectPlan("page of many rows", statements->page({1000000, 1000000}, 0), false);
    first = false;
  }
}

TEST_F(ListPlans, RequestListCountsAndPageReadTheCallersRequestsOnly) {
  for (const char* permission : {"use", "mgmt"}) {
    std::vector<std::string> roles = std::string(permission) == "use" ? kRoles : std::vector<std::string>{"M_1", "M_2"};
    bool first = true;
    for (const char* text : kBodies) {
      SCOPED_TRACE(std::string(permission) + " " + text);
      auto statements = requestListStatements(body(text), roles, permission, "user0");
      ASSERT_TRUE(statements) << statements.error().text();
      ASSERT_EQ(statements->counts.size(), 2u);
      expectPlan("count of the caller's own requests", statements->counts[0], first);
      expectPlan("count of the other requests of his templates", statements->counts[1], first);
      expectPlan("page", statements->rows, false);
      if (first) expectPlan("page of many rows", statements->page({1000000, 1000000}, 0), false);
      first = false;
    }
  }
}

TEST_F(ListPlans, TaskRightsReadOneTaskOrOneRequestsTasks) {
  auto statements = taskRightStatements("task-201", "req-202", kRoles);
  ASSERT_TRUE(statements) << statements.error().text();
  ASSERT_EQ(statements->size(), 2u);
  expectPlan("work on a task", statements->at(0), false);
  expectPlan("a task of the request", statements->at(1), false);
}

// Pages whose bounds reach the ends of the 64-bit integers: no overflow, and
// the rows that such LIMIT bounds give (none past the end, all from the start).
TEST_F(ListPlans, PagesAtTheEndsOfTheIntegersListNoneOrAll) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t startIndex, pageSize;
    bool all;  // every row of the list; else none
  };
  const Case cases[] = {{kMax, 10, false}, {kMax, kMax, false}, {0, kMax, true}, {kMin, kMin, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.startIndex) + " " + std::to_string(c.pageSize));
    auto param = body(kBodies[0]);
    param.pageable->startIndex = c.startIndex;
    param.pageable->pageSize = c.pageSize;
    auto tasks = taskListStatements(param, kRoles);
    ASSERT_TRUE(tasks) << tasks.error().text();
    auto requests = requestListStatements(param, kRoles, "use", "user0");
    ASSERT_TRUE(requests) << requests.error().text();
    for (auto* list : {&*tasks, &*requests}) {
      auto counts = countParts(list->counts);
      int64_t total = 0;
      for (int64_t n : counts) total += n;
      ASSERT_GT(total, 0);
      for (int64_t tableRows : {int64_t{0}, int64_t{20000}}) {
        auto page = list->page(counts, tableRows);
        auto rows = QueryMaps(page.Sql, page.Param);
        ASSERT_TRUE(rows) << rows.error().text();
        EXPECT_EQ(static_cast<int64_t>(rows->size()), c.all ? total : 0) << list->table << " " << tableRows;
      }
    }
  }
}

// The split counts add up to the rows of the list, as one statement over
// both sets counts them.
TEST_F(ListPlans, SplitCountsAddUpToTheRowsListed) {
  for (const char* text : kBodies) {
    SCOPED_TRACE(text);
    auto param = body(text);
    param.paging = false;
    auto tasks = taskListStatements(param, kRoles);
    ASSERT_TRUE(tasks);
    auto taskRows = QueryMaps(tasks->rows.Sql, tasks->rows.Param);
    ASSERT_TRUE(taskRows);
    if (text == kBodies[0]) EXPECT_GT(taskRows->size(), 0u);
    EXPECT_EQ(listCount(tasks->counts), static_cast<int64_t>(taskRows->size()));

    auto requests = requestListStatements(param, kRoles, "use", "user0");
    ASSERT_TRUE(requests);
    auto requestRows = QueryMaps(requests->rows.Sql, requests->rows.Param);
    ASSERT_TRUE(requestRows);
    if (text == kBodies[0]) EXPECT_GT(requestRows->size(), 0u);
    EXPECT_EQ(listCount(requests->counts), static_cast<int64_t>(requestRows->size()));
  }
}


// A queue of a few templates whose every row the caller sees, with wide
// rows: the creation-order index also serves the condition on del_flag, and
// an optimizer left to itself reads every row through it to count them.
const char kQueueSeed[] = R"SQL(
INSERT INTO request_template (id, name, status, version)
  SELECT CONCAT('rt-', seq), CONCAT('Template ', seq), 'confirm', 'v1' FROM seq_1_to_10;
INSERT INTO request_template_role (id, request_template, `role`, role_type)
  SELECT CONCAT('rt-', seq, '__Q__USE'), CONCAT('rt-', seq), 'Q', 'USE' FROM seq_1_to_10;
INSERT INTO task_template (id, name, request_template)
  SELECT CONCAT('tt-', seq), CONCAT('Node ', seq), CONCAT('rt-', seq) FROM seq_1_to_10;
INSERT INTO task_template_role (id, task_template, `role`, role_type)
  SELECT CONCAT('tt-', seq, '__Q__USE'), CONCAT('tt-', seq), 'Q', 'USE' FROM seq_1_to_10;
INSERT INTO request (id, name, form, request_template, reporter, report_time, status, cache, created_by,
                     created_time, updated_by, updated_time, del_flag)
  SELECT CONCAT('req-', seq), CONCAT('Request ', seq), CONCAT('form-', seq), CONCAT('rt-', 1 + seq % 10),
         CONCAT('user', seq % 50), '2026-01-01 00:00:00', 'Draft', REPEAT('c', 1500), CONCAT('user', seq % 50),
         DATE_FORMAT(TIMESTAMP('2026-01-01') + INTERVAL seq MINUTE, '%Y-%m-%d %H:%i:%s'), 'someone',
         '2026-01-02 00:00:00', 0
  FROM seq_1_to_10000;
INSERT INTO task (id, name, status, request, task_template, report_role, cache, created_time, updated_time, del_flag)
  SELECT CONCAT('task-', seq), CONCAT('Task ', seq), 'created', CONCAT('req-', seq), CONCAT('tt-', 1 + seq % 10),
         ',Q,', REPEAT('c', 1500), DATE_FORMAT(TIMESTAMP('2026-01-01') + INTERVAL seq MINUTE, '%Y-%m-%d %H:%i:%s'),
         '2026-01-02 00:00:00', '0'
  FROM seq_1_to_10000;
ANALYZE TABLE request, task, request_template, request_template_role, task_template, task_template_role;
)SQL";

class QueuePlans : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::adminExec(test::useFreshDatabase("queue_plans"), kQueueSeed); }

  // Every row of the count's plan over a table of requests or tasks reads an
  // index alone (the whole index is allowed: the caller sees every row).
  static void expectIndexOnly(const std::string& what, const execAction& count) {
    Plan plan = explain(what, {countStatement(count.Sql), count.Param});
    int listed = 0;
    for (auto& row : plan.rows) {
      if (row["table"] != "t1" && row["table"] != "request") continue;
      ++listed;
      EXPECT_NE(row["type"], "ALL") << what << "\n" << plan.shown;
      EXPECT_TRUE(readsIndexAlone(row)) << what << "\n" << plan.shown;
    }
    EXPECT_GT(listed, 0) << what << "\n" << plan.shown;
  }
};

// Every row visible: the first page walks the creation-order index and stops
// at the page's end, reading no row to decide which rows are the caller's.
TEST_F(QueuePlans, PageOfMostOfTheTableWalksTheCreationOrderIndexAlone) {
  models::QueryRequestParam param;
  ASSERT_FALSE(json::decode(kBodies[0], param));
  auto walked = [](const std::string& what, const execAction& page, const std::string& index) {
    Plan plan = explain(what, page);
    bool found = false;
    for (auto& row : plan.rows) {
      if (row["key"] != index) continue;
      found = true;
      EXPECT_TRUE(readsIndexAlone(row)) << what << "\n" << plan.shown;
    }
    EXPECT_TRUE(found) << what << "\n" << plan.shown;
  };
  auto tasks = taskListStatements(param, {"Q"});
  ASSERT_TRUE(tasks) << tasks.error().text();
  walked("task page", tasks->page(countParts(tasks->counts), 10000), "idx_task_created");
  auto requests = requestListStatements(param, {"Q"}, "use", "user0");
  ASSERT_TRUE(requests) << requests.error().text();
  walked("request page", requests->page(countParts(requests->counts), 10000), "idx_request_created");
}

TEST_F(QueuePlans, CountsOfEveryRowOfTheCallerReadAnIndexAlone) {
  models::QueryRequestParam param;
  ASSERT_FALSE(json::decode(kBodies[0], param));
  auto tasks = taskListStatements(param, {"Q"});
  ASSERT_TRUE(tasks) << tasks.error().text();
  expectIndexOnly("count of the template tasks", tasks->counts[0]);
  EXPECT_EQ(listCount(tasks->counts), 10000);
  auto requests = requestListStatements(param, {"Q"}, "use", "user0");
  ASSERT_TRUE(requests) << requests.error().text();
  for (const auto& count : requests->counts) expectIndexOnly("count of requests", count);
  EXPECT_EQ(listCount(requests->counts), 10000);
}

}  // namespace
