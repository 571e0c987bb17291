// Preparing one-row statements: literal and parameter VALUES (coded without a name scope)
// keep their exact values and types, anything else in VALUES is still resolved and checked,
// the schema tables are found under any spelling, and compiling on several threads at once
// gives each its own working storage.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ostrel3.h"
#include "sql_text.h"

namespace {

class PrepareDb : public ::testing::Test {
 public:
  void SetUp() override { ASSERT_EQ(ostrel3_open(":memory:", &db_), OSTREL_RC_OK); }
  void TearDown() override { ostrel3_close(db_); }

  std::string exec(const std::string& sql) { return execOn(db_, sql); }

  static std::string execOn(ostrel3_conn* db, const std::string& sql) {
    return ostrel_test::execText(db, sql);
  }

  // Rows joined by ',', columns by '|'; each value as typeof:text ("null" for NULL).
  static std::string rowsOn(ostrel3_conn* db, const std::string& sql) {
    return ostrel_test::rowsText(db, sql, "null");
  }
  std::string rows(const std::string& sql) { return rowsOn(db_, sql); }

  ostrel3_conn* db_ = nullptr;
};

// Each literal form a VALUES row may hold, with the value and type it must store.
TEST_F(PrepareDb, LiteralValuesKeepValueAndType) {
  ASSERT_EQ(exec("CREATE TABLE v(x)"), "");
  struct Case {
    const char* literal;
    const char* expect;  // typeof(x) || ':' || quote(x)
  } cases[] = {
      {"0", "integer:0"},
      {"-7", "integer:-7"},
      {"+7", "integer:7"},
      {"- 7", "integer:-7"},
      {"2147483648", "integer:2147483648"},
      {"-2147483649", "integer:-2147483649"},
      {"9223372036854775807", "integer:9223372036854775807"},
      {"-9223372036854775808", "integer:-9223372036854775808"},
      {"1.5", "real:1.5"},
      {"-1.5", "real:-1.5"},
      {"'row 1'", "text:'row 1'"},
      {"''", "text:''"},
      {"'it''s'", "text:'it''s'"},
      {"x'00ff'", "blob:X'00FF'"},
      {"NULL", "null:NULL"},
      {"-NULL", "null:NULL"},
      {"- -3", "integer:3"},
      {"-'5'", "integer:-5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    ASSERT_EQ(exec("DELETE FROM v"), "");
    ASSERT_EQ(exec(std::string("INSERT INTO v VALUES(") + c.literal + ")"), "");
    EXPECT_EQ(rows("SELECT typeof(x) || ':' || quote(x) FROM v"), c.expect);
  }
}

// The column affinity still applies to literals: the row code converts, not the VALUES code.
TEST_F(PrepareDb, LiteralValuesGetColumnAffinity) {
  ASSERT_EQ(exec("CREATE TABLE a(i INTEGER, t TEXT, r REAL, n NUMERIC, b BLOB)"), "");
  ASSERT_EQ(exec("INSERT INTO a VALUES('12', 12, 3, '4.0', 5)"), "");
  ASSERT_EQ(exec("INSERT INTO a VALUES(1.0, -1.5, '-2', 'x', '6')"), "");
  EXPECT_EQ(rows("SELECT typeof(i), i, typeof(t), t, typeof(r), r, typeof(n), n, typeof(b), b "
                 "FROM a ORDER BY rowid"),
            "integer|12|text|12|real|3.0|integer|4|integer|5,"
            "integer|1|text|-1.5|real|-2.0|text|x|text|6");
}

// Parameters in VALUES: bound values, rebinding between runs, unbound as NULL, and names.
TEST_F(PrepareDb, ParameterValues) {
  ASSERT_EQ(exec("CREATE TABLE p(a INTEGER, b TEXT, c REAL)"), "");
  ostrel3_statement* st = nullptr;
  ASSERT_EQ(ostrel3_prepare_v2(db_, "INSERT INTO p VALUES(?, :b, -?3)", -1, &st, nullptr),
            OSTREL_RC_OK);
  EXPECT_EQ(ostrel3_bind_parameter_count(st), 3);
  EXPECT_STREQ(ostrel3_bind_parameter_name(st, 2), ":b");
  for (int i = 1; i <= 3; i++) {
    ASSERT_EQ(ostrel3_bind_int64(st, 1, i), OSTREL_RC_OK);
    ASSERT_EQ(ostrel3_bind_text(st, 2, ("row " + std::to_string(i)).c_str(), -1, OSTREL_TRANSIENT),
              OSTREL_RC_OK);
    if (i < 3) {
      ASSERT_EQ(ostrel3_bind_double(st, 3, i + 0.5), OSTREL_RC_OK);
    } else {
      ASSERT_EQ(ostrel3_clear_bindings(st), OSTREL_RC_OK);
    }
    ASSERT_EQ(ostrel3_step(st), OSTREL_RC_DONE);
    ASSERT_EQ(ostrel3_reset(st), OSTREL_RC_OK);
  }
  ostrel3_finalize(st);
  EXPECT_EQ(rows("SELECT quote(a), quote(b), quote(c) FROM p ORDER BY rowid"),
            "1|'row 1'|-1.5,2|'row 2'|-2.5,NULL|NULL|NULL");
}

// VALUES terms that are not plain literals still go through name resolution: their errors
// stay, and functions and expressions give their values.
TEST_F(PrepareDb, NonLiteralValuesAreStillResolved) {
  ASSERT_EQ(exec("CREATE TABLE t(a, b)"), "");
  EXPECT_EQ(exec("INSERT INTO t VALUES(a, 1)"), "no such column: a");
  EXPECT_EQ(exec("INSERT INTO t VALUES(1, -b)"), "no such column: b");
  EXPECT_EQ(exec("INSERT INTO t VALUES(nosuchfunc(1), 1)"), "no such function: nosuchfunc");
  EXPECT_EQ(exec("INSERT INTO t VALUES(count(*), 1)"), "misuse of aggregate function count()");
  EXPECT_EQ(exec("INSERT INTO t VALUES('x' COLLATE nosuch, 1)"),
            "no such collation sequence: nosuch");
  EXPECT_EQ(rows("SELECT count(*) FROM t"), "0");
  ASSERT_EQ(exec("INSERT INTO t VALUES(abs(-3), 1 + 2 * 3), (-(1), length('abc'))"), "");
  EXPECT_EQ(rows("SELECT a, b FROM t ORDER BY rowid"), "3|7,-1|3");
}

// The rowid given by a literal in VALUES, alone and among several rows.
TEST_F(PrepareDb, LiteralRowids) {
  ASSERT_EQ(exec("CREATE TABLE r(id INTEGER PRIMARY KEY, v)"), "");
  ASSERT_EQ(exec("INSERT INTO r VALUES(-5, 'a'), (NULL, 'b'), (10, 'c')"), "");
  ASSERT_EQ(exec("INSERT INTO r(rowid, v) VALUES(+20, 'd')"), "");
  EXPECT_EQ(exec("INSERT INTO r VALUES(10, 'dup')"), "UNIQUE constraint failed: r.id");
  EXPECT_EQ(exec("INSERT INTO r VALUES('x', 'e')"), "datatype mismatch");
  EXPECT_EQ(rows("SELECT id, v FROM r ORDER BY id"), "-5|a,-4|b,10|c,20|d");
}

// The schema tables are found under any case and through their schema names; other names
// that merely resemble them are ordinary names.
TEST_F(PrepareDb, SchemaTablesFoundUnderAnySpelling) {
  ASSERT_EQ(exec("CREATE TABLE t(a); CREATE TEMP TABLE tt(b)"), "");
  EXPECT_EQ(rows("SELECT name FROM ostrel_master"), "t");
  EXPECT_EQ(rows("SELECT name FROM OSTREL_MASTER"), "t");
  EXPECT_EQ(rows("SELECT name FROM main.Ostrel_Master"), "t");
  EXPECT_EQ(rows("SELECT name FROM ostrel_temp_master"), "tt");
  EXPECT_EQ(rows("SELECT name FROM temp.OSTREL_TEMP_MASTER"), "tt");
  EXPECT_EQ(rows("SELECT name FROM ostrel_maste"), "E:no such table: ostrel_maste");
  EXPECT_EQ(rows("SELECT name FROM ostrel_masterx"), "E:no such table: ostrel_masterx");
  EXPECT_EQ(exec("INSERT INTO ostrel_master VALUES('table', 'x', 'x', 0, '')"),
            "table ostrel_master may not be modified");
}

// EXPLAIN still shows the statement's text on its first instruction, with and without the
// EXPLAIN prefix, and a statement compiled again (after a schema change) runs correctly.
TEST_F(PrepareDb, StatementTextAndRecompile) {
  ASSERT_EQ(exec("CREATE TABLE t(a)"), "");
  std::string plan = rows("EXPLAIN INSERT INTO t VALUES(1)");
  EXPECT_NE(plan.find("EXPLAIN INSERT INTO t VALUES(1)"), std::string::npos) << plan;

  ostrel3_statement* st = nullptr;
  ASSERT_EQ(ostrel3_prepare_v2(db_, "INSERT INTO t VALUES(?1)", -1, &st, nullptr), OSTREL_RC_OK);
  ASSERT_EQ(ostrel3_bind_int(st, 1, 1), OSTREL_RC_OK);
  ASSERT_EQ(ostrel3_step(st), OSTREL_RC_DONE);
  ASSERT_EQ(ostrel3_reset(st), OSTREL_RC_OK);
  ASSERT_EQ(exec("CREATE INDEX ta ON t(a)"), "");  // the program goes stale
  ASSERT_EQ(ostrel3_bind_int(st, 1, 2), OSTREL_RC_OK);
  ASSERT_EQ(ostrel3_step(st), OSTREL_RC_DONE);
  ostrel3_finalize(st);
  EXPECT_EQ(rows("SELECT a FROM t INDEXED BY ta WHERE a > 0 ORDER BY a"), "1,2");
}

// Connections compiling on several threads at once each use their own working storage.
TEST(PrepareThreads, ParallelCompilesStayApart) {
  constexpr int kThreads = 4;
  constexpr int kRows = 400;
  std::vector<std::string> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t, &results] {
      ostrel3_conn* db = nullptr;
      if (ostrel3_open(":memory:", &db) != OSTREL_RC_OK) {
        results[size_t(t)] = "open failed";
        return;
      }
      std::string err = PrepareDb::execOn(db, "CREATE TABLE t(a, b, c); BEGIN");
      for (int i = 0; i < kRows && err.empty(); i++) {
        // Statements of different shapes, so that label and register use differ.
        std::string sql = i % 2 ? "INSERT INTO t VALUES(" + std::to_string(i * kThreads + t) +
                                      ", 'x', " + std::to_string(i) + ".5)"
                                : "INSERT INTO t VALUES(" + std::to_string(i * kThreads + t) +
                                      ", 'y', 1), (NULL, NULL, NULL)";
        err = PrepareDb::execOn(db, sql);
      }
      if (err.empty()) err = PrepareDb::execOn(db, "COMMIT");
      results[size_t(t)] = err.empty() ? PrepareDb::rowsOn(db, "SELECT count(*), count(a), sum(a % " +
                                                            std::to_string(kThreads) + ") FROM t")
                                       : err;
      ostrel3_close(db);
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; t++) {
    EXPECT_EQ(results[size_t(t)], std::to_string(kRows * 3 / 2) + "|" + std::to_string(kRows) +
                                      "|" + std::to_string(kRows * t));
  }
}

}  // namespace
