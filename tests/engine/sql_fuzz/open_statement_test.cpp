// Statements of one connection interleaved with a statement still part-way through its rows:
// what the engine must refuse, and what the reading statement sees afterwards.
#include <gtest/gtest.h>

#include <string>

#include "ostrel3.h"

namespace {

class OpenStatement : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ostrel3_open(":memory:", &db_), OSTREL_RC_OK);
    exec(
        "CREATE TABLE t(a INTEGER PRIMARY KEY, b); CREATE INDEX tb ON t(b);"
        "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 500) "
        "INSERT INTO t SELECT n, n FROM c");
  }
  void TearDown() override { ostrel3_close(db_); }

  int exec(const char* sql, std::string* err = nullptr) {
    char* e = nullptr;
    int rc = ostrel3_exec(db_, sql, nullptr, nullptr, &e);
    if (err) *err = e ? e : "";
    ostrel3_free(e);
    return rc;
  }

  // Steps st to its end; the number of rows it gave, and its last code in *rc.
  static int drain(ostrel3_statement* st, int* rc) {
    int n = 0;
    while ((*rc = ostrel3_step(st)) == OSTREL_RC_ROW) n++;
    return n;
  }

  ostrel3_conn* db_ = nullptr;
};

// Dropping the table or the index a running statement reads would free the trees under it
// (the reader then ended early, reporting success with rows missing): both are refused with
// LOCKED until the reader is done, and the reader sees every row.
TEST_F(OpenStatement, DropUnderAReaderIsLocked) {
  const struct {
    const char* read;
    const char* drop;
  } cases[] = {
      {"SELECT a, b FROM t INDEXED BY tb WHERE b > 0", "DROP INDEX tb"},
      {"SELECT a, b FROM t INDEXED BY tb WHERE b > 0", "DROP TABLE t"},
      {"SELECT a, b FROM t", "DROP TABLE t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.read) + " / " + c.drop);
    ostrel3_statement* st = nullptr;
    ASSERT_EQ(ostrel3_prepare_v2(db_, c.read, -1, &st, nullptr), OSTREL_RC_OK);
    for (int i = 0; i < 3; i++) ASSERT_EQ(ostrel3_step(st), OSTREL_RC_ROW);
    std::string err;
    EXPECT_EQ(exec(c.drop, &err), OSTREL_RC_LOCKED);
    EXPECT_EQ(err, "database table is locked");
    int rc = 0;
    EXPECT_EQ(drain(st, &rc), 497);
    EXPECT_EQ(rc, OSTREL_RC_DONE);
    ostrel3_finalize(st);
  }
  // With the reader finalized the drop goes through.
  EXPECT_EQ(exec("DROP INDEX tb"), OSTREL_RC_OK);
  std::string ic;
  ostrel3_exec(
      db_, "PRAGMA integrity_check",
      [](void* p, int, char** v, char**) {
        *static_cast<std::string*>(p) = v[0] ? v[0] : "NULL";
        return 0;
      },
      &ic, nullptr);
  EXPECT_EQ(ic, "ok");
}

// A statement reading when the transaction commits goes on from where it stood (it used to
// end at once, as if it had read every row): table scans, index scans, seeks.
TEST_F(OpenStatement, ReaderContinuesAcrossCommit) {
  const struct {
    const char* read;
    int rows;  // in all, the first three included
  } cases[] = {
      {"SELECT a FROM t", 501},
      {"SELECT a FROM t WHERE a > 100", 401},
      {"SELECT a, b FROM t INDEXED BY tb WHERE b > 0", 501},
      {"SELECT b FROM t INDEXED BY tb ORDER BY b DESC", 501},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.read);
    ASSERT_EQ(exec("BEGIN; INSERT INTO t VALUES(1000, 1000)"), OSTREL_RC_OK);
    ostrel3_statement* st = nullptr;
    ASSERT_EQ(ostrel3_prepare_v2(db_, c.read, -1, &st, nullptr), OSTREL_RC_OK);
    for (int i = 0; i < 3; i++) ASSERT_EQ(ostrel3_step(st), OSTREL_RC_ROW);
    EXPECT_EQ(exec("COMMIT"), OSTREL_RC_OK);
    int rc = 0;
    EXPECT_EQ(3 + drain(st, &rc), c.rows);
    EXPECT_EQ(rc, OSTREL_RC_DONE);
    ostrel3_finalize(st);
    ASSERT_EQ(exec("DELETE FROM t WHERE a = 1000"), OSTREL_RC_OK);
  }
}

// A statement reading when the transaction rolls back cannot go on (the rows it read may be
// gone): its next step fails with "abort due to ROLLBACK" instead of reporting the rows it did
// not read as the end of its results; reset, it runs again on what the rollback left.
TEST_F(OpenStatement, ReaderIsAbortedByRollback) {
  for (const char* read : {"SELECT a FROM t", "SELECT b FROM t INDEXED BY tb WHERE b > 0"}) {
    SCOPED_TRACE(read);
    ASSERT_EQ(exec("BEGIN; INSERT INTO t VALUES(1000, 1000)"), OSTREL_RC_OK);
    ostrel3_statement* st = nullptr;
    ASSERT_EQ(ostrel3_prepare_v2(db_, read, -1, &st, nullptr), OSTREL_RC_OK);
    for (int i = 0; i < 3; i++) ASSERT_EQ(ostrel3_step(st), OSTREL_RC_ROW);
    EXPECT_EQ(exec("ROLLBACK"), OSTREL_RC_OK);
    EXPECT_EQ(ostrel3_step(st), OSTREL_RC_ABORT);
    EXPECT_EQ(ostrel3_extended_errcode(db_), OSTREL_RC_ABORT_ROLLBACK);
    EXPECT_STREQ(ostrel3_errmsg(db_), "abort due to ROLLBACK");
    EXPECT_EQ(ostrel3_reset(st), OSTREL_RC_ABORT);
    int rc = 0;
    EXPECT_EQ(drain(st, &rc), 500);
    EXPECT_EQ(rc, OSTREL_RC_DONE);
    ostrel3_finalize(st);
  }
  // A statement that had not started, or had finished, is not touched.
  ostrel3_statement* idle = nullptr;
  ASSERT_EQ(ostrel3_prepare_v2(db_, "SELECT count(*) FROM t", -1, &idle, nullptr), OSTREL_RC_OK);
  ASSERT_EQ(exec("BEGIN; DELETE FROM t WHERE a < 10; ROLLBACK"), OSTREL_RC_OK);
  ASSERT_EQ(ostrel3_step(idle), OSTREL_RC_ROW);
  EXPECT_EQ(ostrel3_column_int(idle, 0), 500);
  ostrel3_finalize(idle);
}

}  // namespace
