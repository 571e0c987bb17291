// A statement run again and again (bind, step, reset) skips the set-up and tear-down work
// that has nothing to do: cursor slots that are empty, statement savepoint levels that are
// all 0, the rowid memo and the kept write cursor checked without asking the B-tree. Each
// case here runs a prepared INSERT through a sequence where one of those short cuts would
// be wrong if it fired when it must not: a failing run inside BEGIN, an implicit
// transaction with another statement still reading, a SELECT reset half-way and run again,
// two statements taking turns, a transaction ended and begun again between two runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../api/api_test_util.h"
#include "ostrel3.h"

namespace {

using apitest::query;

class RunLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ostrel3_open(":memory:", &db_), OSTREL_RC_OK);
    exec("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE, c)");
    ASSERT_EQ(ostrel3_prepare_v2(db_, "INSERT INTO t VALUES(?1, ?2, ?3)", -1, &ins_, nullptr),
              OSTREL_RC_OK);
  }
  void TearDown() override {
    ostrel3_finalize(ins_);
    ostrel3_close(db_);
  }
  void exec(const char* sql) {
    char* err = nullptr;
    int rc = ostrel3_exec(db_, sql, nullptr, nullptr, &err);
    EXPECT_EQ(rc, OSTREL_RC_OK) << sql << ": " << (err ? err : "");
    ostrel3_free(err);
  }
  // One run of the prepared INSERT: a NULL rowid when a is 0. Returns step's code.
  int insert(int64_t a, const std::string& b) {
    ostrel3_reset(ins_);
    if (a == 0) {
      ostrel3_bind_null(ins_, 1);
    } else {
      ostrel3_bind_int64(ins_, 1, a);
    }
    ostrel3_bind_text(ins_, 2, b.c_str(), -1, OSTREL_TRANSIENT);
    ostrel3_bind_double(ins_, 3, 1.5);
    int rc = ostrel3_step(ins_);
    ostrel3_reset(ins_);
    return rc;
  }
  std::string rows() { return query(db_, "SELECT group_concat(a || ':' || b, ',') FROM t"); }
  ostrel3_conn* db_ = nullptr;
  ostrel3_statement* ins_ = nullptr;
};

TEST_F(RunLifecycle, FailingRunInsideBeginUndoesOnlyItself) {
  exec("BEGIN");
  ASSERT_EQ(insert(0, "x"), OSTREL_RC_DONE);
  ASSERT_EQ(insert(0, "y"), OSTREL_RC_DONE);
  int64_t total = ostrel3_total_changes(db_);
  // A taken b fails: the run's row is gone, it changed nothing, the total stays.
  EXPECT_EQ(insert(0, "x") & 0xff, OSTREL_RC_CONSTRAINT);
  EXPECT_EQ(ostrel3_changes(db_), 0);
  EXPECT_EQ(ostrel3_total_changes(db_), total);
  EXPECT_EQ(ostrel3_get_autocommit(db_), 0);
  // The next run goes on from the rows that stayed, and a taken rowid fails the same way.
  ASSERT_EQ(insert(0, "z"), OSTREL_RC_DONE);
  EXPECT_EQ(insert(3, "w") & 0xff, OSTREL_RC_CONSTRAINT);
  ASSERT_EQ(insert(0, "v"), OSTREL_RC_DONE);
  EXPECT_EQ(rows(), "1:x,2:y,3:z,4:v");
  exec("ROLLBACK");
  EXPECT_EQ(rows(), "NULL");
  // After the rollback the statement starts over on the emptied table.
  ASSERT_EQ(insert(0, "again"), OSTREL_RC_DONE);
  EXPECT_EQ(rows(), "1:again");
}

TEST_F(RunLifecycle, TransactionEndedBetweenRuns) {
  struct Case {
    const char* name;
    const char* between;  // run between the second and third INSERT, inside BEGIN
    const char* expect;   // the rows after the third INSERT and COMMIT
  };
  const Case cases[] = {
      {"commit and begin", "COMMIT; BEGIN", "1:p,2:q,3:r"},
      {"rollback and begin", "ROLLBACK; BEGIN", "1:r"},
      {"commit only", "COMMIT", "1:p,2:q,3:r"},
      {"rollback only", "ROLLBACK", "1:r"},
      {"savepoint rolled back", "SAVEPOINT s; DELETE FROM t; ROLLBACK TO s; RELEASE s",
       "1:p,2:q,3:r"},
      {"schema change", "CREATE TABLE u(x); DROP TABLE u", "1:p,2:q,3:r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM t");
    exec("BEGIN");
    ASSERT_EQ(insert(0, "p"), OSTREL_RC_DONE);
    ASSERT_EQ(insert(0, "q"), OSTREL_RC_DONE);
    exec(c.between);
    ASSERT_EQ(insert(0, "r"), OSTREL_RC_DONE);
    if (!ostrel3_get_autocommit(db_)) exec("COMMIT");
    EXPECT_EQ(rows(), c.expect);
    EXPECT_EQ(ostrel3_get_autocommit(db_), 1);
  }
}

TEST_F(RunLifecycle, ImplicitTransactionWithAReaderOpen) {
  exec("INSERT INTO t VALUES(1, 'a', 0), (2, 'b', 0)");
  ostrel3_statement* sel = nullptr;
  ASSERT_EQ(ostrel3_prepare_v2(db_, "SELECT a FROM t ORDER BY a", -1, &sel, nullptr), OSTREL_RC_OK);
  ASSERT_EQ(ostrel3_step(sel), OSTREL_RC_ROW);
  EXPECT_EQ(ostrel3_column_int64(sel, 0), 1);
  // With the reader open the INSERT is not alone in its transaction: a failing run undoes
  // itself through its own savepoint and leaves the good runs before it.
  ASSERT_EQ(insert(0, "c"), OSTREL_RC_DONE);
  EXPECT_EQ(insert(0, "a") & 0xff, OSTREL_RC_CONSTRAINT);
  ASSERT_EQ(insert(0, "d"), OSTREL_RC_DONE);
  EXPECT_EQ(ostrel3_changes(db_), 1);
  // Reset half-way, the SELECT starts again from its first row.
  ASSERT_EQ(ostrel3_reset(sel), OSTREL_RC_OK);
  ASSERT_EQ(ostrel3_step(sel), OSTREL_RC_ROW);
  EXPECT_EQ(ostrel3_column_int64(sel, 0), 1);
  ASSERT_EQ(ostrel3_step(sel), OSTREL_RC_ROW);
  EXPECT_EQ(ostrel3_column_int64(sel, 0), 2);
  ostrel3_finalize(sel);
  EXPECT_EQ(rows(), "1:a,2:b,3:c,4:d");
  // Everything was committed: a rollback attempt finds no transaction.
  EXPECT_EQ(ostrel3_get_autocommit(db_), 1);
  char* err = nullptr;
  EXPECT_NE(ostrel3_exec(db_, "ROLLBACK", nullptr, nullptr, &err), OSTREL_RC_OK);
  ostrel3_free(err);
}

TEST_F(RunLifecycle, TwoStatementsTakingTurns) {
  exec("CREATE TABLE u(a INTEGER PRIMARY KEY, b)");
  ostrel3_statement* other = nullptr;
  ASSERT_EQ(ostrel3_prepare_v2(db_, "INSERT INTO u(b) VALUES(?1)", -1, &other, nullptr),
            OSTREL_RC_OK);
  exec("BEGIN");
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(insert(0, "t" + std::to_string(i)), OSTREL_RC_DONE);
    ostrel3_bind_int(other, 1, i);
    ASSERT_EQ(ostrel3_step(other), OSTREL_RC_DONE);
    ostrel3_reset(other);
    // Each statement's rowid follows its own table.
    EXPECT_EQ(ostrel3_last_insert_rowid(db_), i + 1);
  }
  // The other statement also writes to t between two runs of the first.
  ostrel3_finalize(other);
  ASSERT_EQ(ostrel3_prepare_v2(db_, "INSERT INTO t VALUES(100, 'far', 0)", -1, &other, nullptr),
            OSTREL_RC_OK);
  ASSERT_EQ(ostrel3_step(other), OSTREL_RC_DONE);
  ostrel3_finalize(other);
  ASSERT_EQ(insert(0, "next"), OSTREL_RC_DONE);
  EXPECT_EQ(ostrel3_last_insert_rowid(db_), 101);
  exec("COMMIT");
  EXPECT_EQ(query(db_, "SELECT count(*), max(a) FROM t"), "7|101");
  EXPECT_EQ(query(db_, "SELECT group_concat(a || '=' || b, ',') FROM u"), "1=0,2=1,3=2,4=3,5=4");
}

}  // namespace
