// The plans of the request list, the task list, their counts and the task
// rights, on a database seeded like a busy one: many templates, of which the
// caller's roles hold a few. No statement may read a whole table of requests
// or tasks, and the counts of the unfiltered lists read an index alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "services/requests/request.hpp"
#include "services/tasks/task.hpp"
#include "services/templates/request_template.hpp"
#include "services/templates/request_template_group.hpp"
#include "store/lists/list_query.hpp"
#include "store/requests/request_list.hpp"
#include "store/right_rows.hpp"
#include "store/tasks/task_list.hpp"
#include "support/test_db.hpp"

using namespace vetrik;
using namespace vetrik::services;
using namespace vetrik::store;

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
  for (const char* roleType : {"USE", "MGMT"}) {
    std::vector<std::string> roles = std::string(roleType) == "USE" ? kRoles : std::vector<std::string>{"M_1", "M_2"};
    bool first = true;
    for (const char* text : kBodies) {
      SCOPED_TRACE(std::string(roleType) + " " + text);
      auto statements = requestListStatements(body(text), roles, roleType, "user0");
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
    auto requests = requestListStatements(param, kRoles, "USE", "user0");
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

    auto requests = requestListStatements(param, kRoles, "USE", "user0");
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
  auto requests = requestListStatements(param, {"Q"}, "USE", "user0");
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
  auto requests = requestListStatements(param, {"Q"}, "USE", "user0");
  ASSERT_TRUE(requests) << requests.error().text();
  for (const auto& count : requests->counts) expectIndexOnly("count of requests", count);
  EXPECT_EQ(listCount(requests->counts), 10000);
}

// A caller whose rows are all older than everybody else's: 30,000 requests
// and tasks in creation order, the first 6,000 of 80 templates, the others of
// 220 more. Caller O's role holds 20 of the 80 templates (1,500 rows), caller
// W's all 80 (6,000 rows). A walk down the creation-order index meets their
// rows only after the 24,000 newer ones.
const char kOlderSeed[] = R"SQL(
INSERT INTO request_template (id, name, status, version)
  SELECT CONCAT('rt-', seq), CONCAT('Template ', seq), 'confirm', 'v1' FROM seq_1_to_300;
INSERT INTO request_template_role (id, request_template, `role`, role_type)
  SELECT CONCAT('rt-', seq, '__W__USE'), CONCAT('rt-', seq), 'W', 'USE' FROM seq_1_to_80
  UNION ALL
  SELECT CONCAT('rt-', seq, '__O__USE'), CONCAT('rt-', seq), 'O', 'USE' FROM seq_1_to_20;
INSERT INTO task_template (id, name, request_template)
  SELECT CONCAT('tt-', seq), CONCAT('Node ', seq), CONCAT('rt-', seq) FROM seq_1_to_300;
INSERT INTO task_template_role (id, task_template, `role`, role_type)
  SELECT CONCAT('tt-', seq, '__W__USE'), CONCAT('tt-', seq), 'W', 'USE' FROM seq_1_to_80
  UNION ALL
  SELECT CONCAT('tt-', seq, '__O__USE'), CONCAT('tt-', seq), 'O', 'USE' FROM seq_1_to_20;
INSERT INTO request (id, name, form, request_template, reporter, report_time, status, created_by, created_time,
                     updated_by, updated_time, del_flag)
  SELECT CONCAT('req-', LPAD(seq, 5, '0')), CONCAT('Request ', seq), 'form',
         CONCAT('rt-', IF(seq <= 6000, 1 + seq % 80, 81 + seq % 220)), 'r', '2026-01-01 00:00:00', 'Draft', 'someone',
         DATE_FORMAT(TIMESTAMP('2026-01-01') + INTERVAL seq MINUTE, '%Y-%m-%d %H:%i:%s'), 'u', '2026-01-01 00:00:00', 0
  FROM seq_1_to_30000;
INSERT INTO task (id, name, status, request, task_template, report_role, created_time, updated_time, del_flag)
  SELECT CONCAT('task-', LPAD(seq, 5, '0')), CONCAT('Task ', seq), 'created', 'req-00001',
         CONCAT('tt-', IF(seq <= 6000, 1 + seq % 80, 81 + seq % 220)), ',X,',
         DATE_FORMAT(TIMESTAMP('2026-01-01') + INTERVAL seq MINUTE, '%Y-%m-%d %H:%i:%s'), '2026-01-01 00:00:00', '0'
  FROM seq_1_to_30000;
)SQL";

class OlderPlans : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::adminExec(test::useFreshDatabase("older_plans"),
                    std::string(kOlderSeed) + "ANALYZE TABLE request, task, request_template_role, task_template_role;");
  }

  // The entries of the listed table that the statement read, as ANALYZE
  // counts them (every access of t1, request or task, times its loops).
  static double entriesRead(const execAction& statement) {
    auto rows = QueryMaps("ANALYZE FORMAT=JSON " + statement.Sql, statement.Param);
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().text());
    if (!rows || rows->empty()) return -1;
    double read = 0;
    std::function<void(const boost::json::value&)> visit = [&](const boost::json::value& v) {
      if (v.is_array()) {
        for (const auto& e : v.get_array()) visit(e);
      }
      if (!v.is_object()) return;
      const auto& o = v.get_object();
      if (auto* table = o.if_contains("table"); table && table->is_object()) {
        const auto& t = table->get_object();
        const auto* name = t.if_contains("table_name");
        if (name && name->is_string() && (*name == "t1" || *name == "request" || *name == "task")) {
          auto number = [&](const char* key) {
            const auto* n = t.if_contains(key);
            return n && n->is_number() ? n->to_number<double>() : 0.0;
          };
          read += number("r_rows") * number("r_loops");
        }
      }
      for (const auto& [key, member] : o) visit(member);
    };
    visit(boost::json::parse(rows->front().begin()->second));
    return read;
  }
};

// The first page, newest first, reads about the rows it needs: the newest
// rows of each of O's templates, merged; W's many templates are read over
// their own index once a walk stopped at W's rows has not met them. Neither
// walks through the newer rows.
TEST_F(OlderPlans, PagesOfTheOldestRowsReadNoMoreThanTheCallersRows) {
  models::QueryRequestParam param;
  ASSERT_FALSE(json::decode(kBodies[0], param));
  struct Case {
    std::string role;
    int64_t rows;    // the caller's rows
    double bound;    // entries the page may read
  };
  for (const Case& c : {Case{"O", 1500, 500}, Case{"W", 6000, 6100}}) {
    // The newest ten of the caller's rows: those of the numbers below 6,000
    // whose template he holds.
    std::vector<std::string> newest;
    for (int seq = 6000; newest.size() < 10; --seq) {
      if (1 + seq % 80 <= (c.role == "O" ? 20 : 80)) newest.push_back(std::to_string(seq));
    }
    auto tasks = taskListStatements(param, {c.role});
    ASSERT_TRUE(tasks) << tasks.error().text();
    auto requests = requestListStatements(param, {c.role}, "USE", "caller");
    ASSERT_TRUE(requests) << requests.error().text();
    for (auto* list : {&*tasks, &*requests}) {
      SCOPED_TRACE(c.role + " " + list->table);
      auto counts = countParts(list->counts);
      ASSERT_FALSE(counts.empty());
      EXPECT_EQ(counts.front(), c.rows);
      auto page = list->page(counts, 30000);
      auto rows = QueryMaps(page.Sql, page.Param);
      ASSERT_TRUE(rows) << rows.error().text();
      std::vector<std::string> ids;
      for (auto& row : *rows) ids.push_back(row["id"].substr(row["id"].find('-') + 1));
      for (auto& id : ids) id.erase(0, id.find_first_not_of('0'));
      EXPECT_EQ(ids, newest);
      EXPECT_LE(entriesRead(page), c.bound) << page.Sql;
    }
  }
}

// Rows that tie in every column but their id and maker, in both parts of
// each list: 12 requests of the caller's template made by others and 12 of
// his own of another template, and 12 tasks of his task template beside 12
// template-less tasks of his report role, all made in the same second; and
// rows of other templates that he does not see. The group list's groups tie
// alike.
const char kTieSeed[] = R"SQL(
INSERT INTO request_template (id, name, status, version, del_flag)
  SELECT CONCAT('rt-', seq), 'Template', 'confirm', 'v1', 0 FROM seq_1_to_3;
INSERT INTO request_template_role (id, request_template, `role`, role_type)
  VALUES ('rt-1__R__USE', 'rt-1', 'R', 'USE'), ('rt-1__M__MGMT', 'rt-1', 'M', 'MGMT'),
         ('rt-3__M__MGMT', 'rt-3', 'M', 'MGMT');
INSERT INTO task_template (id, name, request_template) VALUES ('tt-1', 'Node', 'rt-1'), ('tt-2', 'Node', 'rt-2');
INSERT INTO task_template_role (id, task_template, `role`, role_type) VALUES ('tt-1__R__USE', 'tt-1', 'R', 'USE');
INSERT INTO request (id, name, form, request_template, reporter, handler, report_time, status, created_by,
                     created_time, updated_by, updated_time, del_flag)
  SELECT CONCAT('req-', LPAD(seq, 2, '0')), 'Request', 'form', IF(seq <= 12, 'rt-1', IF(seq <= 24, 'rt-2', 'rt-3')),
         'r', 'h', '2026-01-01 00:00:00', 'Draft', IF(seq <= 12 OR seq > 24, 'other', 'caller'),
         '2026-01-01 00:00:00', 'u', '2026-01-01 00:00:00', 0
  FROM seq_1_to_30;
INSERT INTO task (id, name, status, request, task_template, report_role, handler, created_time, updated_time,
                  report_time, del_flag)
  SELECT CONCAT('task-', LPAD(seq, 2, '0')), 'Task', 'created', 'req-01',
         IF(seq <= 12, 'tt-1', IF(seq <= 24, NULL, 'tt-2')), IF(seq <= 24, ',R,', ',X,'), 'h',
         '2026-01-01 00:00:00', '2026-01-01 00:00:00', '2026-01-01 00:00:00', '0'
  FROM seq_1_to_30;
INSERT INTO request_template_group (id, name, description, manage_role, created_time, del_flag)
  SELECT CONCAT('group-', LPAD(seq, 2, '0')), 'Group', '', 'M', '2026-01-01 00:00:00', 0 FROM seq_1_to_9;
ANALYZE TABLE request, task;
)SQL";

class ListWalks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::adminExec(test::useFreshDatabase("list_walks"), kTieSeed); }

  // The JSON keys a list may be sorted by: those of the record's stored
  // columns, and none.
  template <class T>
  static std::vector<std::string> sortKeys() {
    std::vector<std::string> keys{""};
    for (const auto& [key, column] : getJsonToColumnMap<T>().keyToColumn) {
      if (!key.empty() && !column.empty() && column != "-") keys.push_back(key);
    }
    return keys;
  }

  static models::QueryRequestParam page(const std::string& key, bool asc, int64_t start, int64_t size) {
    models::QueryRequestParam param;
    param.paging = true;
    param.pageable = models::PageInfo{start, size, 0};
    if (!key.empty()) param.sorting = models::QueryRequestSorting{asc, key};
    return param;
  }

  // Walks the pages of one list by each sort key, both ways, in pages of
  // several sizes: every row of all is shown once, and every page answers
  // the same total. list(param) gives a page's ids and total.
  static void expectEveryRowOnce(
      const std::string& what, const std::vector<std::string>& keys, std::vector<std::string> all,
      const std::function<std::pair<std::vector<std::string>, int64_t>(const models::QueryRequestParam&)>& list) {
    std::sort(all.begin(), all.end());
    for (const auto& key : keys) {
      for (bool asc : {true, false}) {
        for (int64_t size : {4, 5, 7, 24}) {
          SCOPED_TRACE(what + " by " + (key.empty() ? "nothing" : key) + (asc ? " asc" : " desc") + ", pages of " +
                       std::to_string(size));
          std::vector<std::string> shown;
          for (int64_t start = 0; start < static_cast<int64_t>(all.size()) + size; start += size) {
            auto [ids, total] = list(page(key, asc, start, size));
            EXPECT_EQ(total, static_cast<int64_t>(all.size())) << "page at " << start;
            shown.insert(shown.end(), ids.begin(), ids.end());
          }
          std::sort(shown.begin(), shown.end());
          EXPECT_EQ(shown, all);
        }
      }
    }
  }

  // The pages of a list's statements, sorted by creation time and by id,
  // with the rows of the table not known (each part over its own index) and
  // as if the parts held all of them (the creation-order walk).
  static void expectStatementPagesShowEveryRowOnce(
      const std::string& what, const std::vector<std::string>& all,
      const std::function<Result<ListStatements>(const models::QueryRequestParam&)>& statementsOf) {
    for (int64_t tableRows : {int64_t{0}, int64_t{1}}) {
      expectEveryRowOnce(what + " at " + std::to_string(tableRows) + " table rows", {"createdTime", "id"}, all,
                         [&](const models::QueryRequestParam& p) {
                           auto statements = statementsOf(p);
                           EXPECT_TRUE(statements);
                           std::pair<std::vector<std::string>, int64_t> out{{}, -1};
                           if (!statements) return out;
                           auto counts = countParts(statements->counts);
                           out.second = 0;
                           for (int64_t n : counts) out.second += n;
                           auto statement = statements->page(counts, tableRows);
                           auto rows = QueryMaps(statement.Sql, statement.Param);
                           EXPECT_TRUE(rows) << (rows ? "" : rows.error().text());
                           if (rows) {
                             for (auto& row : *rows) out.first.push_back(row["id"]);
                           }
                           return out;
                         });
    }
  }

  static std::vector<std::string> numbered(const std::string& prefix, int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back(prefix + (i < 10 ? "0" : "") + std::to_string(i));
    return out;
  }
};

TEST_F(ListWalks, RequestPagesShowEveryRowOnce) {
  auto all = numbered("req-", 1, 24);
  expectEveryRowOnce("request list", sortKeys<models::RequestTable>(), all, [](const models::QueryRequestParam& p) {
    auto page = ListRequest(p, {"R"}, "", "USE", "caller");
    EXPECT_TRUE(page) << (page ? "" : page.error().text());
    std::pair<std::vector<std::string>, int64_t> out{{}, page ? page->pageInfo.totalRows : -1};
    if (page) {
      for (const auto& row : page->rows) out.first.push_back(row.id);
    }
    return out;
  });
  // The same pages over the creation-order walk, and over each part's index.
  expectStatementPagesShowEveryRowOnce("request statements", all, [](const models::QueryRequestParam& p) {
    return requestListStatements(p, {"R"}, "USE", "caller");
  });
}

TEST_F(ListWalks, TaskPagesShowEveryRowOnce) {
  auto all = numbered("task-", 1, 24);
  expectEveryRowOnce("task list", sortKeys<models::TaskTable>(), all, [](const models::QueryRequestParam& p) {
    auto page = ListTask(p, {"R"}, "caller");
    EXPECT_TRUE(page) << (page ? "" : page.error().text());
    std::pair<std::vector<std::string>, int64_t> out{{}, page ? page->pageInfo.totalRows : -1};
    if (page) {
      for (const auto& row : page->rows) out.first.push_back(row.id);
    }
    return out;
  });
  expectStatementPagesShowEveryRowOnce("task statements", all,
                                       [](const models::QueryRequestParam& p) { return taskListStatements(p, {"R"}); });
}

// A page whose parts cannot each bind the filter's values reads them from
// one set: its values match as bound ones do (in the column's collation,
// quotes and backslashes as they are, null as the empty text), with a
// single value beside them.
TEST_F(ListWalks, FilterValuesReadOnceMatchAsBoundOnes) {
  boost::json::array names{"REQUEST", nullptr, "q\"\\\u00fc"};
  while (names.size() < 33000) names.emplace_back("none-" + std::to_string(names.size()));
  auto param = page("createdTime", false, 0, 100);
  ASSERT_FALSE(json::decode(json::encode(boost::json::value{
                                {"filters", boost::json::array{{{"name", "name"}, {"operator", "in"}, {"value", names}},
                                                               {{"name", "status"}, {"operator", "ne"}, {"value", "x"}}}}}),
                            param));
  param.paging = true;
  param.pageable = models::PageInfo{0, 100, 0};
  auto requests = ListRequest(param, {"R"}, "", "USE", "caller");
  ASSERT_TRUE(requests) << requests.error().text();
  EXPECT_EQ(requests->pageInfo.totalRows, 24);
  EXPECT_EQ(requests->rows.size(), 24u);
  // Two tasks named by the other texts of the list, and none by a part of one.
  auto named = [](const std::string& sql) {
    auto done = Exec(sql, {});
    ASSERT_TRUE(done) << done.error().text();
  };
  named("update task set name=CONCAT('q\"', CHAR(92), 'ü') where id='task-05'");
  named("update task set name='' where id='task-06'");
  param.filters[1].value = "done";
  auto tasks = ListTask(param, {"R"}, "caller");
  named("update task set name='Task' where id in ('task-05','task-06')");
  ASSERT_TRUE(tasks) << tasks.error().text();
  EXPECT_EQ(tasks->pageInfo.totalRows, 2);
  std::vector<std::string> ids;
  for (const auto& row : tasks->rows) ids.push_back(row.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"task-06", "task-05"}));  // ties by id, newest first
}

TEST_F(ListWalks, TemplateAndGroupPagesShowEveryRowOnce) {
  expectEveryRowOnce("template list", sortKeys<models::RequestTemplateTable>(), {"rt-1", "rt-3"},
                     [](const models::QueryRequestParam& p) {
                       auto page = QueryRequestTemplate(p, "", {"M"});
                       EXPECT_TRUE(page) << (page ? "" : page.error().text());
                       std::pair<std::vector<std::string>, int64_t> out{{}, page ? page->pageInfo.totalRows : -1};
                       if (page) {
                         for (const auto& row : page->contents) out.first.push_back(row.id);
                       }
                       return out;
                     });
  expectEveryRowOnce("group list", sortKeys<models::RequestTemplateGroupTable>(), numbered("group-", 1, 9),
                     [](const models::QueryRequestParam& p) {
                       auto page = QueryRequestTemplateGroup(p, {"M"});
                       EXPECT_TRUE(page) << (page ? "" : page.error().text());
                       std::pair<std::vector<std::string>, int64_t> out{{}, page ? page->first.totalRows : -1};
                       if (page) {
                         for (const auto& row : page->second) out.first.push_back(row.id);
                       }
                       return out;
                     });
}

// The list functions themselves refuse paging without pageable, as the
// route handlers do, whether or not the caller has roles.
TEST_F(ListWalks, ListsRefusePagingWithoutPageable) {
  models::QueryRequestParam param;
  param.paging = true;
  for (const std::vector<std::string>& roles : {std::vector<std::string>{"R", "M"}, std::vector<std::string>{}}) {
    SCOPED_TRACE(roles.empty() ? "no roles" : "roles");
    std::vector<std::pair<std::string, Error>> answers;
    auto requests = ListRequest(param, roles, "", "use", "caller");
    answers.emplace_back("request list", requests ? Error() : requests.error());
    auto tasks = ListTask(param, roles, "caller");
    answers.emplace_back("task list", tasks ? Error() : tasks.error());
    auto templates = QueryRequestTemplate(param, "", roles);
    answers.emplace_back("template list", templates ? Error() : templates.error());
    auto groups = QueryRequestTemplateGroup(param, roles);
    answers.emplace_back("group list", groups ? Error() : groups.error());
    for (const auto& [what, err] : answers) {
      EXPECT_EQ(err.text(), "Param pageable can not empty when paging is true ") << what;
    }
  }
}

}  // namespace
