/*
 * Exercises the SQL engine on a private database server: its log texts, transactions and their
 * reruns, value binding, kept prepared statements and the connection pool. The database tests
 * share tables made once per suite and emptied before each test. Most of them open an engine with
 * pool limits chosen for the case, act through it, and check the outcome through the process-wide
 * store functions, which use another connection and so see committed rows only. A pool of one
 * connection is used where a test depends on staying in the same server session. The last group
 * replaces the process-wide engine itself and has to restore it afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <latch>
#include <set>
#include <stdexcept>
#include <thread>

#include "common/log/log.hpp"
#include "models/config.hpp"
#include "store/lists/list_query.hpp"
#include "support/log_capture.hpp"
#include "support/test_db.hpp"

using namespace vetrik;
using namespace std::chrono_literals;
using store::Value;

namespace {

// One row of t_item as store::Query fills it. The fields are plain values, so a NULL column ends
// up as empty text or 0 and can't be told from a real one.
struct ItemRow {
  std::string id;
  std::string name;
  int64_t num = 0;
  std::string note;
  std::string big;
};
// The member names are listed by hand, so a field added to the struct must be added here too
// before code that walks the description can see it.
BOOST_DESCRIBE_STRUCT(ItemRow, (), (id, name, num, note, big))

// --- texts of the SQL log ----------------------------------------------------------

TEST(DbLogForms, DurationTextsAndTheirMilliseconds) {
  // The two tables cover both directions. Below a second one unit is used with a fraction; from a
  // minute up the smaller parts are written even when zero, so 3600 s reads 1h0m0s. For 3723.005 s
  // the parts are 3600 for the hour, 120 for two minutes and 3.005 seconds.
  struct Format {
    std::chrono::nanoseconds in;
    const char* out;
  };
  // The bytes C2 B5 are the UTF-8 form of the micro sign, so the text holds two bytes for that one
  // letter.
  for (auto c : {Format{0ns, "0s"}, Format{512ns, "512ns"}, Format{120us, "120\xC2\xB5s"},
                 Format{830200ns, "830.2\xC2\xB5s"}, Format{1250us, "1.25ms"}, Format{1500ms, "1.5s"},
                 Format{2500ms, "2.5s"}, Format{60500ms, "1m0.5s"}, Format{63500ms, "1m3.5s"},
                 Format{3600s, "1h0m0s"}, Format{3723s + 5ms, "1h2m3.005s"}}) {
    EXPECT_EQ(store::formatDuration(c.in), c.out) << c.in.count() << "ns";
  }

  struct Convert {
    const char* in;
    double ms;
  };
  // The parts are added up, so 1m0.5s gives 60000 + 500. Nanoseconds count as 0, and text that
  // can't be read gives 0 without an error. A bad part after a good one keeps what was read so
  // far: 1mxs gives 60000.
  for (auto c : {Convert{"2.5s", 2500}, Convert{"1m0.5s", 60500}, Convert{"120\xC2\xB5s", 0.12},
                 Convert{"1.25ms", 1.25}, Convert{"830.2\xC2\xB5s", 0.8302}, Convert{"1m3.5s", 63500},
                 Convert{"512ns", 0}, Convert{"0s", 0}, Convert{"junk", 0}, Convert{"", 0}, Convert{"xms", 0},
                 Convert{"1mxs", 60000}}) {
    EXPECT_DOUBLE_EQ(store::durationTextToMs(c.in), c.ms) << c.in;
  }
  // What is measured is logged in milliseconds through the text form.
  EXPECT_DOUBLE_EQ(store::durationTextToMs(store::formatDuration(2500ms)), 2500);
  EXPECT_DOUBLE_EQ(store::durationTextToMs(store::formatDuration(120us)), 0.12);
}

TEST(DbLogForms, ParamsInBracketsTextsUnquoted) {
  EXPECT_EQ(store::formatParams({}), "[]");
  // Values are joined by single spaces with no quotes, so the text "a b" looks like two values.
  // The result is for reading only and can't be split back into parameters.
  EXPECT_EQ(store::formatParams({"a b", 1, int64_t{-7}, 2.5, true, false, Value(), std::string("it's")}),
            "[a b 1 -7 2.5 true false NULL it's]");
}

// --- the engine on the private server ---------------------------------------------

class DbTest : public ::testing::Test {
 protected:
  // Runs once per suite. InitDatabaseTest inherits it, so that suite gets a fresh database of its
  // own and config_ is then overwritten to point there.
  static void SetUpTestSuite() {
    config_ = test::useFreshDatabase("db");
    test::adminExec(config_,
                    "CREATE TABLE t_item (id VARCHAR(64) PRIMARY KEY, name VARCHAR(255) NULL, num BIGINT NULL, "
                    "note VARCHAR(255) NULL, big LONGTEXT NULL) ENGINE=InnoDB;"
                    "CREATE TABLE t_parent (id VARCHAR(64) PRIMARY KEY) ENGINE=InnoDB;"
                    "CREATE TABLE t_child (id VARCHAR(64) PRIMARY KEY, parent VARCHAR(64) NOT NULL, "
                    "FOREIGN KEY (parent) REFERENCES t_parent(id)) ENGINE=InnoDB;"
                    "CREATE TABLE t_conn (conn BIGINT, checks BIGINT) ENGINE=InnoDB;");
  }
  // The child rows go first, because the foreign key refuses to delete a parent that is still
  // referred to.
  void SetUp() override {
    test::adminExec(config_, "DELETE FROM t_child; DELETE FROM t_parent; DELETE FROM t_item; DELETE FROM t_conn;");
  }

  // Opens a separate pool on the suite's database. As the pool tests show, maxOpen 0 sets no
  // limit, maxIdle 0 or less keeps no idle connection, and timeout is a connection's lifetime in
  // seconds with 0 for none. It throws on failure because the ASSERT macros only work in functions
  // that return void.
  static std::shared_ptr<store::Engine> engine(int maxOpen, int maxIdle, int timeout,
                                            std::shared_ptr<logger::Logger> log = nullptr) {
    models::DatabaseConfig c = config_;
    c.maxOpen = maxOpen;
    c.maxIdle = maxIdle;
    c.timeout = timeout;
    auto e = store::Engine::open(c, std::move(log));
    if (!e) throw std::runtime_error(e.error().text());
    return *e;
  }

  // Reads through the process-wide engine and not the one under test, so rows of an open
  // transaction are not counted. The column has no alias, so its key is the expression text
  // itself.
  static int64_t count(const std::string& table) {
    auto rows = store::QueryMaps("SELECT COUNT(1) FROM " + table, {});
    if (!rows || rows->empty()) throw std::runtime_error("count failed");
    return std::stoll(rows->front().at("COUNT(1)"));
  }

  // Two equal readings mean that the pool handed out the same server session again. This says
  // something about one connection only when the pool can't choose between several.
  static int64_t connectionId(store::Engine& e) {
    auto rows = e.QueryMaps("SELECT CONNECTION_ID() AS id", {});
    if (!rows || rows->empty()) throw std::runtime_error("no connection id: " + rows.error().text());
    return std::stoll(rows->front().at("id"));
  }

  // The statement texts in the order in which they were logged, which the tests compare as a whole
  // list so that extra entries show up as well.
  static std::vector<std::string> loggedSql(const test::LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& e : log.entries("db_log")) out.emplace_back(e.at("sql").as_string());
    return out;
  }

  // Polls until done() holds (at most about 10 s).
  template <class F>
  static bool eventually(F done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One more look after the last sleep, so that a condition met during it still counts.
    return done();
  }

  static inline models::DatabaseConfig config_;
};

// Shared as one text on purpose in the tests below: a kept prepared statement belongs to its exact
// SQL text.
const std::string kInsert = "INSERT INTO t_item (id, name, num) VALUES (?, ?, ?)";

TEST_F(DbTest, OneStatementListRunsInATransaction) {
  test::LogCapture log("database");
  auto e = engine(2, 2, 0, log.logger());
  // An Error is true when something failed, so ASSERT_FALSE here means success. Exec and the
  // reading calls return a result that is true on success and are checked the other way round.
  ASSERT_FALSE(e->transaction({{kInsert, {"a", "first", 1}}}));
  EXPECT_EQ(loggedSql(log), (std::vector<std::string>{"BEGIN TRANSACTION", kInsert, "COMMIT"}));
  EXPECT_EQ(count("t_item"), 1);
}

TEST_F(DbTest, FailingThirdStatementLeavesNoTraceOfTheFirstTwo) {
  test::LogCapture log("database");
  auto e = engine(2, 2, 0, log.logger());
  // The third entry reuses the primary key a and fails. The fourth is then never sent, so it is
  // missing from the log, and ROLLBACK takes the place of COMMIT.
  Error err = e->transaction({{kInsert, {"a", "first", 1}},
                              {"UPDATE t_item SET name=? WHERE id=?", {"changed", "a"}},
                              {kInsert, {"a", "again", 3}},
                              {kInsert, {"b", "never", 4}}});
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("Duplicate entry"), std::string::npos) << err.text();
  EXPECT_EQ(count("t_item"), 0);
  EXPECT_EQ(loggedSql(log), (std::vector<std::string>{"BEGIN TRANSACTION", kInsert,
                                                      "UPDATE t_item SET name=? WHERE id=?", kInsert, "ROLLBACK"}));
}

// An entry counts as missing when its SQL text is empty, even if it has parameters. The whole list
// is checked before BEGIN, so a valid entry ahead of the bad one is not run either; the index in
// the message starts at 0.
TEST_F(DbTest, MissingEntryIsNamedByItsIndexAndNothingRuns) {
  struct Case {
    std::vector<store::execAction> actions;
    const char* error;
  };
  const store::execAction ok{kInsert, {"a", "x", 1}};
  const store::execAction other{kInsert, {"b", "y", 2}};
  for (const auto& c : {Case{{ok, {}, other}, "SQL exec transaction index1 is nill error,please check server log"},
                        Case{{{}, ok}, "SQL exec transaction index0 is nill error,please check server log"},
                        Case{{ok, other, {"", {"v"}}},
                             "SQL exec transaction index2 is nill error,please check server log"}}) {
    test::LogCapture log("database");
    auto e = engine(2, 2, 0, log.logger());
    Error err = e->transactionWithoutForeignCheck(c.actions);
    EXPECT_EQ(err.text(), c.error);
    err = e->transaction(c.actions);
    EXPECT_EQ(err.text(), c.error);
    EXPECT_TRUE(log.entries("db_log").empty()) << log.text();
    EXPECT_EQ(count("t_item"), 0);
  }
}

TEST_F(DbTest, EmptyListIsRefusedWithAWarning) {
  test::LogCapture server("server");
  test::LoggerSwap swap(serverLogger, server.logger());
  auto e = engine(2, 2, 0);
  // An empty list is an error and not a silent success. Both kinds of transaction give the same
  // text, and each adds one warning to the server log.
  EXPECT_EQ(e->transaction({}).text(), "SQL exec transaction is empty,nothing to do,please check server log ");
  EXPECT_EQ(e->transactionWithoutForeignCheck({}).text(),
            "SQL exec transaction is empty,nothing to do,please check server log ");
  auto warnings = server.entries("Transaction is empty,nothing to do");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].at("level").as_string(), "warn");
}

TEST_F(DbTest, SqlLogEntriesInOrderWithTheirFields) {
  test::LogCapture log("database");
  auto e = engine(2, 2, 0, log.logger());
  const std::string update = "UPDATE t_item SET note=? WHERE id=?";
  // A default Value stands for NULL, which shows in the logged parameters as the bare word NULL.
  ASSERT_FALSE(e->transaction({{kInsert, {"a", "it's", 1}}, {update, {Value(), "a"}}}));
  auto entries = log.entries("db_log");
  ASSERT_EQ(entries.size(), 4u) << log.text();
  EXPECT_EQ(loggedSql(log), (std::vector<std::string>{"BEGIN TRANSACTION", kInsert, update, "COMMIT"}));
  EXPECT_EQ(entries[0].at("param").as_string(), "[]");
  EXPECT_EQ(entries[1].at("param").as_string(), "[a it's 1]");
  EXPECT_EQ(entries[2].at("param").as_string(), "[NULL a]");
  for (const auto& entry : entries) {
    EXPECT_EQ(entry.at("level").as_string(), "info");
    ASSERT_TRUE(entry.at("cost_ms").is_number());
    EXPECT_GE(entry.at("cost_ms").to_number<double>(), 0);
  }

  // The foreign-key switches are logged too, the checks turned on after the commit.
  test::LogCapture log2("database");
  auto e2 = engine(2, 2, 0, log2.logger());
  // The switch is a session variable that neither COMMIT nor ROLLBACK resets. It has to be turned
  // on again explicitly before the connection goes back to the pool, or the next user of that
  // connection would run without checks.
  ASSERT_FALSE(e2->transactionWithoutForeignCheck({{kInsert, {"b", "x", 2}}}));
  EXPECT_EQ(loggedSql(log2), (std::vector<std::string>{"BEGIN TRANSACTION", "SET FOREIGN_KEY_CHECKS=0", kInsert,
                                                       "COMMIT", "SET FOREIGN_KEY_CHECKS=1"}));
  // Single statements too.
  ASSERT_TRUE(e2->Exec("SELECT 1", {}));
  EXPECT_EQ(loggedSql(log2).back(), "SELECT 1");
}

TEST_F(DbTest, ForeignChecksAreOffOnlyForTheListWithoutThem) {
  const std::vector<store::execAction> childFirst = {{"INSERT INTO t_child (id, parent) VALUES (?, ?)", {"c1", "p1"}},
                                                  {"INSERT INTO t_parent (id) VALUES (?)", {"p1"}}};
  // With a single connection, the statements further down must run in the same session that had
  // its checks turned off.
  auto e = engine(1, 1, 0);
  // The child comes before its parent, and InnoDB checks the key at each statement and not at
  // commit. The first insert therefore fails although the second would have supplied the parent.
  Error err = e->transaction(childFirst);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("foreign key constraint"), std::string::npos) << err.text();
  EXPECT_EQ(count("t_child"), 0);

  ASSERT_FALSE(e->transactionWithoutForeignCheck(childFirst));
  EXPECT_EQ(count("t_child"), 1);

  // The same pooled connection refuses an orphan again.
  EXPECT_FALSE(e->Exec("INSERT INTO t_child (id, parent) VALUES (?, ?)", {"c2", "nobody"}));
  auto checks = e->QueryMaps("SELECT @@foreign_key_checks AS v", {});
  ASSERT_TRUE(checks);
  EXPECT_EQ(checks->front().at("v"), "1");
}

TEST_F(DbTest, ForeignChecksAreOnAgainOnEveryPooledConnection) {
  constexpr int n = 3;
  auto e = engine(n, n, 0);

  // n transactions without checks at the same time, held open by a lock taken
  // elsewhere, so that each runs on a connection of its own.
  auto gate = engine(1, 1, 0);
  // The first latch tells the test that the lock is taken, the second tells the holder to let go
  // of it.
  std::latch held(1), open(1);
  std::thread holder([&] {
    // A lock from GET_LOCK belongs to the session that took it, so taking and releasing must use
    // one connection. The transaction pins that connection for the whole time.
    gate->withTransaction([&](store::Tx& tx) -> Error {
      auto r = tx.Exec("DO GET_LOCK('fk_gate', 30)", {});
      // Counted down even when taking the lock failed, since the test thread would otherwise wait
      // here for good.
      held.count_down();
      open.wait();
      tx.Exec("DO RELEASE_LOCK('fk_gate')", {});
      return r ? Error() : r.error();
    });
  });
  held.wait();
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int i = 0; i < n; ++i) {
    writers.emplace_back([&] {
      // The first statement records which connection this is and that its checks are off. The
      // second then waits for the lock, which keeps the connection in use; each writer releases
      // the lock in turn so that the next one can go on.
      Error err = e->transactionWithoutForeignCheck(
          {{"INSERT INTO t_conn (conn, checks) SELECT CONNECTION_ID(), @@foreign_key_checks", {}},
           {"DO GET_LOCK('fk_gate', 30)", {}},
           {"DO RELEASE_LOCK('fk_gate')", {}}});
      if (err) ++failures;
    });
  }
  // While the lock is held no writer can finish, so three open connections mean that each writer
  // has its own. This is an EXPECT because leaving the test here would destroy threads that have
  // not been joined.
  EXPECT_TRUE(eventually([&] { return e->poolStats().open == n; }));
  open.count_down();
  holder.join();
  for (auto& t : writers) t.join();
  ASSERT_EQ(failures.load(), 0);

  auto written = e->QueryMaps("SELECT conn, checks FROM t_conn", {});
  ASSERT_TRUE(written);
  std::set<std::string> used;
  for (const auto& row : *written) {
    used.insert(row.at("conn"));
    EXPECT_EQ(row.at("checks"), "0");
  }
  // Three different connection ids prove that no connection served two writers, so the check below
  // really covers each one whose switch was touched.
  ASSERT_EQ(used.size(), static_cast<size_t>(n));
  EXPECT_EQ(e->poolStats().idle, n);

  // Now hold all pooled connections at once and look at each.
  std::latch all(n);
  std::mutex mu;
  std::set<std::string> seen;
  std::vector<std::thread> readers;
  for (int i = 0; i < n; ++i) {
    readers.emplace_back([&] {
      e->withTransaction([&](store::Tx& tx) -> Error {
        auto rows = tx.QueryMaps("SELECT CONNECTION_ID() AS conn, @@foreign_key_checks AS checks", {});
        if (rows && !rows->empty()) {
          std::lock_guard lock(mu);
          seen.insert(rows->front().at("conn"));
          EXPECT_EQ(rows->front().at("checks"), "1");
        }
        // Reached also when the query failed; a reader that left early would keep the others
        // waiting for good.
        all.arrive_and_wait();
        return {};
      });
    });
  }
  for (auto& t : readers) t.join();
  // Equal sets show that these are the very sessions used before, with their checks on again, and
  // not new connections that start with checks on anyway.
  EXPECT_EQ(seen, used);
}

TEST_F(DbTest, ConnectionThatCannotTurnTheChecksOnAgainIsClosed) {
  test::LogCapture log("database");
  auto e = engine(2, 2, 0, log.logger());
  const int64_t before = connectionId(*e);
  // The second statement ends its own session, so everything after it on this connection fails,
  // including the attempt to turn the checks on.
  Error err = e->transactionWithoutForeignCheck({{kInsert, {"a", "x", 1}}, {"KILL CONNECTION_ID()", {}}});
  ASSERT_TRUE(err);
  // The attempt is still made and logged last. Because it fails, the state of the session is
  // unknown and the connection must leave the pool.
  EXPECT_EQ(loggedSql(log).back(), "SET FOREIGN_KEY_CHECKS=1");
  EXPECT_EQ(e->poolStats().open, 0);
  EXPECT_EQ(e->poolStats().idle, 0);
  // The server rolls back the open transaction of a session that ends, so the insert is gone
  // without a ROLLBACK from the client.
  EXPECT_EQ(count("t_item"), 0);
  const int64_t after = connectionId(*e);
  EXPECT_NE(after, before);
  auto checks = e->QueryMaps("SELECT @@foreign_key_checks AS v", {});
  ASSERT_TRUE(checks);
  EXPECT_EQ(checks->front().at("v"), "1");
}

TEST_F(DbTest, BrokenConnectionIsDiscardedNotReused) {
  auto e = engine(1, 1, 0);
  // Broken while in use: the statement fails, the next one gets a new connection.
  const int64_t first = connectionId(*e);
  // The connection kills itself, so the statement reports an error and the pool must drop it at
  // once: open goes to 0 and the next call connects anew.
  EXPECT_FALSE(e->Exec("KILL ?", {first}));
  EXPECT_EQ(e->poolStats().open, 0);
  const int64_t second = connectionId(*e);
  EXPECT_NE(second, first);

  // Closed by the server while idle: not handed out again.
  EXPECT_EQ(e->poolStats().idle, 1);
  test::adminExec(config_, "KILL " + std::to_string(second));
  // A second engine watches the process list, because using the first one would touch the idle
  // connection under test. Waiting until the session is gone makes sure that the next call meets a
  // connection already closed by the server.
  auto other = engine(1, 1, 0);
  EXPECT_TRUE(eventually([&] {
    auto rows = other->QueryMaps("SELECT COUNT(1) AS n FROM information_schema.processlist WHERE id=?", {second});
    return rows && rows->front().at("n") == "0";
  }));
  auto rows = e->QueryMaps("SELECT CONNECTION_ID() AS id", {});
  // The dead idle connection is replaced without the caller seeing an error, unlike the one that
  // broke during a statement.
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_NE(std::stoll(rows->front().at("id")), second);
}

TEST_F(DbTest, NullAndEmptyTextAreTellApartOnlyInRawRows) {
  // The two rows mirror each other: a has NULL for name and num and empty text for note, while b
  // has empty text, 0 and NULL.
  ASSERT_TRUE(store::Exec("INSERT INTO t_item (id, name, num, note) VALUES (?, ?, ?, ?), (?, ?, ?, ?)",
                       {"a", Value(), Value(), "", "b", "", 0, Value()}));
  auto rows = store::queryRows("SELECT id, name, num, note FROM t_item ORDER BY id", {});
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_EQ(rows->columns, (std::vector<std::string>{"id", "name", "num", "note"}));
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_FALSE(rows->rows[0][1].has_value());
  EXPECT_FALSE(rows->rows[0][2].has_value());
  EXPECT_EQ(rows->rows[0][3], std::optional<std::string>(""));
  EXPECT_EQ(rows->rows[1][1], std::optional<std::string>(""));
  EXPECT_EQ(rows->rows[1][2], std::optional<std::string>("0"));
  EXPECT_FALSE(rows->rows[1][3].has_value());

  // The same rows read into structs come out alike, with empty text and 0 for both, so code that
  // must tell NULL apart has to use queryRows.
  std::vector<ItemRow> items;
  ASSERT_FALSE(store::Query(items, "SELECT id, name, num, note FROM t_item ORDER BY id", {}));
  ASSERT_EQ(items.size(), 2u);
  for (const auto& it : items) {
    EXPECT_EQ(it.name, "");
    EXPECT_EQ(it.num, 0);
    EXPECT_EQ(it.note, "");
  }

  auto maps = store::QueryMaps("SELECT id, note, COUNT(1) FROM t_item GROUP BY id, note ORDER BY id", {});
  ASSERT_TRUE(maps);
  ASSERT_EQ(maps->size(), 2u);
  // Row b has NULL in note, and the map holds it as empty text under its key, so at() does not
  // throw for a NULL column.
  EXPECT_EQ((*maps)[1].at("note"), "");
  EXPECT_EQ((*maps)[0].at("COUNT(1)"), "1");
}

TEST_F(DbTest, QueryAppendsRecordsInServerOrderByColumnName) {
  ASSERT_TRUE(store::Exec("INSERT INTO t_item (id, name, num) VALUES ('a','n1',1), ('b','n2',2)", {}));
  // The entry already in the list shows that Query adds to the list and does not clear it first:
  // one kept entry and two rows make three.
  std::vector<ItemRow> items(1);
  items[0].id = "kept";
  // Columns in any letter case; a column without a field is ignored; a field
  // without a column stays empty.
  ASSERT_FALSE(store::Query(items, "SELECT NAME, Id, 'x' AS extra, num FROM t_item ORDER BY id DESC", {}));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].id, "kept");
  EXPECT_EQ(items[1].id, "b");
  EXPECT_EQ(items[1].name, "n2");
  EXPECT_EQ(items[1].num, 2);
  EXPECT_EQ(items[2].id, "a");
  EXPECT_EQ(items[2].note, "");

  // A failing query leaves the list as it was and returns the server's message.
  Error err = store::Query(items, "SELECT * FROM no_such_table", {});
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("doesn't exist"), std::string::npos) << err.text();
  EXPECT_EQ(items.size(), 3u);
}

TEST_F(DbTest, ValuesOfEveryKindAreBoundAndLongTextsReadWhole) {
  std::string big(300000, 'x');
  // The ending after the long run of x, with a two-byte letter in it, shows up a text that was cut
  // short or damaged at its end.
  big += "\xC3\xA9nd";
  // Quotes, a backslash and a semicolon would change the statement if the value were pasted into
  // the SQL. As a bound value it must come back unchanged, and the table must still be there for
  // the count below.
  const std::string quoted = "O'Brien \"q\" \\ ; DROP TABLE t_item; --";
  auto n = store::Exec("INSERT INTO t_item (id, name, num, note, big) VALUES (?, ?, ?, ?, ?), (?, ?, ?, ?, ?)",
                    {"a", quoted, int64_t{9007199254740993}, 2.5, big, "b", true, false, Value(), ""});
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 2);
  std::vector<ItemRow> items;
  ASSERT_FALSE(store::Query(items, "SELECT * FROM t_item WHERE name=? OR id=? ORDER BY id", {quoted, "b"}));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].name, quoted);
  // This number is 2 to the power 53 plus 1, which a double can't hold; passing through one would
  // give 9007199254740992.
  EXPECT_EQ(items[0].num, 9007199254740993);
  EXPECT_EQ(items[0].note, "2.5");
  EXPECT_EQ(items[0].big, big);
  // Booleans are bound as numbers, so true reads back as the text 1 in a VARCHAR column and false
  // as 0.
  EXPECT_EQ(items[1].name, "1");
  EXPECT_EQ(items[1].num, 0);
  EXPECT_EQ(count("t_item"), 2);

  auto changed = store::Exec("UPDATE t_item SET note=? WHERE id IN (?, ?)", {"n", "a", "b"});
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 2);
  // Two placeholders and one value: the call is refused with the two counts in the message.
  auto wrong = store::Exec("UPDATE t_item SET note=? WHERE id=?", {"only one"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "sql: expected 2 arguments, got 1");
}

// --- statements kept prepared on their connection ---------------------------------------

// Statements this connection's session has prepared so far.
int64_t sessionPrepares(store::Engine& e) {
  // The counter belongs to the session, so readings can only be compared on an engine with a
  // single connection.
  auto rows = e.QueryMaps(
      "SELECT VARIABLE_VALUE AS n FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME='COM_STMT_PREPARE'", {});
  if (!rows || rows->empty()) throw std::runtime_error("no session status: " + rows.error().text());
  return std::stoll(rows->front().at("n"));
}

TEST_F(DbTest, AChangeRunAgainIsNotPreparedAgain) {
  auto e = engine(1, 1, 0);
  const std::string update = "UPDATE t_item SET note=? WHERE id=?";
  // Every reading of the count is itself one prepare (statements with a result are never kept).
  const int64_t before = sessionPrepares(*e);
  // No row has this id. The statement succeeds all the same, and only the number of prepares
  // matters here.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(e->Exec(update, {"n", "none"}));
  EXPECT_EQ(sessionPrepares(*e) - before, 2);  // the update once, and this reading
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(e->queryRows("SELECT id FROM t_item WHERE id=?", {"none"}));
  // Counted from before: 2 up to the last reading, 3 for the reads, which are prepared each time,
  // and 1 for this reading.
  EXPECT_EQ(sessionPrepares(*e) - before, 6);

  // The least recently used are closed beyond the bound: the first of many is
  // prepared again, the newest is not.
  const int64_t start = sessionPrepares(*e);
  // The number is part of the text, so these are 100 different statements, and DO returns no
  // result set, so each can be kept. With the reading that makes 101 prepares. The test needs the
  // bound to be lower than 100, or the first one would still be kept.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(e->Exec("DO ? + " + std::to_string(i), {1}));
  const int64_t afterMany = sessionPrepares(*e);
  EXPECT_EQ(afterMany - start, 101);
  ASSERT_TRUE(e->Exec("DO ? + 99", {1}));
  // Only the reading itself counts, so the newest statement was still prepared.
  EXPECT_EQ(sessionPrepares(*e) - afterMany, 1);
  ASSERT_TRUE(e->Exec("DO ? + 0", {1}));
  // Counted from afterMany: the reading before, the new prepare of the first statement, and this
  // reading.
  EXPECT_EQ(sessionPrepares(*e) - afterMany, 3);
}

TEST_F(DbTest, AKeptStatementTakesValuesOfAnyKindAndSurvivesItsOwnFailure) {
  auto e = engine(1, 1, 0);
  const int64_t conn = connectionId(*e);
  // One statement text, values of every kind in turn, NULL after text and back.
  struct Row {
    Value id, name, num;
  };
  // The same placeholders get text, NULL, a boolean and integers in turn, so the types must be
  // bound anew on each run. Types or NULL marks left from the run before would spoil the next row.
  for (const auto& r : {Row{"a", "x", 1}, Row{"b", Value(), Value()}, Row{"c", "", true}, Row{"d", 7, int64_t{-3}}}) {
    auto n = e->Exec(kInsert, {r.id, r.name, r.num});
    ASSERT_TRUE(n) << n.error().text();
  }
  auto rows = e->queryRows("SELECT id, name, num FROM t_item ORDER BY id", {});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->rows.size(), 4u);
  EXPECT_EQ(rows->rows[0][1], "x");
  EXPECT_FALSE(rows->rows[1][1].has_value());
  EXPECT_FALSE(rows->rows[1][2].has_value());
  EXPECT_EQ(rows->rows[2][1], "");
  EXPECT_EQ(rows->rows[2][2], "1");
  EXPECT_EQ(rows->rows[3][1], "7");
  EXPECT_EQ(rows->rows[3][2], "-3");

  // A failing run (duplicate key, then too few values) leaves the same text usable.
  EXPECT_FALSE(e->Exec(kInsert, {"a", "again", 2}));
  EXPECT_FALSE(e->Exec(kInsert, {"e"}));
  auto n = e->Exec(kInsert, {"e", "y", 5});
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(count("t_item"), 5);
  // Still the first connection: an error of a single statement is no reason to discard the
  // session.
  EXPECT_EQ(connectionId(*e), conn);

  // A read left half-way by a failure does not leave the connection out of step.
  EXPECT_FALSE(e->queryRows("SELECT id, (SELECT id FROM t_item) AS other FROM t_item ORDER BY id", {}));
  auto after = e->queryRows("SELECT id FROM t_item WHERE id=?", {"e"});
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->rows.size(), 1u);
}

TEST_F(DbTest, AReadSeesTheTableAfterItsColumnsChanged) {
  auto e = engine(1, 1, 0);
  const int64_t conn = connectionId(*e);
  test::adminExec(config_, "DROP TABLE IF EXISTS t_alter; CREATE TABLE t_alter (id VARCHAR(8) PRIMARY KEY) ENGINE=InnoDB;"
                           "INSERT INTO t_alter VALUES ('r1')");
  auto first = e->queryRows("SELECT * FROM t_alter", {});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->columns, (std::vector<std::string>{"id"}));
  const std::string insert = "INSERT INTO t_alter (id) VALUES (?)";
  ASSERT_TRUE(e->Exec(insert, {"r0"}));  // kept, and run again after the change below
  test::adminExec(config_, "DELETE FROM t_alter WHERE id='r0'; ALTER TABLE t_alter ADD COLUMN note VARCHAR(16) NOT NULL DEFAULT 'n1'");
  // The statement was prepared before the table changed. It must still run, with the new column
  // filled by its default, and the caller must not see that the table is different.
  auto inserted = e->Exec(insert, {"r2"});
  ASSERT_TRUE(inserted) << inserted.error().text();
  // Takes the extra row out again so that the read below finds r1 alone.
  ASSERT_TRUE(e->Exec("DELETE FROM t_alter WHERE id=?", {"r2"}));
  auto second = e->queryRows("SELECT * FROM t_alter", {});
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->columns, (std::vector<std::string>{"id", "note"}));
  ASSERT_EQ(second->rows.size(), 1u);
  EXPECT_EQ(second->rows[0][1], "n1");
  // As many columns as before, under another name and of another type.
  test::adminExec(config_, "UPDATE t_alter SET note='42'; ALTER TABLE t_alter CHANGE COLUMN note remark INT NOT NULL DEFAULT 7");
  auto third = e->queryRows("SELECT * FROM t_alter", {});
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ(third->columns, (std::vector<std::string>{"id", "remark"}));
  ASSERT_EQ(third->rows.size(), 1u);
  // The 42 was written before the column became a number, so it is the converted old value and not
  // the new default 7.
  EXPECT_EQ(third->rows[0][1], "42");
  EXPECT_EQ(connectionId(*e), conn);
  test::adminExec(config_, "DROP TABLE t_alter");
  // Once the table is gone the read has to fail; nothing of the earlier result may be answered in
  // its place.
  EXPECT_FALSE(e->queryRows("SELECT * FROM t_alter", {}));
}

TEST_F(DbTest, WithTransactionReadsItsOwnWritesAndRollsBack) {
  auto e = engine(2, 2, 0);
  // The transaction sees its own uncommitted row. Returning an Error is enough to undo it, even
  // though no statement failed, and the caller gets that same Error back.
  Error err = e->withTransaction([&](store::Tx& tx) -> Error {
    if (auto r = tx.Exec(kInsert, {"a", "x", 1}); !r) return r.error();
    std::vector<ItemRow> items;
    if (Error q = tx.Query(items, "SELECT id FROM t_item", {})) return q;
    EXPECT_EQ(items.size(), 1u);
    return Error("stop here");
  });
  EXPECT_EQ(err.text(), "stop here");
  EXPECT_EQ(count("t_item"), 0);

  // An exception also rolls back and then goes on to the caller.
  EXPECT_THROW(e->withTransaction([&](store::Tx& tx) -> Error {
    tx.Exec(kInsert, {"b", "y", 2});
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_EQ(count("t_item"), 0);
  // No connection is still in use after the exception, so it did not leak from the pool.
  EXPECT_EQ(e->poolStats().open, e->poolStats().idle);

  // An empty Error is the sign to commit.
  ASSERT_FALSE(e->withTransaction([&](store::Tx& tx) -> Error {
    auto r = tx.Exec(kInsert, {"c", "z", 3});
    return r ? Error() : r.error();
  }));
  EXPECT_EQ(count("t_item"), 1);
}

// Two transactions lock two rows in opposite orders, released together: the
// server ends one as the deadlock victim and the runner runs it again, so both
// answer success. A lock wait that runs out is run again the same way; any
// other failure is answered at once.
TEST_F(DbTest, DeadlockVictimsAndLockWaitTimeoutsAreRunAgain) {
  test::LogCapture log("retry");
  test::LoggerSwap swap(serverLogger, log.logger());
  auto e = engine(4, 4, 0);
  test::adminExec(config_, "INSERT INTO t_item (id, num) VALUES ('a', 0), ('b', 0)");
  const std::string bump = "UPDATE t_item SET num=num+1 WHERE id=?";

  std::barrier bothHoldOne(2);
  std::atomic<int> attempts{0};
  // Runs one transaction that raises two rows in the given order. The flag lives outside the inner
  // function so that it survives a rerun: only the first attempt waits at the barrier, because on
  // the second no partner would come and it would wait for good.
  auto crosswise = [&](std::string first, std::string second, Error& out) {
    bool firstAttempt = true;
    out = e->withTransaction([&](store::Tx& tx) -> Error {
      ++attempts;
      if (auto r = tx.Exec(bump, {first}); !r) return r.error();
      if (firstAttempt) {
        firstAttempt = false;
        bothHoldOne.arrive_and_wait();
      }
      auto r = tx.Exec(bump, {second});
      return r ? Error() : r.error();
    });
  };
  Error ab, ba;
  // std::thread copies its arguments, so std::ref is needed for the result to reach the variables
  // checked below.
  std::thread t1(crosswise, "a", "b", std::ref(ab));
  std::thread t2(crosswise, "b", "a", std::ref(ba));
  t1.join();
  t2.join();
  EXPECT_FALSE(ab) << ab.text();
  EXPECT_FALSE(ba) << ba.text();
  // Two first attempts and one rerun of the victim.
  EXPECT_EQ(attempts.load(), 3);
  auto nums = store::QueryMaps("SELECT num FROM t_item ORDER BY id", {});
  ASSERT_TRUE(nums && nums->size() == 2u);
  // Each row is raised once by each transaction. The victim's first attempt was rolled back before
  // its rerun; had its change stayed, one row would show 3.
  EXPECT_EQ((*nums)[0].at("num"), "2");
  EXPECT_EQ((*nums)[1].at("num"), "2");
  ASSERT_EQ(log.entries("Transaction retried").size(), 1u);
  EXPECT_NE(std::string(log.entries("Transaction retried")[0].at("error").as_string()).find("Deadlock"),
            std::string::npos);

  // The holder keeps row a locked until the waiter's lock wait has run out once.
  std::atomic<int> waits{0};
  // The holder locks row a and keeps it until the waiter has started its second attempt. The first
  // attempt therefore has to run into its timeout, and the second gets the lock soon after the
  // holder commits.
  std::latch held(1);
  std::thread holder([&] {
    e->withTransaction([&](store::Tx& tx) -> Error {
      tx.Exec(bump, {"a"});
      held.count_down();
      while (waits.load() < 2) std::this_thread::sleep_for(10ms);
      return {};
    });
  });
  held.wait();
  Error waited = e->withTransaction([&](store::Tx& tx) -> Error {
    ++waits;
    // Set inside the transaction because it applies to one session, and a rerun need not get the
    // same connection. One second keeps the test short.
    if (auto r = tx.Exec("SET SESSION innodb_lock_wait_timeout=1", {}); !r) return r.error();
    auto r = tx.Exec(bump, {"a"});
    return r ? Error() : r.error();
  });
  holder.join();
  EXPECT_FALSE(waited) << waited.text();
  EXPECT_EQ(waits.load(), 2);
  // The count includes the entry of the deadlock above, so this part added one.
  EXPECT_EQ(log.entries("Transaction retried").size(), 2u);

  int runs = 0;
  Error duplicate = e->withTransaction([&](store::Tx& tx) -> Error {
    ++runs;
    auto r = tx.Exec(kInsert, {"a", "again", 1});
    return r ? Error() : r.error();
  });
  EXPECT_TRUE(duplicate);
  // A duplicate key would fail the same way again, so there is no rerun.
  EXPECT_EQ(runs, 1);
}

// A held change whose lock wait runs out fails its test at once: its
// statements run once, not again as a deadlock victim's would. A sequence
// counts the runs, since a rollback does not take its numbers back.
TEST_F(DbTest, AHeldChangeThatWaitsInVainRunsOnce) {
  test::adminExec(config_, "INSERT INTO t_item (id, num) VALUES ('a', 0);"
                           "DROP SEQUENCE IF EXISTS held_runs; CREATE SEQUENCE held_runs;");
  // Keeps row a locked by a change that is not committed until further down, so that the waiter
  // can't get the row.
  test::HeldChange holder(config_, {"UPDATE t_item SET num=1 WHERE id='a'"});
  std::string failure;
  // The waiter's constructor runs its statements and throws when one fails, so the message has to
  // be caught here.
  try {
    test::HeldChange waiter(config_, {"SET SESSION innodb_lock_wait_timeout=1", "DO NEXTVAL(held_runs)",
                                      "UPDATE t_item SET num=2 WHERE id='a'"});
  } catch (const std::exception& e) {
    failure = e.what();
  }
  holder.commit();
  EXPECT_NE(failure.find("Lock wait timeout"), std::string::npos) << failure;
  auto next = store::QueryMaps("SELECT NEXTVAL(held_runs) AS n", {});
  ASSERT_TRUE(next && next->size() == 1u);
  // The waiter took 1 from the sequence in its single run, so this reading gets 2. A second run
  // would have taken 2 and left 3.
  EXPECT_EQ(next->front().at("n"), "2");
  // SetUp only empties the tables, so the sequence has to be removed here.
  test::adminExec(config_, "DROP SEQUENCE held_runs");
}

// --- the pool ------------------------------------------------------------------------

TEST_F(DbTest, MaxOpenMakesFurtherCallersWait) {
  auto e = engine(1, 1, 0);
  std::latch held(1), release(1);
  std::atomic<bool> secondDone{false};
  std::thread holder([&] {
    // The open transaction occupies the only connection until release is counted down.
    e->withTransaction([&](store::Tx& tx) -> Error {
      tx.Exec("DO 1", {});
      held.count_down();
      release.wait();
      return {};
    });
  });
  held.wait();
  std::thread second([&] {
    auto r = e->Exec("DO 1", {});
    EXPECT_TRUE(r) << r.error().text();
    secondDone = true;
  });
  // Gives the second caller time to finish if the limit did not hold it back. It must neither get
  // an answer nor make the pool open another connection.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(secondDone.load());
  EXPECT_EQ(e->poolStats().open, 1);
  release.count_down();
  holder.join();
  second.join();
  EXPECT_TRUE(secondDone.load());
  EXPECT_EQ(e->poolStats().open, 1);
}

TEST_F(DbTest, IdleConnectionsKeptUpToTheLimits) {
  struct Case {
    int maxOpen, maxIdle, concurrent, idle;
  };
  // Each row reads maxOpen, maxIdle, transactions at once, idle connections left. With 0, 2, 4, 2
  // four connections are opened and two are closed on return. With 3, 5, 3, 3 the idle limit is
  // higher than the number ever opened, so all three stay.
  for (auto c : {Case{0, 0, 3, 0}, Case{0, -1, 2, 0}, Case{0, 2, 4, 2}, Case{3, 5, 3, 3}, Case{3, 1, 3, 1}}) {
    auto e = engine(c.maxOpen, c.maxIdle, 0);
    std::latch all(c.concurrent);
    std::vector<std::thread> ts;
    for (int i = 0; i < c.concurrent; ++i) {
      ts.emplace_back([&] {
        e->withTransaction([&](store::Tx& tx) -> Error {
          tx.Exec("DO 1", {});
          // All transactions wait for each other, so each needs a connection of its own; one after
          // the other they could share a single one.
          all.arrive_and_wait();
          return {};
        });
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(e->poolStats().idle, c.idle) << c.maxOpen << "/" << c.maxIdle;
    // Nothing is in use any more, so open equal to idle means that the surplus connections were
    // closed and not just left out of the idle count.
    EXPECT_EQ(e->poolStats().open, c.idle) << c.maxOpen << "/" << c.maxIdle;
  }
}

TEST_F(DbTest, ConnectionsAreNotReusedPastTheirLifetime) {
  auto keep = engine(0, 2, 0);
  const int64_t a = connectionId(*keep);
  // Longer than the one-second lifetime used below, so that the engine without a limit is shown to
  // keep its connection over the same pause.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(connectionId(*keep), a);

  auto aging = engine(0, 2, 1);
  const int64_t b = connectionId(*aging);
  EXPECT_EQ(connectionId(*aging), b);
  std::this_thread::sleep_for(1100ms);
  EXPECT_NE(connectionId(*aging), b);
  // The aged connection was closed when it was replaced; otherwise two would be open.
  EXPECT_EQ(aging->poolStats().open, 1);
}

// --- InitDatabase -------------------------------------------------------------------

class InitDatabaseTest : public DbTest {
 protected:
  // The tests leave the process-wide engine with a changed configuration, possibly one that can't
  // connect. It is opened again on the suite's database, since count() and the other store
  // functions depend on it.
  void TearDown() override {
    globalConfig.database = config_;
    globalConfig.log.dbLogEnable = false;
    ASSERT_FALSE(store::InitDatabase());
  }
};

TEST_F(InitDatabaseTest, LogsSuccessAndWritesTheSqlLogWhenOn) {
  test::LogCapture server("server"), sql("database");
  test::LoggerSwap s1(serverLogger, server.logger());
  test::LoggerSwap s2(databaseLogger, sql.logger());
  globalConfig.database = config_;
  globalConfig.log.dbLogEnable = true;
  // The settings in globalConfig take effect when InitDatabase runs, so each change of the log
  // switch is followed by another call.
  ASSERT_FALSE(store::InitDatabase());
  EXPECT_EQ(server.entries("Success init database connect !!").size(), 1u);
  ASSERT_TRUE(store::Exec("INSERT INTO t_item (id) VALUES (?)", {"logged"}));
  auto entries = sql.entries("db_log");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("param").as_string(), "[logged]");

  // With the switch off nothing reaches the SQL log.
  globalConfig.log.dbLogEnable = false;
  ASSERT_FALSE(store::InitDatabase());
  ASSERT_TRUE(store::Exec("INSERT INTO t_item (id) VALUES (?)", {"quiet"}));
  // Still the one entry from before: the second insert ran but was not logged.
  EXPECT_EQ(sql.entries("db_log").size(), 1u);
}

TEST_F(InitDatabaseTest, MalformedPortFailsStartUp) {
  test::LogCapture server("server");
  test::LoggerSwap s(serverLogger, server.logger());
  globalConfig.database = config_;
  // The letter o among the digits makes the port unreadable as a number. This is found when the
  // engine is opened, while a well-formed port with no server behind it only fails at the first
  // statement.
  globalConfig.database.port = "33o6";
  Error err = store::InitDatabase();
  ASSERT_TRUE(err);
  auto entries = server.entries("Init database connect fail");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("level").as_string(), "error");
  EXPECT_EQ(entries[0].at("error").as_string(), err.text());
}

TEST_F(InitDatabaseTest, UnreachableServerOrBadLoginFailsTheFirstStatementAndThePasswordIsNeverLogged) {
  const std::string password = "Pw-7c1e-never-in-logs";
  struct Case {
    std::string port;
    std::string user;
  };
  // The rows are a wrong password for vetrik, the unknown user nobody, a port other than the
  // server's, and an empty port.
  for (const auto& c : {Case{config_.port, "vetrik"}, Case{config_.port, "nobody"}, Case{"1", "vetrik"}, Case{"", "vetrik"}}) {
    test::LogCapture server("server"), sql("database");
    test::LoggerSwap s1(serverLogger, server.logger());
    test::LoggerSwap s2(databaseLogger, sql.logger());
    globalConfig.database = config_;
    globalConfig.database.port = c.port;
    globalConfig.database.user = c.user;
    globalConfig.database.password = password;
    globalConfig.log.dbLogEnable = true;
    // Succeeds in all four cases, because opening the engine does not connect yet; the first
    // statement does.
    ASSERT_FALSE(store::InitDatabase()) << c.port;
    auto r = store::Exec("SELECT 1", {});
    ASSERT_FALSE(r) << c.port << " " << c.user;
    // The password must be missing from the error text of a single statement, from that of a
    // transaction, and from both logs, as each of them may be shown or stored elsewhere.
    EXPECT_EQ(r.error().text().find(password), std::string::npos);
    EXPECT_EQ(store::transaction({{"SELECT 1", {}}}).text().find(password), std::string::npos);
    EXPECT_EQ(server.text().find(password), std::string::npos);
    EXPECT_EQ(sql.text().find(password), std::string::npos);
  }
}

}  // namespace
