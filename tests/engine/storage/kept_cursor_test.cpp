// A prepared INSERT run row after row keeps its write cursor open between runs. Whatever
// else happens between two runs (other writes to the table, deletes that free its pages,
// savepoint rollbacks, transaction ends, schema changes, failed runs), the rows must come
// out as they do when every run opens a new cursor: the same random sequence is applied to
// one connection through a statement prepared once and to another through a statement
// prepared anew for every row, and both tables must hold the same rows after every step.
#include <random>
#include <string>
#include <vector>

#include "../api/api_test_util.h"

namespace {

using apitest::query;

class KeptCursorTest : public apitest::ScratchDir {};

int run(ostrel3_conn* db, const std::string& sql) {
  char* err = nullptr;
  int rc = ostrel3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  ostrel3_free(err);
  return rc;
}

TEST_F(KeptCursorTest, RowsMatchAStatementPreparedForEveryRow) {
  ostrel3_conn* kept = nullptr;
  ostrel3_conn* fresh = nullptr;
  ASSERT_EQ(ostrel3_open(path("kept.db").c_str(), &kept), OSTREL_RC_OK);
  ASSERT_EQ(ostrel3_open(path("fresh.db").c_str(), &fresh), OSTREL_RC_OK);
  const char* setup =
      "PRAGMA page_size = 1024; PRAGMA cache_size = 8;"
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE, c);"
      "CREATE TABLE other(x);";
  ASSERT_EQ(run(kept, setup), OSTREL_RC_OK);
  ASSERT_EQ(run(fresh, setup), OSTREL_RC_OK);
  const char* insertSql = "INSERT INTO t(a, b, c) VALUES(?1, ?2, ?3)";
  ostrel3_statement* ins = nullptr;
  ASSERT_EQ(ostrel3_prepare_v2(kept, insertSql, -1, &ins, nullptr), OSTREL_RC_OK);

  // What may happen between two runs of the INSERT, to both connections alike.
  const std::vector<std::string> between = {
      "SELECT count(*), sum(a) FROM t",
      "INSERT INTO t(b, c) SELECT b || 'x', c FROM t WHERE a % 7 = 0 AND length(b) < 40",
      "DELETE FROM t WHERE a > (SELECT max(a) FROM t) - 30",
      "DELETE FROM t WHERE a % 3 = 0",
      "UPDATE t SET c = 'updated' WHERE a = (SELECT max(a) FROM t)",
      "SAVEPOINT s; INSERT INTO t(b, c) VALUES('sp' || random(), 1); ROLLBACK TO s; RELEASE s",
      "INSERT INTO other SELECT zeroblob(300) FROM t LIMIT 20",
      "COMMIT; BEGIN",
      "ROLLBACK; BEGIN",
      "DELETE FROM t",
      "DROP TABLE t; CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE, c)",
      // The new t gets another root page: the old one goes to tmp, then to the free list.
      "DROP TABLE t; CREATE TABLE tmp(x); CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE, c);"
      "DROP TABLE tmp",
      "CREATE INDEX IF NOT EXISTS tc ON t(c)",
      "DROP INDEX IF EXISTS tc",
  };
  std::mt19937_64 rng(11);
  ASSERT_EQ(run(kept, "BEGIN"), OSTREL_RC_OK);
  ASSERT_EQ(run(fresh, "BEGIN"), OSTREL_RC_OK);
  int64_t serial = 0;
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    if (rng() % 12 != 0) {
      // A run of the INSERT: no rowid (the end of the table), a rowid past the end, one
      // that may fall between rows or be taken, and now and then a taken b (it fails).
      int how = int(rng() % 4);
      std::string a = how == 0   ? "NULL"
                      : how == 1 ? "(SELECT ifnull(max(a), 0) + 5 FROM t)"
                                 : std::to_string(rng() % 2000);
      std::string b = rng() % 20 == 0 ? "'b" + std::to_string(serial / 2) + "'"
                                      : "'b" + std::to_string(serial) + "'";
      ++serial;
      std::string c = std::string(size_t(rng() % 60), 'c');
      // The kept statement binds what the fresh one is given as literals.
      std::string aValue = query(kept, "SELECT " + a);
      ostrel3_reset(ins);
      ostrel3_clear_bindings(ins);
      if (aValue != "NULL") ostrel3_bind_int64(ins, 1, std::stoll(aValue));
      std::string bText = b.substr(1, b.size() - 2);
      ostrel3_bind_text(ins, 2, bText.c_str(), -1, OSTREL_TRANSIENT);
      ostrel3_bind_text(ins, 3, c.c_str(), -1, OSTREL_TRANSIENT);
      int rcKept = ostrel3_step(ins);
      ostrel3_reset(ins);
      int rcFresh =
          run(fresh, "INSERT INTO t(a, b, c) VALUES(" + aValue + ", " + b + ", '" + c + "')");
      ASSERT_EQ(rcKept == OSTREL_RC_DONE, rcFresh == OSTREL_RC_OK)
          << "a " << aValue << " b " << b << ": " << ostrel3_errmsg(kept);
    } else {
      const std::string& sql = between[size_t(rng() % between.size())];
      ASSERT_EQ(run(kept, sql), run(fresh, sql)) << sql;
    }
    if (step % 25 == 0 || rng() % 10 == 0) {
      ASSERT_EQ(query(kept, "SELECT a, b, c FROM t ORDER BY a"),
                query(fresh, "SELECT a, b, c FROM t ORDER BY a"));
    }
    if (step % 500 == 0) {
      ASSERT_EQ(query(kept, "PRAGMA integrity_check"), "ok");
    }
  }
  ASSERT_EQ(run(kept, "COMMIT"), OSTREL_RC_OK);
  ASSERT_EQ(run(fresh, "COMMIT"), OSTREL_RC_OK);
  ostrel3_finalize(ins);
  EXPECT_EQ(query(kept, "SELECT a, b, c FROM t ORDER BY a"),
            query(fresh, "SELECT a, b, c FROM t ORDER BY a"));
  EXPECT_EQ(query(kept, "PRAGMA integrity_check"), "ok");
  ostrel3_close(kept);
  ostrel3_close(fresh);
}

}  // namespace
