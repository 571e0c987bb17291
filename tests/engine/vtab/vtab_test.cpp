// Virtual tables: the series extension loaded as a shared library, and a recording module
// that shows what the engine hands to xBestIndex and xFilter and when it creates, connects,
// disconnects and destroys tables.
#include <unistd.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel3.h"

namespace {

// Runs sql and returns its rows as "a|b" lines, or "error: message".
std::string query(ostrel3_conn* db, const std::string& sql) {
  std::string out;
  char* err = nullptr;
  int rc = ostrel3_exec(
      db, sql.c_str(),
      [](void* arg, int n, char** vals, char**) {
        std::string* o = static_cast<std::string*>(arg);
        for (int i = 0; i < n; i++) {
          if (i) *o += '|';
          *o += vals[i] ? vals[i] : "NULL";
        }
        *o += '\n';
        return 0;
      },
      &out, &err);
  if (rc != OSTREL_RC_OK) {
    // A failure replaces whatever rows the callback had already added, so a caller compares either
    // complete rows or one error line, never a mixture.
    out = std::string("error: ") + (err ? err : "?");
  }
  // This line is reached on success too, with err still null unless the engine set it. The message
  // has been copied into out by now.
  ostrel3_free(err);
  return out;
}

class SeriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ostrel3_open(":memory:", &db_), OSTREL_RC_OK);
    ostrel3_enable_load_extension(db_, 1);
    char* err = nullptr;
    ASSERT_EQ(ostrel3_load_extension(db_, SERIES_EXT_PATH, nullptr, &err), OSTREL_RC_OK)
        << (err ? err : "");
  }
  void TearDown() override {
    // Each test on this fixture ends with the check, so whatever tables it created or dropped are
    // covered as well. It needs the connection open and so comes before the close.
    EXPECT_EQ(query(db_, "PRAGMA integrity_check"), "ok\n");
    ostrel3_close(db_);
  }
  ostrel3_conn* db_ = nullptr;
};

TEST_F(SeriesTest, TableAndFunctionForms) {
  // Each entry pairs one statement with the exact text query() gives for it. Rowids number the
  // generated values before WHERE filters them: 7, 8, 9 get 1, 2, 3, so dropping 8 leaves 7|1 and
  // 9|3. In the case near the integer limit, adding step 5 to the start would pass the largest
  // 64-bit value, so one row is expected.
  struct Case {
    const char* sql;
    const char* rows;
  } cases[] = {
      {"SELECT group_concat(value) FROM series(1, 5)", "1,2,3,4,5\n"},
      {"SELECT group_concat(value) FROM series(0, 10, 4)", "0,4,8\n"},
      {"SELECT group_concat(value) FROM series(10, 1, -3)", "10,7,4,1\n"},
      {"SELECT count(*) FROM series(5, 4)", "0\n"},
      {"SELECT count(*) FROM series(1, NULL)", "0\n"},
      // Near the end of the integer range the series stops instead of wrapping.
      {"SELECT count(*) FROM series(9223372036854775806, 9223372036854775807, 5)", "1\n"},
      {"SELECT value, rowid FROM series(7, 9) WHERE value <> 8", "7|1\n9|3\n"},
      // Hidden columns are left out of "*" but can be named.
      {"SELECT * FROM series(1, 2)", "1\n2\n"},
      {"SELECT value, start, stop, step FROM series(1, 3, 2)", "1|1|3|2\n3|1|3|2\n"},
      // Arguments may come from an outer row (a correlated join).
      {"SELECT x, count(value) FROM (SELECT 1 AS x UNION ALL SELECT 3) JOIN series(1, x) "
       "GROUP BY x",
       "1|1\n3|3\n"},
      {"SELECT x, value FROM (SELECT 0 AS x) LEFT JOIN series(1, x)", "0|NULL\n"},
      {"SELECT value FROM series(1, 2, 3, 4)", "error: too many arguments on series() - max 3"},
  };
  // The statement is added to the failure message because every case fails on this same source
  // line.
  for (const Case& c : cases) EXPECT_EQ(query(db_, c.sql), c.rows) << c.sql;
}

TEST_F(SeriesTest, CreatedTableUsesItsArgumentsUnlessConstrained) {
  // A statement without result rows gives an empty string, so comparing with "" also proves that
  // no error came back.
  ASSERT_EQ(query(db_, "CREATE VIRTUAL TABLE s USING series(1, 4)"), "");
  EXPECT_EQ(query(db_, "SELECT group_concat(value) FROM s"), "1,2,3,4\n");
  // A constraint on a hidden column replaces just that argument: start becomes 3 while stop stays
  // at the declared 4, which gives 3,4.
  EXPECT_EQ(query(db_, "SELECT group_concat(value) FROM s WHERE start = 3"), "3,4\n");
  // Step 2 over the declared 1 to 4 gives 1 and 3, and the ordinary condition on value then leaves
  // 3.
  EXPECT_EQ(query(db_, "SELECT group_concat(value) FROM s WHERE step = 2 AND value > 1"), "3\n");
  EXPECT_EQ(query(db_, "SELECT sql, rootpage FROM ostrel_master WHERE name = 's'"),
            "CREATE VIRTUAL TABLE s USING series(1, 4)|0\n");
  EXPECT_EQ(query(db_, "EXPLAIN QUERY PLAN SELECT value FROM s WHERE start = 2 AND stop = 3"),
            "1|0|0|SCAN s VIRTUAL TABLE INDEX 3:\n");
  // Only value is listed. The hidden columns start, stop and step do not show up here, just as
  // they do not in "*".
  EXPECT_EQ(query(db_, "PRAGMA table_info(s)"), "0|value||0|NULL|0\n");
  EXPECT_EQ(query(db_, "INSERT INTO s VALUES(1)"), "error: table s may not be modified");
  EXPECT_EQ(query(db_, "CREATE INDEX si ON s(value)"), "error: virtual tables may not be indexed");
  EXPECT_EQ(query(db_, "CREATE VIRTUAL TABLE s USING series(1, 2)"),
            "error: table s already exists");
  EXPECT_EQ(query(db_, "CREATE VIRTUAL TABLE bad USING series(x)"),
            "error: series: argument 1 is not an integer: x");
  EXPECT_EQ(query(db_, "CREATE VIRTUAL TABLE m USING nomodule"), "error: no such module: nomodule");
  // Of the CREATE statements above only the first succeeded. One schema row shows that the failed
  // ones left nothing behind.
  EXPECT_EQ(query(db_, "SELECT count(*) FROM ostrel_master"), "1\n");
  EXPECT_EQ(query(db_, "DROP TABLE s"), "");
  EXPECT_EQ(query(db_, "SELECT count(*) FROM ostrel_master"), "0\n");
  EXPECT_EQ(query(db_, "SELECT * FROM s"), "error: no such table: s");
}

// A module that records the calls it gets.
struct Log {
  // Holds create, connect, filter, disconnect and destroy in order of arrival. Planning, opening,
  // stepping and closing cursors are not logged here, so exact comparisons of this list need not
  // allow for them.
  std::vector<std::string> calls;
  std::vector<std::string> constraints;  // per xBestIndex: "col op" of each constraint
  std::vector<long long> filterArgs;
};
// The module's callbacks are plain functions that reach the log through this pointer. It must
// point to a live Log before a statement can create, connect or query a rec table, and while such
// a table is still connected.
Log* gLog = nullptr;

// The base is the first member, so the ostrel3_vtab pointer handed to the engine can be cast back
// to RecTable when the table is deleted.
struct RecTable {
  ostrel3_vtab base;
};
// Laid out like RecTable for the same cast. Here i is the current row, counted from 1 once
// recFilter has run, and n is the last row.
struct RecCursor {
  ostrel3_vtab_cursor base;
  long long i = 0, n = 0;
};

int recCreate(ostrel3_conn* db, void*, int argc, const char* const* argv, ostrel3_vtab** pp,
              char**) {
  gLog->calls.push_back(std::string("create ") + argv[2] + " " + std::to_string(argc));
  // The order of declaration fixes the column numbers used below: a is 0, b is 1 and the hidden n
  // is 2. recConnect has to declare the same columns.
  ostrel3_declare_vtab(db, "CREATE TABLE x(a INTEGER, b TEXT, n HIDDEN)");
  *pp = &(new RecTable)->base;
  return OSTREL_RC_OK;
}
int recConnect(ostrel3_conn* db, void*, int, const char* const* argv, ostrel3_vtab** pp, char**) {
  gLog->calls.push_back(std::string("connect ") + argv[1] + "." + argv[2]);
  ostrel3_declare_vtab(db, "CREATE TABLE x(a INTEGER, b TEXT, n HIDDEN)");
  *pp = &(new RecTable)->base;
  return OSTREL_RC_OK;
}
int recBestIndex(ostrel3_vtab*, ostrel3_index_info* info) {
  std::string c;
  int next = 0;
  for (int i = 0; i < info->nConstraint; i++) {
    c += std::to_string(info->aConstraint[i].iColumn) + ":" +
         std::to_string(info->aConstraint[i].op) + " ";
    // The hidden column n (2) and a = ? (column 0) go to xFilter; n is enforced here.
    if (info->aConstraint[i].iColumn == 2 ||
        (info->aConstraint[i].iColumn == 0 &&
         info->aConstraint[i].op == OSTREL_INDEX_CONSTRAINT_EQ)) {
      // Argument positions count from 1, in the order the constraints arrive. For n = 7 AND a = 2,
      // n gets position 1 and a gets 2, so recFilter receives 7 and then 2.
      info->aConstraintUsage[i].argvIndex = ++next;
      info->aConstraintUsage[i].omit = info->aConstraint[i].iColumn == 2;
    }
  }
  gLog->constraints.push_back(c);
  info->idxNum = next;
  // The string is allocated for this call, and the flag below hands the job of freeing it to the
  // engine. With two arguments it is "rec2", which recFilter logs.
  info->idxStr = ostrel3_mprintf("rec%d", next);
  info->needToFreeIdxStr = 1;
  info->estimatedRows = 10;
  return OSTREL_RC_OK;
}
int recDisconnect(ostrel3_vtab* v) {
  gLog->calls.push_back("disconnect");
  delete reinterpret_cast<RecTable*>(v);
  return OSTREL_RC_OK;
}
// Frees the table just as recDisconnect does. Only the logged word differs, which lets the test
// tell a dropped table from a released one.
int recDestroy(ostrel3_vtab* v) {
  gLog->calls.push_back("destroy");
  delete reinterpret_cast<RecTable*>(v);
  return OSTREL_RC_OK;
}
int recOpen(ostrel3_vtab*, ostrel3_vtab_cursor** pp) {
  *pp = &(new RecCursor)->base;
  return OSTREL_RC_OK;
}
int recClose(ostrel3_vtab_cursor* c) {
  delete reinterpret_cast<RecCursor*>(c);
  return OSTREL_RC_OK;
}
int recFilter(ostrel3_vtab_cursor* c, int idxNum, const char* idxStr, int argc,
              ostrel3_value** argv) {
  RecCursor* rc = reinterpret_cast<RecCursor*>(c);
  gLog->calls.push_back("filter " + std::to_string(idxNum) + " " + (idxStr ? idxStr : "-"));
  for (int i = 0; i < argc; i++) gLog->filterArgs.push_back(ostrel3_value_int64(argv[i]));
  // Every filter call starts again at row 1, so one cursor can be scanned repeatedly. recNext
  // moves i on to 4, where recEof reports the end.
  rc->i = 1;
  rc->n = 3;  // rows a = 1, 2, 3, whatever the arguments
  return OSTREL_RC_OK;
}
int recNext(ostrel3_vtab_cursor* c) {
  reinterpret_cast<RecCursor*>(c)->i++;
  return OSTREL_RC_OK;
}
int recEof(ostrel3_vtab_cursor* c) {
  RecCursor* rc = reinterpret_cast<RecCursor*>(c);
  return rc->i > rc->n;
}
int recColumn(ostrel3_vtab_cursor* c, ostrel3_context* ctx, int i) {
  RecCursor* rc = reinterpret_cast<RecCursor*>(c);
  if (i == 0) ostrel3_result_int64(ctx, rc->i);
  // Row i has i letters, so row 2 gives "xx". The string is a temporary that dies at the end of
  // this statement, hence the request for a copy.
  if (i == 1)
    ostrel3_result_text(ctx, std::string(size_t(rc->i), 'x').c_str(), -1, OSTREL_TRANSIENT);
  if (i == 2) ostrel3_result_int64(ctx, 99);
  return OSTREL_RC_OK;
}
// Ten times the value of a, so that a mix-up of rowid and column a would show in the results.
int recRowid(ostrel3_vtab_cursor* c, ostrel3_int64* r) {
  *r = reinterpret_cast<RecCursor*>(c)->i * 10;
  return OSTREL_RC_OK;
}

const ostrel3_module kRecModule = {0,          recCreate, recConnect, recBestIndex, recDisconnect,
                                   recDestroy, recOpen,   recClose,   recFilter,    recNext,
                                   recEof,     recColumn, recRowid,   nullptr};

TEST(VtabModule, LifecycleConstraintsAndFilterArguments) {
  Log log;
  gLog = &log;
  // A file is needed because the test closes the database and opens it again. The process id keeps
  // parallel runs apart.
  std::string path =
      ::testing::TempDir() + "vtab_lifecycle_" + std::to_string(::getpid()) + ".db";
  std::remove(path.c_str());
  ostrel3_conn* db = nullptr;
  ASSERT_EQ(ostrel3_open(path.c_str(), &db), OSTREL_RC_OK);
  // Outside xCreate / xConnect there is no table to declare.
  EXPECT_EQ(ostrel3_declare_vtab(db, "CREATE TABLE x(a)"), OSTREL_RC_MISUSE);
  ASSERT_EQ(ostrel3_create_module(db, "rec", &kRecModule, nullptr), OSTREL_RC_OK);
  ASSERT_EQ(query(db, "CREATE VIRTUAL TABLE r USING rec(p, q)"), "");
  ASSERT_EQ(log.calls.size(), 2u);
  EXPECT_EQ(log.calls[0], "create r 5");  // module, database, table, then the two arguments
  // The table made by CREATE is released at once. The first query therefore has to connect, which
  // the next block checks.
  EXPECT_EQ(log.calls[1], "disconnect");
  log.calls.clear();

  EXPECT_EQ(query(db, "SELECT a, b, rowid FROM r WHERE n = 7 AND a = 2 + 0 AND b > 'a'"),
            "2|xx|20\n");
  EXPECT_EQ(log.calls[0], "connect main.r");
  // Each entry is column:operator, in the order of the WHERE terms. The term on b is offered to
  // the module too, but gets no argument position and is left to the engine.
  EXPECT_EQ(log.constraints.back(), "2:2 0:2 1:4 ");
  EXPECT_EQ(log.calls.back(), "filter 2 rec2");
  EXPECT_EQ(log.filterArgs, (std::vector<long long>{7, 2}));
  // n = 7 was left to the module (omit): it reports 99 for n and the row still comes out;
  // a = 2 was not omitted, so the engine checks it again on each row.
  EXPECT_EQ(query(db, "SELECT count(*) FROM r WHERE n = 7"), "3\n");
  EXPECT_EQ(query(db, "SELECT * FROM r ORDER BY a DESC"), "3|xxx\n2|xx\n1|x\n");
  // The module returns rows 1, 2 and 3 although it is asked for a = 5. The engine's own check
  // rejects them all, and the outer join then supplies the NULL row.
  EXPECT_EQ(query(db, "SELECT t.x, r.a FROM (SELECT 5 AS x) t LEFT JOIN r ON r.a = t.x"),
            "5|NULL\n");

  // Closing disconnects the connected table; the next connection connects again.
  log.calls.clear();
  ostrel3_close(db);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"disconnect"}));
  ASSERT_EQ(ostrel3_open(path.c_str(), &db), OSTREL_RC_OK);
  EXPECT_EQ(query(db, "SELECT count(*) FROM r"), "error: no such module: rec");
  // Dropping needs the module as well, since its destroy callback has to run. The failed attempt
  // keeps the table, as the successful drop below shows.
  EXPECT_EQ(query(db, "DROP TABLE r"), "error: no such module: rec");
  ASSERT_EQ(ostrel3_create_module(db, "rec", &kRecModule, nullptr), OSTREL_RC_OK);
  log.calls.clear();
  EXPECT_EQ(query(db, "DROP TABLE r"), "");
  // A drop on a fresh connection first connects the table. Destroy then frees it, so no disconnect
  // follows, neither here nor at the close below.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"connect main.r", "destroy"}));
  EXPECT_EQ(query(db, "SELECT count(*) FROM ostrel_master"), "0\n");
  EXPECT_EQ(query(db, "PRAGMA integrity_check"), "ok\n");
  log.calls.clear();
  ostrel3_close(db);
  EXPECT_TRUE(log.calls.empty());
  std::remove(path.c_str());
  // The log is a local variable of this test, so the pointer must not outlive it.
  gLog = nullptr;
}

}  // namespace
