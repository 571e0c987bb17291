// CREATE INDEX filled by sorting the table's keys (order, UNIQUE detection, partial
// indexes, collations, directions, spilled sorts), the built-in aggregates the VM steps
// itself (exact results, integer overflow, user functions of the same name), through SQL.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ostrel3.h"
#include "sql_text.h"

namespace {

class BulkDb : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ostrel3_open(":memory:", &db_), OSTREL_RC_OK); }
  void TearDown() override { ostrel3_close(db_); }

  // Runs sql; returns "" or the error message.
  std::string exec(const std::string& sql) { return ostrel_test::execText(db_, sql); }

  // The rows of a query, columns joined by '|', rows by ','; NULL as "N"; errors as "E:msg".
  std::string rows(const std::string& sql) { return ostrel_test::rowsText(db_, sql, "N"); }

  ostrel3_conn* db_ = nullptr;
};

TEST_F(BulkDb, CreateIndexOrdersLikeTheIndexAndPassesTheIntegrityCheck) {
  ASSERT_EQ(exec("CREATE TABLE t(a, b, c)"), "");
  ASSERT_EQ(exec("INSERT INTO t VALUES (3,'b',1),(NULL,'A',2),(1.5,'a',3),('x','C',4),"
                 "(X'00','B',5),(-7,NULL,6),(3,'b',7),(-0.0,'a',8),(0,'c',9)"),
            "");
  struct Case {
    const char* ddl;
    const char* query;
    const char* want;
  } cases[] = {
      {"CREATE INDEX i1 ON t(a)", "SELECT c FROM t INDEXED BY i1 WHERE a IS NOT NULL OR 1",
       "2,6,8,9,3,1,7,4,5"},
      {"CREATE INDEX i2 ON t(a DESC)", "SELECT c FROM t INDEXED BY i2 WHERE a IS NOT NULL OR 1",
       "5,4,1,7,3,8,9,6,2"},
      {"CREATE INDEX i3 ON t(b COLLATE NOCASE, a)",
       "SELECT c FROM t INDEXED BY i3 WHERE b IS NOT NULL OR 1", "6,2,8,3,1,7,5,9,4"},
      {"CREATE INDEX i4 ON t(b) WHERE c > 4",
       "SELECT c FROM t INDEXED BY i4 WHERE c > 4 ORDER BY b", "6,5,8,7,9"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.ddl);
    ASSERT_EQ(exec(k.ddl), "");
    EXPECT_EQ(rows(k.query), k.want);
  }
  EXPECT_EQ(rows("PRAGMA integrity_check"), "ok");
  // The indexes keep working for later writes.
  ASSERT_EQ(exec("INSERT INTO t VALUES (2,'bb',10)"), "");
  EXPECT_EQ(rows("SELECT c FROM t INDEXED BY i1 WHERE a = 2"), "10");
  EXPECT_EQ(rows("PRAGMA integrity_check"), "ok");
}

TEST_F(BulkDb, CreateUniqueIndexFindsAdjacentDuplicates) {
  struct Case {
    const char* rows;
    const char* ddl;
    const char* err;  // "" when the index builds
  } cases[] = {
      {"(1,'x'),(2,'y'),(1,'z')", "CREATE UNIQUE INDEX u ON t(a)", "UNIQUE constraint failed: t.a"},
      {"(NULL,'x'),(NULL,'x'),(1,'y')", "CREATE UNIQUE INDEX u ON t(a)", ""},
      {"(1,NULL),(1,NULL),(1,'y')", "CREATE UNIQUE INDEX u ON t(a, b)", ""},
      {"(1,'x'),(1,'y'),(2,'x')", "CREATE UNIQUE INDEX u ON t(a, b)", ""},
      {"(1,'x'),(2,'y'),(1,'x')", "CREATE UNIQUE INDEX u ON t(a, b)",
       "UNIQUE constraint failed: t.a, t.b"},
      {"(1,'abc'),(2,'ABC')", "CREATE UNIQUE INDEX u ON t(b)", ""},
      {"(1,'abc'),(2,'ABC')", "CREATE UNIQUE INDEX u ON t(b COLLATE NOCASE)",
       "UNIQUE constraint failed: t.b"},
      {"(1,'x'),(1,'y'),(2,'z')", "CREATE UNIQUE INDEX u ON t(a) WHERE b <> 'y'", ""},
      {"(1,'x'),(1.0,'y')", "CREATE UNIQUE INDEX u ON t(a DESC)", "UNIQUE constraint failed: t.a"},
      {"(1,'x'),('1','y')", "CREATE UNIQUE INDEX u ON t(a)", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.ddl) + " over " + k.rows);
    ASSERT_EQ(exec("DROP TABLE IF EXISTS t; CREATE TABLE t(a, b)"), "");
    ASSERT_EQ(exec(std::string("INSERT INTO t VALUES ") + k.rows), "");
    EXPECT_EQ(exec(k.ddl), k.err);
    // A failed build leaves no index behind; a good one is usable and consistent.
    EXPECT_EQ(rows("SELECT count(*) FROM ostrel_master WHERE name = 'u'"), *k.err ? "0" : "1");
    EXPECT_EQ(rows("PRAGMA integrity_check"), "ok");
  }
  // Inside a transaction, the failed statement undoes only itself.
  ASSERT_EQ(exec("DROP TABLE t; CREATE TABLE t(a); INSERT INTO t VALUES (1),(1)"), "");
  ASSERT_EQ(exec("BEGIN; INSERT INTO t VALUES (2)"), "");
  EXPECT_EQ(exec("CREATE UNIQUE INDEX u ON t(a)"), "UNIQUE constraint failed: t.a");
  ASSERT_EQ(exec("COMMIT"), "");
  EXPECT_EQ(rows("SELECT count(*) FROM t"), "3");
}

// Enough rows that the sorter spills runs to its temporary file and merges them back.
TEST_F(BulkDb, CreateIndexOverASpilledSort) {
  ASSERT_EQ(exec("CREATE TABLE t(a INTEGER, b TEXT)"), "");
  ostrel3_statement* ins = nullptr;
  ASSERT_EQ(ostrel3_prepare_v2(db_, "INSERT INTO t VALUES(?1, ?2)", -1, &ins, nullptr),
            OSTREL_RC_OK);
  ASSERT_EQ(exec("BEGIN"), "");
  std::mt19937_64 rng(5);
  const int n = 60000;
  std::string text(300, 'x');
  for (int i = 0; i < n; ++i) {
    // The first 7 bytes tie often, so most comparisons need the whole text.
    for (size_t k = 0; k < text.size(); ++k) text[k] = char('a' + (k < 5 ? k : rng() % 3));
    ostrel3_bind_int64(ins, 1, int64_t(rng() % 1000));
    ostrel3_bind_text(ins, 2, text.data(), int(text.size()), OSTREL_TRANSIENT);
    ASSERT_EQ(ostrel3_step(ins), OSTREL_RC_DONE);
    ostrel3_reset(ins);
  }
  ostrel3_finalize(ins);
  ASSERT_EQ(exec("COMMIT"), "");
  ASSERT_EQ(exec("CREATE INDEX tb ON t(b)"), "");
  EXPECT_EQ(rows("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(rows("SELECT count(*) FROM t INDEXED BY tb WHERE b > ''"), std::to_string(n));
  ASSERT_EQ(exec("CREATE UNIQUE INDEX ub ON t(b)"), "");  // the texts are all different
  ASSERT_EQ(exec("DROP INDEX ub; INSERT INTO t SELECT a + 1, b FROM t WHERE rowid = 777"), "");
  EXPECT_EQ(exec("CREATE UNIQUE INDEX ub ON t(b)"), "UNIQUE constraint failed: t.b");
  ASSERT_EQ(exec("CREATE UNIQUE INDEX uab ON t(a, b)"), "");
  EXPECT_EQ(rows("PRAGMA integrity_check"), "ok");
}

TEST_F(BulkDb, BuiltinAggregatesGiveExactResults) {
  ASSERT_EQ(exec("CREATE TABLE t(g, x)"), "");
  ASSERT_EQ(exec("INSERT INTO t VALUES (1, 1),(1, NULL),(1, 2),(2, 1.5),(2, '3'),(2, 'abc'),"
                 "(3, NULL),(4, 9223372036854775807),(4, 1),(5, 0.1),(5, 0.2),(5, 0.3),"
                 "(6, '7'),(6, X'31')"),
            "");
  EXPECT_EQ(rows("SELECT g, count(*), count(x), sum(x), avg(x), total(x) FROM t "
                 "WHERE g <> 4 GROUP BY g"),
            "1|3|2|3|1.5|3.0,"
            "2|3|3|4.5|1.5|4.5,"
            "3|1|0|N|N|0.0,"
            "5|3|3|0.6|0.19999999999999998|0.6,"
            "6|2|2|8.0|4.0|8.0");
  // The integer sum overflows: sum fails, avg and total carry on in floating point.
  EXPECT_EQ(rows("SELECT sum(x) FROM t WHERE g = 4"), "E:integer overflow");
  EXPECT_EQ(rows("SELECT avg(x), total(x) FROM t WHERE g = 4"),
            "4.611686018427388e+18|9.223372036854776e+18");
  EXPECT_EQ(rows("SELECT sum(x) FROM t WHERE g = 4 AND x < 5"), "1");
  // Empty input.
  EXPECT_EQ(rows("SELECT count(*), count(x), sum(x), avg(x), total(x) FROM t WHERE 0"),
            "0|0|N|N|0.0");
  // A statement run again starts from empty state.
  ostrel3_statement* st = nullptr;
  ASSERT_EQ(
      ostrel3_prepare_v2(db_, "SELECT count(*), sum(x) FROM t WHERE g = ?1", -1, &st, nullptr),
      OSTREL_RC_OK);
  for (int rep = 0; rep < 2; ++rep) {
    ostrel3_bind_int64(st, 1, 1);
    ASSERT_EQ(ostrel3_step(st), OSTREL_RC_ROW);
    EXPECT_EQ(ostrel3_column_int64(st, 0), 3);
    EXPECT_EQ(ostrel3_column_int64(st, 1), 3);
    ostrel3_reset(st);
  }
  ostrel3_finalize(st);
}

void constantSumStep(ostrel3_context* ctx, int, ostrel3_value**) {
  auto* n = static_cast<int64_t*>(ostrel3_aggregate_context(ctx, sizeof(int64_t)));
  if (n) *n += 100;
}
void constantSumFinal(ostrel3_context* ctx) {
  auto* n = static_cast<int64_t*>(ostrel3_aggregate_context(ctx, 0));
  ostrel3_result_int64(ctx, n ? *n : -1);
}

TEST_F(BulkDb, UserAggregateOfABuiltinNameIsCalled) {
  ASSERT_EQ(exec("CREATE TABLE t(x); INSERT INTO t VALUES (1),(2)"), "");
  ASSERT_EQ(ostrel3_create_function(db_, "sum", 1, OSTREL_UTF8, nullptr, nullptr, constantSumStep,
                                    constantSumFinal),
            OSTREL_RC_OK);
  EXPECT_EQ(rows("SELECT sum(x), count(x) FROM t"), "200|2");
}

}  // namespace
