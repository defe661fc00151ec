// The request and task lists over HTTP against plain statements written from
// their rules: random sort keys and directions, filters of every operator
// (long "in" lists too, which bind their values once), page sizes and
// offsets, on uneven data: ties in every sort key, NULL sort values, texts
// that tie without case, templates of very different sizes, requests of a
// template row that is gone, template-less tasks and deleted rows. Each page
// must hold the rows the plain statement gives at that offset, in its order
// (the sort key, then the id, in one direction), with the same total.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "store/lists/list_query.hpp"
#include "support/template_env.hpp"

using namespace vetrik;
using namespace vetrik::test;

namespace {

namespace bj = boost::json;

// One list: its route, the caller's roles, the table with its prefix, the
// rows it holds (a condition over the table) and its sort keys (JSON key to
// column; unknown keys sort by the id).
struct ListKind {
  std::string name;
  std::string route;
  std::vector<std::string> roles;
  std::string from;       // "request t1" or "task t1"
  std::string visible;    // the rows of the list, with its bound values
  std::vector<store::Value> visibleValues;
  std::vector<std::pair<std::string, std::string>> keys;
};

const char kUser[] = "alice";

// A random pick of a list of choices.
template <class T>
const T& pick(std::mt19937& rng, const std::vector<T>& choices) {
  return choices[std::uniform_int_distribution<size_t>(0, choices.size() - 1)(rng)];
}

int below(std::mt19937& rng, int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

// The data: request templates of very different sizes; the caller's roles
// hold "USE" on big, small and tiny, "MGMT" on managed (which big's role
// also uses), none on other and lone; a role row names a template row that
// is gone. Tasks alike, with template-less tasks reported to the caller's
// roles and others, and tasks of an empty template text.
void seed(const TemplateEnv& env) {
  env.sql(
      "INSERT INTO request_template (id, name, status, version) VALUES "
      "('rt-big','Big','confirm','v1'),('rt-small','Small','created','v1'),('rt-tiny','Tiny','confirm','v2'),"
      "('rt-managed','Managed','confirm','v1'),('rt-other','Other','confirm','v1'),('rt-lone','Lone','confirm','v1');"
      "INSERT INTO request_template_role (id, request_template, `role`, role_type) VALUES "
      "('a1','rt-big','R_A','USE'),('a2','rt-small','R_B','USE'),('a3','rt-tiny','R_A','USE'),"
      "('a4','rt-managed','M_A','MGMT'),('a5','rt-managed','R_A','USE'),('a6','rt-other','R_Z','USE'),"
      "('a7','rt-gone','R_A','USE'),('a8','rt-other','M_Z','MGMT');"
      "INSERT INTO task_template (id, name, request_template) VALUES "
      "('tt-big','Big','rt-big'),('tt-small','Small','rt-small'),('tt-tiny','Tiny','rt-tiny'),"
      "('tt-other','Other','rt-other'),('tt-none','No role','rt-lone');"
      "INSERT INTO task_template_role (id, task_template, `role`, role_type) VALUES "
      "('b1','tt-big','R_A','USE'),('b2','tt-small','R_B','USE'),('b3','tt-tiny','R_A','USE'),"
      "('b4','tt-other','R_Z','USE'),('b5','tt-big','R_A','MGMT');");

  std::mt19937 rng(20270104);
  // Few creation times (many ties), NULLs among them; the caller's templates
  // mostly older than the others'.
  auto below = [&](int n) { return ::below(rng, n); };
  auto time = [&](bool old) -> std::string {
    if (below(20) == 0) return "NULL";
    int minute = old ? below(12) : 8 + below(30);
    char text[32];
    std::snprintf(text, sizeof text, "'2026-01-01 10:%02d:00'", minute);
    return text;
  };
  const std::vector<std::string> names{"'alpha'", "'Alpha'", "'ALPHA'", "'beta'", "'Beta '", "NULL",
                                       "'x_y'",   "'x%y'",   "'Ünï'",   "'uni'",  "''",      "'gamma 7'"};
  const std::vector<std::string> statuses{"'Draft'", "'draft'", "'Pending'", "'Completed'", "NULL", "'Termination'"};
  const std::vector<std::string> handlers{"NULL", "NULL", "'h1'", "'H1'", "'h2'"};
  const std::vector<std::string> users{"'alice'", "'bob'", "'carol'", "NULL", "'Alice'"};
  std::set<std::string> ids;
  auto id = [&](const std::string& head) {
    for (;;) {
      std::string out = head + std::to_string(std::uniform_int_distribution<int>(0, 999999)(rng));
      if (below(3) == 0) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
      if (ids.insert(out).second) return out;
    }
  };

  struct Spread {
    std::string tpl;  // SQL literal
    int rows;
    bool old;
  };
  const std::vector<Spread> requests{{"'rt-big'", 900, true},    {"'rt-small'", 40, true}, {"'rt-tiny'", 2, false},
                                     {"'rt-managed'", 150, true}, {"'rt-other'", 300, false}, {"'rt-lone'", 60, false},
                                     {"'rt-gone'", 30, false},   {"NULL", 40, false}};
  std::string sql =
      "INSERT INTO request (id, name, request_template, reporter, handler, emergency, status, expect_time, "
      "created_by, created_time, updated_time, del_flag) VALUES ";
  bool first = true;
  for (const auto& s : requests) {
    for (int i = 0; i < s.rows; ++i) {
      // The caller made some of every template's requests, more of the others'.
      std::string by = below(s.tpl == "'rt-big'" ? 8 : 3) == 0 ? "'alice'" : pick(rng, users);
      sql += std::string(first ? "" : ",") + "(" + quote(id("r")) + "," + pick(rng, names) + "," + s.tpl + "," +
             pick(rng, users) + "," + pick(rng, handlers) + "," + std::to_string(below(4)) + "," +
             pick(rng, statuses) + "," + (below(2) ? "NULL" : "'2026-02-0" + std::to_string(1 + below(3)) + "'") +
             "," + by + "," + time(s.old) + "," + (below(4) ? "'2026-01-02 00:00:00'" : "NULL") + "," +
             (below(20) == 0 ? "1" : "0") + ")";
      first = false;
    }
  }
  env.sql(sql + ";");

  const std::vector<Spread> tasks{{"'tt-big'", 800, true},    {"'tt-small'", 30, true}, {"'tt-tiny'", 3, false},
                                  {"'tt-other'", 300, false}, {"'tt-none'", 40, false}, {"NULL", 190, false},
                                  {"''", 20, false}};
  const std::vector<std::string> reportRoles{"',R_A,'", "',R_Z,'", "',R_B,R_Z,'", "',R_AB,'", "''"};
  sql = "INSERT INTO task (id, name, status, task_template, report_role, handler, emergency, report_time, "
        "expire_time, created_time, updated_time, del_flag) VALUES ";
  first = true;
  for (const auto& s : tasks) {
    for (int i = 0; i < s.rows; ++i) {
      sql += std::string(first ? "" : ",") + "(" + quote(id("t")) + "," + pick(rng, names) + "," +
             pick(rng, std::vector<std::string>{"'created'", "'marked'", "'Marked'", "'doing'", "'done'", "NULL"}) +
             "," + s.tpl + "," + pick(rng, reportRoles) + "," + pick(rng, handlers) + "," + std::to_string(below(4)) +
             "," + time(true) + "," + (below(3) ? "NULL" : "'2026-03-0" + std::to_string(1 + below(3)) + " 00:00:00'") +
             "," + time(s.old) + ",'2026-01-02 00:00:00'," + (below(20) == 0 ? "'1'" : "'0'") + ")";
      first = false;
    }
  }
  env.sql(sql + ";");
  env.sql("ANALYZE TABLE request, task, request_template, request_template_role, task_template, task_template_role;");
}

const std::vector<std::pair<std::string, std::string>> kRequestKeys{
    {"id", "id"},           {"name", "name"},           {"status", "status"},   {"createdTime", "created_time"},
    {"emergency", "emergency"}, {"handler", "handler"}, {"expectTime", "expect_time"}, {"reporter", "reporter"},
    {"updatedTime", "updated_time"}, {"nothing", "id"}};
const std::vector<std::pair<std::string, std::string>> kTaskKeys{
    {"id", "id"},           {"name", "name"},         {"status", "status"},         {"createdTime", "created_time"},
    {"emergency", "emergency"}, {"handler", "handler"}, {"expireTime", "expire_time"}, {"reportTime", "report_time"},
    {"nothing", "id"}};

std::vector<ListKind> lists() {
  // The request list: his own requests, and every live request of a
  // template (that still has its row) in which one of his roles has the type.
  auto request = [](const std::string& permission, const std::string& type, std::vector<std::string> roles) {
    ListKind k{"requests " + permission, "/user/request/" + permission, roles, "request t1", "", {}, kRequestKeys};
    std::string marks;
    for (size_t i = 0; i < roles.size(); ++i) marks += i ? ",?" : "?";
    k.visible = "t1.del_flag=0 and (t1.created_by=? or t1.request_template in (select id from request_template "
                "where id in (select request_template from request_template_role where role_type=? and `role` in (" +
                marks + "))))";
    k.visibleValues = {kUser, type};
    for (const auto& r : roles) k.visibleValues.emplace_back(r);
    return k;
  };
  std::vector<ListKind> out{request("use", "USE", {"R_A", "R_B", "M_A"}), request("mgmt", "MGMT", {"R_A", "M_A"}),
                            request("MgMt", "MGMT", {"M_A"})};
  // The task list: tasks of a task template with a "USE" role of his, and
  // template-less tasks reported to one of his roles.
  ListKind task{"tasks", "/task/list", {"R_A", "R_B"}, "task t1", "", {}, kTaskKeys};
  task.visible =
      "t1.del_flag='0' and (t1.task_template in (select task_template from task_template_role where "
      "role_type='USE' and `role` in (?,?)) or (t1.task_template is null and (t1.report_role like ? or "
      "t1.report_role like ?)))";
  task.visibleValues = {"R_A", "R_B", "%,R_A,%", "%,R_B,%"};
  out.push_back(task);
  return out;
}

// One filter: its JSON form and its condition with values, as the rules read it.
struct Filter {
  bj::value json;
  std::string condition;
  std::vector<store::Value> values;
};

store::Value asGiven(const bj::value& v) {
  if (v.is_int64()) return store::Value(v.get_int64());
  if (v.is_double()) return store::Value(v.get_double());
  if (v.is_string()) return store::Value(std::string(v.get_string()));
  return store::Value();
}

Filter randomFilter(std::mt19937& rng, const ListKind& kind, bool longList) {
  const bool task = kind.route == "/task/list";
  const std::string timeKey = "createdTime";
  const std::string c = "t1.";
  auto make = [](const std::string& name, const std::string& op, bj::value value) {
    bj::object o;
    o["name"] = name;
    o["operator"] = op;
    o["value"] = std::move(value);
    return bj::value(std::move(o));
  };
  const std::vector<std::string> times{"2026-01-01 10:05:00", "2026-01-01 10:12:00", "2026-01-01 10:30:00"};
  const std::vector<std::string> someStatuses =
      task ? std::vector<std::string>{"created", "marked", "doing", "done"}
           : std::vector<std::string>{"Draft", "draft", "Pending", "Completed", "Termination"};
  if (longList) {
    // A long list: the paged statement binds its values once; a few real
    // values among many that match nothing, in both cases of letters.
    bj::array values;
    std::vector<store::Value> bound;
    std::string marks;
    const bool numbers = below(rng, 2) == 0;
    const int n = 33000 + below(rng, 2000);
    for (int i = 0; i < n; ++i) {
      std::string text;
      if (numbers) {
        int v = i < 2 ? 1 + 2 * i : 100 + i;
        values.emplace_back(v);
        text = std::to_string(v);
      } else {
        text = i < 3 ? pick(rng, someStatuses) : "no status " + std::to_string(i);
        if (i == 1) for (auto& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        values.emplace_back(text);
      }
      bound.emplace_back(text);
      marks += i ? ",?" : "?";
    }
    const std::string column = numbers ? "emergency" : "status";
    return {make(column, "in", std::move(values)), " AND " + c + column + " in (" + marks + ")", bound};
  }
  switch (below(rng, 14)) {
    case 0: {
      std::string v = pick(rng, someStatuses);
      return {make("status", "eq", bj::value(v)), " AND t1.status=?", {v}};
    }
    case 1: {
      int64_t v = below(rng, 4);
      return {make("emergency", "eq", bj::value(v)), " AND t1.emergency=?", {v}};
    }
    case 2: {
      std::string v = pick(rng, std::vector<std::string>{"alpha", "ALP", "_", "%", "x_", "ni", " "});
      return {make("name", below(rng, 2) ? "contains" : "like", bj::value(v)), " AND t1.name LIKE ?", {"%" + v + "%"}};
    }
    case 3: {
      bj::array list;
      std::vector<store::Value> bound;
      std::string marks;
      for (int i = 0, n = 1 + below(rng, 3); i < n; ++i) {
        std::string v = pick(rng, someStatuses);
        list.emplace_back(v);
        bound.emplace_back(v);
        marks += i ? ",?" : "?";
      }
      return {make("status", "in", std::move(list)), " AND t1.status in (" + marks + ")", bound};
    }
    case 4: {
      std::string v = pick(rng, times);
      return {make(timeKey, "lt", bj::value(v)), " AND t1.created_time<=?", {v}};
    }
    case 5: {
      std::string v = pick(rng, times);
      return {make(timeKey, "gt", bj::value(v)), " AND t1.created_time>=?", {v}};
    }
    case 6: {
      int64_t v = 1 + below(rng, 2);
      return {make("emergency", below(rng, 2) ? "lt" : "gt", bj::value(v)), "", {v}};
    }
    case 7: {
      std::string v = pick(rng, someStatuses);
      return {make("status", below(rng, 2) ? "ne" : "neq", bj::value(v)), " AND t1.status!=?", {v}};
    }
    case 8:
      return {make("handler", below(rng, 2) ? "notNull" : "isnot", nullptr), " AND t1.handler is not null", {}};
    case 9:
      return {make("handler", below(rng, 2) ? "null" : "is", nullptr), " AND t1.handler is null", {}};
    case 10: {
      bj::array list{1, 3};
      return {make("emergency", "in", std::move(list)), " AND t1.emergency in (?,?)", {"1", "3"}};
    }
    case 11: {
      // A number where the column holds a time, a fraction where it holds an integer.
      if (below(rng, 2)) return {make("createdTime", "gt", bj::value(2026)), " AND t1.created_time>=?", {2026}};
      return {make("emergency", "gt", bj::value(1.5)), " AND t1.emergency>=?", {1.5}};
    }
    case 12: {
      bj::array list{"2026-01-01 10:05:00", nullptr, "2026-01-01 10:11:00"};
      return {make("createdTime", "in", std::move(list)), " AND t1.created_time in (?,?,?)",
              {"2026-01-01 10:05:00", "", "2026-01-01 10:11:00"}};
    }
    default:
      return {make("noSuchKey", "eq", bj::value("x")), "", {}};
  }
}

struct Call {
  bj::object body;
  std::string conditions;
  std::vector<store::Value> values;
  std::string order;  // the reference ORDER BY; "" for none
  bool paging = true;
  int64_t startIndex = 0, pageSize = 0;
};

Call randomCall(std::mt19937& rng, const ListKind& kind, bool longList) {
  Call call;
  bj::array filters;
  // A long list with a single filter beside it now and then.
  const int count = longList ? 1 + below(rng, 2) : std::max(0, below(rng, 4) - 1);
  for (int i = 0; i < count; ++i) {
    Filter f = randomFilter(rng, kind, longList && i == 0);
    if (f.condition.empty() && f.json.at("operator") != "eq") {
      // "lt" and "gt" on emergency: less or greater, or equal.
      f.condition = f.json.at("operator") == "lt" ? " AND t1.emergency<=?" : " AND t1.emergency>=?";
    }
    filters.push_back(f.json);
    call.conditions += f.condition;
    call.values.insert(call.values.end(), f.values.begin(), f.values.end());
  }
  call.body["filters"] = std::move(filters);
  const bool sorted = below(rng, 6) != 0;
  if (sorted) {
    // The creation time most often: the order the walks and merges serve.
    const auto& key = below(rng, 5) < 2 ? kind.keys[3] : pick(rng, kind.keys);
    const bool asc = below(rng, 2) == 0;
    call.body["sorting"] = {{"asc", asc}, {"field", key.first}};
    const std::string dir = asc ? " ASC" : " DESC";
    call.order = " ORDER BY t1." + key.second + dir + (key.second == "id" ? "" : ",t1.id" + dir);
  }
  call.paging = below(rng, 10) != 0;
  call.body["paging"] = call.paging;
  if (call.paging) {
    if (!sorted) call.order = " ORDER BY t1.id ASC";
    call.pageSize = pick(rng, std::vector<int64_t>{0, 1, 2, 3, 5, 7, 10, 20, 50, 100, 400});
    switch (below(rng, 6)) {
      case 0: call.startIndex = 0; break;
      case 1: call.startIndex = below(rng, 10); break;
      case 2: call.startIndex = below(rng, 1500); break;
      case 4: call.startIndex = below(rng, 40); break;
      case 3: call.startIndex = pick(rng, std::vector<int64_t>{99999, 100000, 100001, 250000}); break;
      default: call.startIndex = below(rng, 400); break;
    }
    call.body["pageable"] = {{"startIndex", call.startIndex}, {"pageSize", call.pageSize}};
  }
  return call;
}

class ListCompare : public TemplateSuite<ListCompare> {
 public:
  static constexpr const char* kSuite = "list_compare";
  static void seed() { ::seed(*env); }

 protected:
  // The ids the rules give for the call, in their order, and their total.
  static std::vector<std::string> expected(const ListKind& kind, const Call& call) {
    std::vector<store::Value> values = kind.visibleValues;
    values.insert(values.end(), call.values.begin(), call.values.end());
    auto rows = store::QueryMaps("select t1.id from " + kind.from + " where " + kind.visible + call.conditions +
                                  call.order,
                              values);
    if (!rows) throw std::runtime_error(rows.error().text());
    std::vector<std::string> out;
    for (auto& row : *rows) out.push_back(row["id"]);
    return out;
  }

  // Runs the call and compares it with the rules' rows; false on a difference.
  static bool compare(const ListKind& kind, const Call& call) {
    const std::string body = bj::serialize(call.body);
    const std::string shown = kind.name + " " + (body.size() > 600 ? body.substr(0, 600) + "..." : body);
    auto reply = env->call("POST", kind.route, body, env->token(kUser, kind.roles));
    if (reply.statusCode() != "OK") {
      ADD_FAILURE() << shown << "\n" << reply.text.substr(0, 600);
      return false;
    }
    std::vector<std::string> want = expected(kind, call);
    const int64_t total = static_cast<int64_t>(want.size());
    if (call.paging) {
      int64_t from = std::min(call.startIndex, total);
      int64_t to = std::min(from + call.pageSize, total);
      want = std::vector<std::string>(want.begin() + from, want.begin() + to);
    }
    std::vector<std::string> got;
    for (const auto& row : reply.data().at("contents").as_array()) got.push_back(str(row.at("id")));
    if (call.order.empty()) {
      std::sort(want.begin(), want.end());
      std::sort(got.begin(), got.end());
    }
    const int64_t totalRows = reply.data().at("pageInfo").at("totalRows").to_number<int64_t>();
    bool same = got == want && totalRows == (call.paging ? total : 0);
    EXPECT_TRUE(same) << shown << "\ntotal " << totalRows << " want " << (call.paging ? total : 0) << "\ngot  "
                      << joined(got) << "\nwant " << joined(want);
    return same;
  }

  static std::string joined(const std::vector<std::string>& ids) {
    std::string out;
    for (size_t i = 0; i < ids.size() && i < 40; ++i) out += ids[i] + " ";
    if (ids.size() > 40) out += "... (" + std::to_string(ids.size()) + ")";
    return out;
  }
};

// A few hundred random calls on the three lists; the first differences
// are shown, and the run stops after a few.
TEST_F(ListCompare, RandomPagesAgreeWithTheRules) {
  std::mt19937 rng(4242);
  const auto kinds = lists();
  int differences = 0;
  for (int i = 0; i < 600 && differences < 5; ++i) {
    const ListKind& kind = pick(rng, kinds);
    if (!compare(kind, randomCall(rng, kind, false))) ++differences;
  }
}

// Lists whose values a paged statement binds once: long "in" lists of texts
// and of numbers, with pages of each kind of sort.
TEST_F(ListCompare, LongInListsAgreeWithTheRules) {
  std::mt19937 rng(77);
  const auto kinds = lists();
  int differences = 0;
  for (int i = 0; i < 12 && differences < 3; ++i) {
    const ListKind& kind = kinds[i % kinds.size()];
    if (!compare(kind, randomCall(rng, kind, true))) ++differences;
  }
}

// Pages of every end from 1 to 80 in creation order, both directions, on
// every list: the walks of the creation-order index are tried, found within
// their bound, stopped exactly at it or just before, and given up for the
// merges or the parts' own indexes, at some end or other.
TEST_F(ListCompare, PagesAroundTheWalksBoundsAgreeWithTheRules) {
  const auto kinds = lists();
  int differences = 0;
  for (const auto& kind : kinds) {
    for (bool asc : {false, true}) {
      for (int64_t end = 1; end <= 80 && differences < 5; ++end) {
        Call call;
        call.body["filters"] = bj::array();
        call.body["sorting"] = {{"asc", asc}, {"field", "createdTime"}};
        call.body["paging"] = true;
        call.startIndex = end % 3 == 0 ? end - 1 : 0;
        call.pageSize = end - call.startIndex;
        call.body["pageable"] = {{"startIndex", call.startIndex}, {"pageSize", call.pageSize}};
        const std::string dir = asc ? " ASC" : " DESC";
        call.order = " ORDER BY t1.created_time" + dir + ",t1.id" + dir;
        if (!compare(kind, call)) ++differences;
      }
    }
  }
}

// A caller whose role holds many templates (600, one of them with rows) and
// a filter of nearly as many "in" values as a list may take: the totals
// count the rows the pages show, and a list without pages shows them all, on
// both lists.
TEST_F(ListCompare, ManyTemplatesBesideALongListAgreeWithTheRules) {
  env->sql(
      "INSERT INTO request_template (id, name, status, version) SELECT CONCAT('rt-many-', seq), 'Many', 'confirm', "
      "'v1' FROM seq_1_to_600;"
      "INSERT INTO request_template_role (id, request_template, `role`, role_type) SELECT CONCAT('m-', seq), "
      "CONCAT('rt-many-', seq), 'R_MANY', 'USE' FROM seq_1_to_600;"
      "INSERT INTO request_template_role (id, request_template, `role`, role_type) VALUES "
      "('m-small','rt-small','R_MANY','USE');"
      "INSERT INTO task_template (id, name, request_template) SELECT CONCAT('tt-many-', seq), 'Many', "
      "CONCAT('rt-many-', seq) FROM seq_1_to_600;"
      "INSERT INTO task_template_role (id, task_template, `role`, role_type) SELECT CONCAT('m-', seq), "
      "CONCAT('tt-many-', seq), 'R_MANY', 'USE' FROM seq_1_to_600;"
      "INSERT INTO task_template_role (id, task_template, `role`, role_type) VALUES "
      "('m-big','tt-big','R_MANY','USE');");
  ListKind requests = lists().front();
  requests.visibleValues = {kUser, "USE", "R_MANY"};
  requests.visible = "t1.del_flag=0 and (t1.created_by=? or t1.request_template in (select id from "
                     "request_template where id in (select request_template from request_template_role where "
                     "role_type=? and `role` in (?))))";
  ListKind tasks = lists().back();
  tasks.visibleValues = {"R_MANY", "%,R_MANY,%"};
  tasks.visible = "t1.del_flag='0' and (t1.task_template in (select task_template from task_template_role where "
                  "role_type='USE' and `role` in (?)) or (t1.task_template is null and t1.report_role like ?))";
  for (ListKind* kind : {&requests, &tasks}) {
    kind->roles = {"R_MANY"};
    const bool task = kind == &tasks;
    bj::array values;
    std::string list;
    Call call;
    for (int i = 0; i < 64990; ++i) {
      std::string v = i == 0 ? (task ? "created" : "Draft") : i == 1 ? (task ? "done" : "Pending")
                                                                     : "no status " + std::to_string(i);
      values.emplace_back(v);
      call.values.emplace_back(v);
      list += i ? ",?" : "?";
    }
    bj::object filter{{"name", "status"}, {"operator", "in"}, {"value", std::move(values)}};
    call.body["filters"] = bj::array{bj::value(std::move(filter))};
    call.conditions = " AND t1.status in (" + list + ")";
    call.body["sorting"] = {{"asc", false}, {"field", "createdTime"}};
    call.order = " ORDER BY t1.created_time DESC,t1.id DESC";
    call.body["paging"] = true;
    call.pageSize = 10;
    call.body["pageable"] = {{"startIndex", 0}, {"pageSize", 10}};
    compare(*kind, call);
    // And every row at once.
    call.paging = false;
    call.body["paging"] = false;
    call.body.erase("pageable");
    compare(*kind, call);
  }
  env->sql("DELETE FROM request_template_role WHERE `role`='R_MANY'; DELETE FROM request_template WHERE id LIKE "
           "'rt-many-%'; DELETE FROM task_template_role WHERE `role`='R_MANY'; DELETE FROM task_template WHERE id "
           "LIKE 'tt-many-%';");
}

// Every list with a body answers paging without pageable alike: refused
// as a bad body, whatever else the body asks.
TEST_F(ListCompare, PagingWithoutPageableIsRefusedByEveryList) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> routes{
      {"/user/request/use", {"R_A"}},     {"/user/request/mgmt", {"M_A"}},
      {"/task/list", {"R_A"}},            {"/request-template/query", {"M_A"}},
      {"/request-template-group/query", {"M_A"}}};
  const char* const bodies[] = {
      R"({"paging":true})",
      R"({"paging":true,"pageable":null})",
      R"({"filters":[{"name":"name","operator":"contains","value":"a"}],"paging":true,)"
      R"("sorting":{"asc":true,"field":"name"}})",
  };
  for (const auto& [route, roles] : routes) {
    for (const char* body : bodies) {
      SCOPED_TRACE(route + " " + body);
      auto reply = env->call("POST", route, body, env->token(kUser, roles));
      EXPECT_EQ(reply.statusCode(), "PARAM_VALIDATE_ERROR");
      EXPECT_EQ(reply.message(), "Param pageable can not empty when paging is true ");
    }
  }
}

}  // namespace
