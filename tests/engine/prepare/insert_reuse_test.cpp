// One-row literal INSERTs compiled from the program kept for the one before: the program
// must be the one a full compile gives (listing, statement text, tail), the rows written must
// hold the new values, and a kept program must not outlive a change of the schema, of the
// table or of anything else compiled in between.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "ostrel3.h"
#include "../paths/sql_text.h"
#include "sql/insert_reuse.h"

namespace {

class InsertReuse : public ::testing::Test {
 public:
  void SetUp() override {
    path_ = ::testing::TempDir() + "insert_reuse_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db";
    std::remove(path_.c_str());
    ASSERT_EQ(ostrel3_open(path_.c_str(), &db_), OSTREL_RC_OK);
  }
  void TearDown() override {
    ostrel3_close(db_);
    std::remove(path_.c_str());
    std::remove((path_ + "-journal").c_str());
  }

  static std::string execOn(ostrel3_conn* db, const std::string& sql) {
    return ostrel_test::execText(db, sql);
  }
  std::string exec(const std::string& sql) { return execOn(db_, sql); }

  // Rows joined by ',', columns by '|' ("null" for NULL).
  std::string rows(const std::string& sql) { return ostrel_test::rowsText(db_, sql, "null"); }

  // What preparing sql gives: the program listing (with the statement text of Init), the
  // statement's own text and how much of sql it used; or the error.
  struct Compiled {
    std::string listing, sql;
    long used = -1;
    bool reused = false;
    int memory = -1;  // the connection's statement memory figure while it is prepared
  };
  Compiled prepare(const std::string& sql, bool run = false) {
    Compiled c;
    ostrel3_statement* st = nullptr;
    const char* tail = nullptr;
    uint64_t before = ostrel::keptInsertUses();
    if (ostrel3_prepare_v2(db_, sql.c_str(), int(sql.size()), &st, &tail) != OSTREL_RC_OK) {
      c.listing = "E:" + std::string(ostrel3_errmsg(db_));
      return c;
    }
    c.reused = ostrel::keptInsertUses() != before;
    c.used = long(tail - sql.c_str());
    if (!st) return c;
    const char* text = nullptr;
    ostrel3_test_control(OSTREL_TESTCTRL_EXPLAIN_STMT, st, &text);
    c.listing = text ? text : "(no listing)";
    c.sql = ostrel3_sql(st);
    int high = 0;
    ostrel3_db_status(db_, OSTREL_DBSTATUS_STMT_USED, &c.memory, &high, 0);
    if (run) {
      EXPECT_EQ(ostrel3_step(st), OSTREL_RC_DONE) << sql;
    }
    ostrel3_finalize(st);
    return c;
  }
  // The same text compiled in full: something else is compiled first, so no kept program
  // is used.
  Compiled prepareFull(const std::string& sql) {
    prepare("SELECT 1");
    Compiled c = prepare(sql);
    EXPECT_FALSE(c.reused) << sql;
    return c;
  }

  std::string path_;
  ostrel3_conn* db_ = nullptr;
};

// A table of statements, each prepared right after a full compile of a first INSERT into
// the same table: whether the kept program serves it, and in every case exactly the program,
// text and tail that a full compile of it gives.
TEST_F(InsertReuse, ReusedProgramsEqualFullCompiles) {
  ASSERT_EQ(exec("CREATE TABLE t(a INTEGER, b TEXT, c REAL);"
                 "CREATE TABLE k(id INTEGER PRIMARY KEY, v TEXT NOT NULL);"
                 "CREATE TABLE n(x, y); CREATE TABLE \"q\"\"x\"(v); CREATE TABLE q(v)"),
            "");
  struct Case {
    const char* first;  // compiled in full, keeps its program
    const char* next;
    bool reused;
  } cases[] = {
      {"INSERT INTO t VALUES(1,'row 1',1.5);", "INSERT INTO t VALUES(2,'row 2',2.5);", true},
      {"INSERT INTO t VALUES(1,'row 1',1.5);", "insert into T values ( 7 , 'it''s' , 1e300 ) ",
       true},
      {"INSERT INTO t VALUES(1,'a',1.5)", "INSERT /* c */ INTO t VALUES(3,'',0.25); -- x", true},
      {"INSERT INTO t VALUES(1,'a',1.5);", "INSERT INTO t VALUES(2147483647,'b',.5);SELECT 9",
       true},
      {"INSERT INTO t VALUES(1,'a',1.5);",
       "INSERT INTO t VALUES(1,'a text of more than thirty characters in all',1.5);", true},
      {"INSERT INTO t VALUES(1,'a text of more than thirty characters in all',1.5);",
       "INSERT INTO t VALUES(1,'sixteen chars ab',1.5);", true},
      {"INSERT INTO t VALUES(1,'a',1.5);", "INSERT INTO t VALUES(99999999999999999999,'b',1.0);",
       false},  // an integer too big for 64 bits is a real: another kind of literal
      {"INSERT INTO t VALUES(2147483648,'a',1.5);",
       "INSERT INTO t VALUES(9223372036854775807,'b',0.0e0);", true},
      {"INSERT INTO t VALUES(1,'a',1.5);", "INSERT INTO t VALUES(2147483648,'b',2.5);", false},
      {"INSERT INTO t VALUES(1,'a',1.5);", "INSERT INTO t VALUES(NULL,'b',2.5);", false},
      {"INSERT INTO t VALUES(NULL,NULL,NULL);", "INSERT INTO t VALUES(NULL,NULL,NULL);", true},
      {"INSERT INTO t VALUES(1,'a',1.5);", "INSERT INTO t VALUES(-1,'b',-2.5);", true},
      {"INSERT INTO t VALUES(1,'a',1.5);", "INSERT INTO t VALUES(- /**/ 2147483649,'b',2.5);",
       false},
      {"INSERT INTO t VALUES(1,'a',1.5);", "INSERT INTO t VALUES(-2147483648,'b',-0.0);", true},
      {"INSERT INTO t VALUES(-9223372036854775808,'a',1.5);",
       "INSERT INTO t VALUES(-9223372036854775807,'b',-1e999);", true},
      {"INSERT INTO t VALUES(1,'a',-9223372036854775809);",
       "INSERT INTO t VALUES(1,'b',-18446744073709551616);", true},
      {"INSERT INTO t VALUES(1,'a',1.5);", "INSERT INTO t VALUES(--1\n1,'b',2.5);", true},
      {"INSERT INTO t VALUES(1,'a',1.5);", "INSERT INTO t VALUES(- -1,'b',2.5);", false},
      {"INSERT INTO t VALUES(1,'a',1.5);", "INSERT INTO t VALUES(+1,'b',2.5);", false},
      {"INSERT INTO t VALUES(1,'a',1.5);", "INSERT INTO t VALUES(-'1','b',2.5);", false},
      {"INSERT INTO t VALUES(1,'a',1.5);", "INSERT INTO t VALUES(0x10,'b',2.5);", false},
      {"INSERT INTO t VALUES(1,x'00',1.5);", "INSERT INTO t VALUES(2,X'0aFF10',2.5);", true},
      {"INSERT INTO t VALUES(1,x'',1.5);", "INSERT INTO t VALUES(2,x'41',2.5);", true},
      {"INSERT INTO t VALUES(1,'a',1.5);", "INSERT INTO \"t\" VALUES(2,'b',2.5);", true},
      {"INSERT INTO \"t\" VALUES(1,'a',1.5);", "INSERT INTO [t] VALUES(2,'b',2.5);", true},
      {"INSERT INTO t VALUES(1,'a',1.5);", "INSERT INTO `T` VALUES(2,'b',2.5);", true},
      {"INSERT INTO t VALUES(1,'a',1.5);", "INSERT INTO \"t \" VALUES(2,'b',2.5);", false},
      {"INSERT INTO q VALUES(1);", "INSERT INTO \"q\"\"x\" VALUES(2);", false},
      {"INSERT INTO t VALUES(1,'a',1.5);", "INSERT INTO t VALUES(?,'b',2.5);", false},
      {"INSERT INTO t VALUES(1,'a',1.5);", "INSERT INTO t VALUES(TRUE,'b',2.5);", false},
      {"INSERT INTO t VALUES(1,'a',1.5);", "INSERT INTO t(a,b,c) VALUES(1,'b',2.5);", false},
      {"INSERT INTO t VALUES(1,'a',1.5);", "INSERT INTO main.t VALUES(1,'b',2.5);", false},
      {"INSERT INTO t VALUES(1,'a',1.5);", "INSERT INTO t VALUES(1,'b',2.5),(2,'c',3.5);", false},
      {"INSERT INTO t VALUES(1,'a',1.5);", "EXPLAIN INSERT INTO t VALUES(1,'b',2.5);", false},
      {"INSERT INTO k VALUES(1,'a');", "INSERT INTO k VALUES(5,'b');", true},
      {"INSERT INTO k VALUES(NULL,'a');", "INSERT INTO k VALUES(NULL,'b');", true},
      {"INSERT INTO k VALUES(1,NULL);", "INSERT INTO k VALUES(2,NULL);", true},
      {"INSERT INTO n VALUES(1,'x');", "INSERT INTO n VALUES(2,'y');", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.next);
    Compiled first = prepareFull(c.first);
    ASSERT_EQ(first.listing.rfind("E:", 0), std::string::npos) << first.listing;
    Compiled next = prepare(c.next);
    EXPECT_EQ(next.reused, c.reused);
    Compiled full = prepareFull(c.next);
    EXPECT_EQ(next.listing, full.listing);
    EXPECT_EQ(next.sql, full.sql);
    EXPECT_EQ(next.used, full.used);
    EXPECT_EQ(next.memory, full.memory);
  }
}

// A run of INSERTs in one transaction: every row holds its own values, with the types the
// column affinities give, and the run is served by the kept program.
TEST_F(InsertReuse, RowsHoldTheirOwnValues) {
  ASSERT_EQ(exec("CREATE TABLE t(a INTEGER, b TEXT, c REAL, d)"), "");
  ASSERT_EQ(exec("BEGIN"), "");
  uint64_t before = ostrel::keptInsertUses();
  for (int i = 1; i <= 200; i++) {
    std::string n = std::to_string(i);
    prepare("INSERT INTO t VALUES(" + n + ",'row " + n + "'," + n + ".5,'" + n + "');", true);
  }
  EXPECT_EQ(ostrel::keptInsertUses() - before, 199u);
  ASSERT_EQ(exec("COMMIT"), "");
  EXPECT_EQ(rows("SELECT count(*), sum(a), sum(c), count(DISTINCT b) FROM t"),
            "200|20100|20200.0|200");
  EXPECT_EQ(rows("SELECT a, b, c, typeof(d), d FROM t WHERE rowid IN (1, 137)"),
            "1|row 1|1.5|text|1,137|row 137|137.5|text|137");
  EXPECT_EQ(rows("PRAGMA integrity_check"), "ok");
}

// An index created by a statement prepared before the kept program was made and run after
// it: the next INSERT must maintain the index, so it is compiled in full.
TEST_F(InsertReuse, SchemaChangedAfterKeepingIsNotReused) {
  ASSERT_EQ(exec("CREATE TABLE t(a INTEGER, b TEXT)"), "");
  ostrel3_statement* ddl = nullptr;
  ASSERT_EQ(ostrel3_prepare_v2(db_, "CREATE INDEX tb ON t(b)", -1, &ddl, nullptr), OSTREL_RC_OK);
  prepare("INSERT INTO t VALUES(1,'x');", true);  // compiled in full, kept
  ASSERT_EQ(ostrel3_step(ddl), OSTREL_RC_DONE);
  ASSERT_EQ(ostrel3_finalize(ddl), OSTREL_RC_OK);
  Compiled c = prepare("INSERT INTO t VALUES(2,'y');", true);
  EXPECT_FALSE(c.reused);
  // Release builds list no program text; the index lookup below shows the same there.
  if (c.listing != "(no listing)") {
    EXPECT_NE(c.listing.find("IdxInsert"), std::string::npos) << c.listing;
  }
  EXPECT_EQ(rows("SELECT a FROM t INDEXED BY tb WHERE b = 'y'"), "2");
  EXPECT_EQ(rows("PRAGMA integrity_check"), "ok");
  // Tables with indexes keep no program.
  EXPECT_FALSE(prepare("INSERT INTO t VALUES(3,'z');", true).reused);
}

// Another connection changes the schema under a kept program: the statement built from it
// fails its cookie check when it runs and is compiled again, in full, against the new
// schema.
TEST_F(InsertReuse, SchemaChangedByAnotherConnection) {
  ASSERT_EQ(exec("CREATE TABLE t(a INTEGER, b TEXT)"), "");
  prepare("INSERT INTO t VALUES(1,'x');", true);
  EXPECT_TRUE(prepare("INSERT INTO t VALUES(2,'y');", true).reused);
  ostrel3_statement* st = nullptr;
  ASSERT_EQ(ostrel3_prepare_v2(db_, "INSERT INTO t VALUES(3,'z');", -1, &st, nullptr),
            OSTREL_RC_OK);
  ostrel3_conn* other = nullptr;
  ASSERT_EQ(ostrel3_open(path_.c_str(), &other), OSTREL_RC_OK);
  ASSERT_EQ(execOn(other, "CREATE UNIQUE INDEX tb ON t(b)"), "");
  ostrel3_close(other);
  EXPECT_EQ(ostrel3_step(st), OSTREL_RC_DONE);
  EXPECT_EQ(ostrel3_finalize(st), OSTREL_RC_OK);
  Compiled c = prepare("INSERT INTO t VALUES(4,'z');");
  EXPECT_FALSE(c.reused);
  EXPECT_EQ(exec("INSERT INTO t VALUES(4,'z')"), "UNIQUE constraint failed: t.b");
  EXPECT_EQ(rows("SELECT a, b FROM t ORDER BY a"), "1|x,2|y,3|z");
  EXPECT_EQ(rows("PRAGMA integrity_check"), "ok");
}

// A table dropped and made again under the same name, and a temporary table that hides it:
// neither may be written through the program kept for the old one.
TEST_F(InsertReuse, TableReplacedOrHidden) {
  ASSERT_EQ(exec("CREATE TABLE t(a, b)"), "");
  prepare("INSERT INTO t VALUES(1,2);", true);
  ASSERT_EQ(exec("DROP TABLE t; CREATE TABLE t(x TEXT, y INTEGER)"), "");
  Compiled c = prepare("INSERT INTO t VALUES(3,4);", true);
  EXPECT_FALSE(c.reused);
  EXPECT_EQ(rows("SELECT typeof(x), typeof(y) FROM t"), "text|integer");
  prepare("INSERT INTO t VALUES(5,6);", true);
  ASSERT_EQ(exec("CREATE TEMP TABLE t(p, q)"), "");
  EXPECT_FALSE(prepare("INSERT INTO t VALUES(7,8);", true).reused);
  EXPECT_EQ(rows("SELECT * FROM temp.t"), "7|8");
  EXPECT_EQ(rows("SELECT count(*) FROM main.t"), "2");
}

// Errors come from the full compile, whatever was kept: a statement with the wrong number
// of values, one into a missing table, and a NOT NULL violation at run time.
TEST_F(InsertReuse, ErrorsAreThoseOfAFullCompile) {
  ASSERT_EQ(exec("CREATE TABLE t(a, b NOT NULL)"), "");
  prepare("INSERT INTO t VALUES(1,2);", true);
  EXPECT_EQ(prepare("INSERT INTO t VALUES(1,2,3);").listing,
            "E:table t has 2 columns but 3 values were supplied");
  prepare("INSERT INTO t VALUES(1,2);", true);
  EXPECT_EQ(prepare("INSERT INTO nosuch VALUES(1,2);").listing, "E:no such table: nosuch");
  prepare("INSERT INTO t VALUES(1,2);", true);
  EXPECT_EQ(exec("INSERT INTO t VALUES(1,NULL)"), "NOT NULL constraint failed: t.b");
  prepare("INSERT INTO t VALUES(1,2);", true);
  EXPECT_TRUE(prepare("INSERT INTO t VALUES(3,4);", true).reused);
  EXPECT_EQ(rows("SELECT count(*) FROM t"), "5");
}

// Random literals of every kind, sign and size into an untyped table (values are stored as
// written): each row read back must equal, value and type, the same literal evaluated by a
// SELECT, whether its INSERT was built from a kept program or compiled in full.
TEST_F(InsertReuse, RandomLiteralsStoreExactValues) {
  ASSERT_EQ(exec("CREATE TABLE r(x, y, z)"), "");
  std::mt19937_64 rng(12345);
  auto pick = [&](int n) { return int(rng() % uint64_t(n)); };
  auto literal = [&](int kind) -> std::string {
    switch (kind) {
      case 0:
        return "NULL";
      case 1:
        return std::to_string(pick(100));
      case 2:
        return "-" + std::to_string(rng() >> pick(64));
      case 3:
        return std::to_string(rng() >> pick(64));
      case 4: {
        const char* big[] = {"9223372036854775807",  "9223372036854775808",
                             "-9223372036854775808", "-9223372036854775809",
                             "2147483647",           "2147483648",
                             "-2147483648",          "-2147483649",
                             "18446744073709551616", "00012"};
        return big[pick(10)];
      }
      case 5: {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s%.*g", pick(2) ? "-" : "", 1 + pick(17),
                      double(rng() % 1000000) / double(1 + pick(1000)));
        std::string t = buf;
        if (t.find_first_of(".e") == std::string::npos) t += ".0";
        return t;
      }
      case 6: {
        const char* reals[] = {"1e308", "1e309", "-1e-320", "0.0", "-0.0", ".5", "5.", "1E+2"};
        return reals[pick(8)];
      }
      case 7: {
        std::string t = "'";
        int n = pick(20);
        for (int i = 0; i < n; i++) {
          char c = "ab' c"[pick(5)];
          t += c == '\'' ? std::string("''") : std::string(1, c);
        }
        return t + "'";
      }
      default: {
        std::string t = "x'";
        int n = pick(6);
        for (int i = 0; i < 2 * n; i++) t += "0123456789abcdefABCDEF"[pick(22)];
        return t + "'";
      }
    }
  };
  // Blocks of statements whose columns each draw from one kind of literal, so that runs of
  // statements of one shape occur.
  std::vector<std::string> written[3];
  ASSERT_EQ(exec("BEGIN"), "");
  uint64_t before = ostrel::keptInsertUses();
  for (int block = 0; block < 40; block++) {
    int kinds[3] = {pick(9), pick(9), pick(9)};
    for (int i = 0; i < 15; i++) {
      std::string l[3] = {literal(kinds[0]), literal(kinds[1]), literal(kinds[2])};
      std::string sql = "INSERT INTO r VALUES(" + l[0] + "," + l[1] + "," + l[2] + ");";
      prepare(sql, true);
      for (int c = 0; c < 3; c++) written[c].push_back(l[c]);
    }
  }
  ASSERT_EQ(exec("COMMIT"), "");
  EXPECT_GT(ostrel::keptInsertUses() - before, 150u);
  const char* col[3] = {"x", "y", "z"};
  for (size_t i = 0; i < written[0].size(); i++) {
    std::string check = "SELECT ";
    for (int c = 0; c < 3; c++) {
      const std::string& l = written[c][i];
      if (c) check += " AND ";
      check += std::string("(") + col[c] + " IS " + l + " AND typeof(" + col[c] + ") = typeof(" +
               l + "))";
    }
    check += " FROM r WHERE rowid = " + std::to_string(i + 1);
    ASSERT_EQ(rows(check), "1") << check;
  }
  EXPECT_EQ(rows("PRAGMA integrity_check"), "ok");
}

// While another connection holds the file locked, preparing a literal INSERT waits for the
// lock as any INSERT does: the busy handler is asked as often as for one compiled in full,
// and the error is the same.
TEST_F(InsertReuse, LockedDatabaseWaitsOnceLikeAFullCompile) {
  ASSERT_EQ(exec("CREATE TABLE t(a, b)"), "");
  ostrel3_conn* other = nullptr;
  ASSERT_EQ(ostrel3_open(path_.c_str(), &other), OSTREL_RC_OK);
  ASSERT_EQ(execOn(other, "BEGIN EXCLUSIVE; INSERT INTO t VALUES(0,0)"), "");
  struct Counter {
    int calls = 0;
  } counter;
  ostrel3_busy_handler(
      db_,
      [](void* arg, int) -> int {
        static_cast<Counter*>(arg)->calls++;
        return static_cast<Counter*>(arg)->calls % 3 != 0;  // two retries, then give up
      },
      &counter);
  // Schemas are loaded (and checked) when a statement is prepared outside a transaction.
  Compiled simple = prepare("INSERT INTO t VALUES(1,2);");
  int simpleCalls = counter.calls;
  counter.calls = 0;
  Compiled listed = prepare("INSERT INTO t(a,b) VALUES(1,2);");
  EXPECT_GT(simpleCalls, 0);
  EXPECT_EQ(simpleCalls, counter.calls);
  EXPECT_EQ(simple.listing.rfind("E:", 0), 0u) << simple.listing;
  EXPECT_EQ(simple.listing, listed.listing);
  ASSERT_EQ(execOn(other, "COMMIT"), "");
  ostrel3_close(other);
  EXPECT_EQ(rows("SELECT count(*) FROM t"), "1");
}

}  // namespace
