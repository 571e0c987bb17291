// Statement atomicity through SQL, inside BEGIN ... COMMIT: a multi-row INSERT that fails
// on a constraint after some of its rows went in (between existing rows, past the end,
// splitting pages) undoes only itself, after earlier statements that went through the
// prepared single-row INSERT; the transaction then holds exactly the earlier rows, passes
// the integrity check and commits. A write that fails in the middle of a statement (an I/O
// error, a full disk) ends the whole transaction: the file then holds the last commit.
#include <string>
#include <vector>

#include "../api/api_test_util.h"
#include "fault_vfs.h"

namespace {

using apitest::exec;
using apitest::query;
using ostrel::testing::FaultKind;
using ostrel::testing::FaultVfs;

// The rows of t as "a|b" lines, in rowid order.
std::string rowsOf(ostrel3_conn* db) {
  return query(db, "SELECT a, b FROM t ORDER BY a");
}

std::string textFor(int64_t k, int version) {
  std::string s = "v" + std::to_string(version) + "-" + std::to_string(k) + "-";
  while (s.size() < 20 + size_t(k % 7) * 10) s += char('a' + (k + int64_t(s.size())) % 26);
  return s;
}

// Inserts rows a = from, from + step, ... (< to) through one prepared statement run per row.
void insertEach(ostrel3_conn* db, int64_t from, int64_t to, int64_t step, int version) {
  ostrel3_statement* st = nullptr;
  ASSERT_EQ(ostrel3_prepare_v2(db, "INSERT INTO t(a, b) VALUES(?1, ?2)", -1, &st, nullptr),
            OSTREL_RC_OK);
  for (int64_t k = from; k < to; k += step) {
    std::string b = textFor(k, version);
    ostrel3_bind_int64(st, 1, k);
    ostrel3_bind_text(st, 2, b.c_str(), int(b.size()), OSTREL_TRANSIENT);
    ASSERT_EQ(ostrel3_step(st), OSTREL_RC_DONE) << k << ": " << ostrel3_errmsg(db);
    ostrel3_reset(st);
  }
  ostrel3_finalize(st);
}

class StmtAtomicityTest : public apitest::ScratchDir {};

struct ConstraintCase {
  const char* name;
  const char* schema;      // the table t; a is the rowid
  const char* failingRow;  // the source row, inserted last, that breaks a constraint
  const char* message;
};

TEST_F(StmtAtomicityTest, ConstraintFailureOfAMultiRowInsertUndoesOnlyItself) {
  const ConstraintCase cases[] = {
      {"not null", "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT NOT NULL)", "(99999, NULL)",
       "NOT NULL constraint failed: t.b"},
      {"rowid taken", "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)", "(10, 'dup')",
       "UNIQUE constraint failed: t.a"},
      {"check", "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT CHECK(length(b) < 100))",
       "(99999, printf('%200s', 'x'))", "CHECK constraint failed: length(b) < 100"},
  };
  const int cacheSizes[] = {4, 2000};
  int n = 0;
  for (const ConstraintCase& cc : cases) {
    for (int cache : cacheSizes) {
      SCOPED_TRACE(std::string(cc.name) + ", cache " + std::to_string(cache));
      std::string file = path("c" + std::to_string(n++) + ".db");
      ostrel3_conn* db = nullptr;
      ASSERT_EQ(ostrel3_open(file.c_str(), &db), OSTREL_RC_OK);
      exec(db, "PRAGMA page_size = 1024");
      exec(db, cc.schema);
      exec(db, "CREATE TABLE src(a, b)");
      exec(db, "BEGIN");
      insertEach(db, 0, 3000, 2, 0);  // even rowids
      exec(db, "COMMIT");
      exec(db, "PRAGMA cache_size = " + std::to_string(cache));
      // The failing statement's rows: odd rowids between the existing ones, and rows past
      // the end, then the bad row last.
      exec(db, "BEGIN");
      exec(db, "INSERT INTO src SELECT a + 1, b || 'odd' FROM t WHERE a % 4 = 0");
      exec(db, "INSERT INTO src SELECT a + 10001, b FROM t");
      exec(db, std::string("INSERT INTO src VALUES") + cc.failingRow);
      exec(db, "COMMIT");

      exec(db, "BEGIN");
      insertEach(db, 3000, 3400, 1, 1);  // an earlier statement per row, appended
      insertEach(db, 3, 3000, 100, 1);   // and some between (a % 4 = 3)
      const std::string before = rowsOf(db);
      char* err = nullptr;
      int rc = ostrel3_exec(db, "INSERT INTO t SELECT a, b FROM src ORDER BY rowid", nullptr,
                            nullptr, &err);
      EXPECT_EQ(rc & 0xff, OSTREL_RC_CONSTRAINT);
      EXPECT_STREQ(err, cc.message);
      ostrel3_free(err);
      EXPECT_EQ(ostrel3_get_autocommit(db), 0) << "the transaction must stay open";
      EXPECT_TRUE(rowsOf(db) == before) << "the failed statement left rows behind";
      EXPECT_EQ(query(db, "PRAGMA integrity_check"), "ok");
      insertEach(db, 20000, 20010, 1, 2);  // the transaction goes on
      const std::string expected = rowsOf(db);
      exec(db, "COMMIT");
      ostrel3_close(db);

      ASSERT_EQ(ostrel3_open(file.c_str(), &db), OSTREL_RC_OK);
      EXPECT_TRUE(rowsOf(db) == expected) << "the commit does not hold the expected rows";
      EXPECT_EQ(query(db, "PRAGMA integrity_check"), "ok");
      ostrel3_close(db);
    }
  }
}

// Rows of one VALUES list go in one after another; the last one breaks a constraint, and
// the rows before it, each put into its leaf in place, go again.
TEST_F(StmtAtomicityTest, MultiRowValuesFailingOnTheLastRow) {
  std::string file = path("v.db");
  ostrel3_conn* db = nullptr;
  ASSERT_EQ(ostrel3_open(file.c_str(), &db), OSTREL_RC_OK);
  exec(db, "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT NOT NULL)");
  exec(db, "BEGIN");
  insertEach(db, 0, 100, 2, 0);
  const std::string before = rowsOf(db);
  const char* failing[] = {
      "INSERT INTO t VALUES(1, 'x'), (3, 'y'), (1000, 'z'), (5, NULL)",
      "INSERT INTO t(b) VALUES('x'), ('y'), (NULL)",
      "INSERT INTO t VALUES(7, 'x'), (9, 'y'), (2, 'taken')",
  };
  for (const char* sql : failing) {
    SCOPED_TRACE(sql);
    char* err = nullptr;
    EXPECT_EQ(ostrel3_exec(db, sql, nullptr, nullptr, &err) & 0xff, OSTREL_RC_CONSTRAINT);
    ostrel3_free(err);
    EXPECT_TRUE(rowsOf(db) == before);
  }
  exec(db, "COMMIT");
  EXPECT_TRUE(rowsOf(db) == before);
  ostrel3_close(db);
}

// The failing statement inside a named savepoint: its own rows go, the savepoint keeps
// the earlier statements' rows, and rolling back to the savepoint afterwards removes those
// too (twice, with writes in between).
TEST_F(StmtAtomicityTest, FailureInsideASavepointThenRollbackToIt) {
  std::string file = path("s.db");
  ostrel3_conn* db = nullptr;
  ASSERT_EQ(ostrel3_open(file.c_str(), &db), OSTREL_RC_OK);
  exec(db, "PRAGMA page_size = 1024");
  exec(db, "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT NOT NULL)");
  insertEach(db, 0, 2000, 2, 0);
  const std::string committed = rowsOf(db);
  exec(db, "PRAGMA cache_size = 4");
  exec(db, "BEGIN");
  insertEach(db, 1, 500, 2, 1);
  const std::string beforeSavepoint = rowsOf(db);
  exec(db, "SAVEPOINT s");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    insertEach(db, 2001, 2300, 1, 2);
    const std::string inSavepoint = rowsOf(db);
    char* err = nullptr;
    int rc = ostrel3_exec(db,
                          "INSERT INTO t SELECT a + 501, b FROM t WHERE a % 2 = 0 AND a < 1400 "
                          "UNION ALL SELECT a + 3000, b FROM t WHERE a < 1500 "
                          "UNION ALL SELECT 9999, NULL",
                          nullptr, nullptr, &err);
    EXPECT_EQ(rc & 0xff, OSTREL_RC_CONSTRAINT) << (err ? err : "");
    ostrel3_free(err);
    EXPECT_TRUE(rowsOf(db) == inSavepoint);
    exec(db, "ROLLBACK TO s");
    EXPECT_TRUE(rowsOf(db) == beforeSavepoint);
    EXPECT_EQ(query(db, "PRAGMA integrity_check"), "ok");
  }
  exec(db, "RELEASE s");
  exec(db, "COMMIT");
  EXPECT_TRUE(rowsOf(db) == beforeSavepoint);
  exec(db, "DELETE FROM t WHERE a % 2 = 1");
  EXPECT_TRUE(rowsOf(db) == committed);
  ostrel3_close(db);
}

// A write fails (once, from then on, or with a full disk) while a multi-row INSERT splits
// pages inside BEGIN ... COMMIT, with a cache small enough that the statement writes pages
// out: the error ends the transaction; the connection and the file hold the last commit,
// pass the integrity check, and take a new transaction.
struct WriteFault {
  const char* name;
  bool persistent;
  bool diskFull;
};

TEST_F(StmtAtomicityTest, FailedWriteInAStatementLeavesTheLastCommit) {
  ostrel3_vfs* vfs = FaultVfs::install();
  ASSERT_NE(vfs, nullptr);
  const WriteFault faults[] = {
      {"once", false, false}, {"from then on", true, false}, {"disk full", true, true}};
  int n = 0;
  for (const WriteFault& wf : faults) {
    for (int64_t nth = 1; nth < 400; nth += 13) {
      SCOPED_TRACE(std::string(wf.name) + ", write " + std::to_string(nth));
      std::string file = path("w" + std::to_string(n++) + ".db");
      FaultVfs::reset();
      ostrel3_conn* db = nullptr;
      ASSERT_EQ(
          ostrel3_open_v2(file.c_str(), &db, OSTREL_OPEN_READWRITE | OSTREL_OPEN_CREATE, "fault"),
          OSTREL_RC_OK);
      exec(db, "PRAGMA page_size = 1024");
      exec(db, "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT NOT NULL)");
      exec(db, "BEGIN");
      insertEach(db, 0, 1500, 2, 0);
      exec(db, "COMMIT");
      const std::string committed = rowsOf(db);
      exec(db, "PRAGMA cache_size = 4");
      exec(db, "BEGIN");
      insertEach(db, 1, 400, 4, 1);
      FaultVfs::failAt(FaultKind::kWrite, nth, wf.persistent, wf.diskFull);
      char* err = nullptr;
      int rc =
          ostrel3_exec(db, "INSERT INTO t SELECT a + 3001, b || b FROM t", nullptr, nullptr, &err);
      ostrel3_free(err);
      bool fired = FaultVfs::fired();
      FaultVfs::reset();
      if (!fired) {
        // The statement made fewer writes than nth: nothing more to fail.
        EXPECT_EQ(rc, OSTREL_RC_OK);
        ostrel3_close(db);
        break;
      }
      if (rc == OSTREL_RC_OK) {
        // The failed write was one the statement could do without (none is): say so.
        ADD_FAILURE() << "a failed write went unreported";
      } else {
        EXPECT_EQ(rc & 0xff, wf.diskFull ? OSTREL_RC_FULL : OSTREL_RC_IOERR);
        EXPECT_EQ(ostrel3_get_autocommit(db), 1) << "the transaction must have ended";
      }
      EXPECT_TRUE(rowsOf(db) == committed);
      EXPECT_EQ(query(db, "PRAGMA integrity_check"), "ok");
      exec(db, "INSERT INTO t VALUES(100001, 'after')");
      EXPECT_EQ(query(db, "SELECT count(*) FROM t WHERE a = 100001"), "1");
      ostrel3_close(db);
      if (HasFailure()) return;
    }
  }
}

}  // namespace
