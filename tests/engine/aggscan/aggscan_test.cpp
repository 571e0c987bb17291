// Aggregate scans: `SELECT <aggregates> FROM t` compiles to a loop of only Column and AggStep
// over one cursor, which the VM runs row after row without its dispatch. The same
// aggregates with a filter that is always true (`WHERE rowid IS NOT NULL`) put another op in
// the loop and so go through the general interpreter. Both must give the same values and the
// same errors on every kind of data: NULLs, mixed storage classes, integers near the 64-bit
// limits, empty tables, rows on overflow pages, records with fewer columns than the table.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "api_test_util.h"

namespace {

using apitest::exec;
using apitest::query;

// The opcodes of sql's program from its first Rewind to the Next that closes the loop,
// joined by spaces; empty when the build does not list programs.
std::string loopOps(ostrel3_conn* db, const std::string& sql) {
  ostrel3_statement* st = nullptr;
  if (ostrel3_prepare_v2(db, ("EXPLAIN " + sql).c_str(), -1, &st, nullptr) != OSTREL_RC_OK) {
    return "prepare failed";
  }
  std::vector<std::string> ops;
  while (ostrel3_step(st) == OSTREL_RC_ROW) {
    const unsigned char* op = ostrel3_column_text(st, 1);
    ops.push_back(op ? reinterpret_cast<const char*>(op) : "");
  }
  ostrel3_finalize(st);
  std::string out;
  bool in = false;
  for (const std::string& op : ops) {
    if (op == "Rewind") in = true;
    if (!in) continue;
    out += (out.empty() ? "" : " ") + op;
    if (op == "Next") break;
  }
  return out;
}

bool onlyColumnsAndAggSteps(const std::string& loop) {
  std::string body = loop;
  for (const char* op : {"Rewind", "Next", "Column", "AggStep", " "}) {
    for (size_t at; (at = body.find(op)) != std::string::npos;) body.erase(at, strlen(op));
  }
  return body.empty() && !loop.empty();
}

class AggScanTest : public apitest::ScratchDir {
 protected:
  void SetUp() override {
    apitest::ScratchDir::SetUp();
    file_ = path("agg.db");
    ASSERT_EQ(ostrel3_open(file_.c_str(), &db_), OSTREL_RC_OK);
  }
  void TearDown() override {
    EXPECT_EQ(ostrel3_close(db_), OSTREL_RC_OK);
    apitest::ScratchDir::TearDown();
  }

  // The aggregates over t by the scan-loop runner, after checking that they agree with the
  // general interpreter (and that the two programs have the shapes that choose each).
  std::string agg(const std::string& aggs) {
    std::string fast = "SELECT " + aggs + " FROM t";
    std::string general = fast + " WHERE rowid IS NOT NULL";
    std::string fastLoop = loopOps(db_, fast);
    if (fastLoop != "") {
      EXPECT_TRUE(onlyColumnsAndAggSteps(fastLoop)) << fast << ": " << fastLoop;
      EXPECT_FALSE(onlyColumnsAndAggSteps(loopOps(db_, general))) << general;
    }
    std::string got = query(db_, fast);
    EXPECT_EQ(got, query(db_, general)) << aggs;
    return got;
  }

  std::string file_;
  ostrel3_conn* db_ = nullptr;
};

// Each data set, with aggregates whose values were worked out by hand. Every line also
// compares with the general interpreter.
TEST_F(AggScanTest, FastLoopAgreesWithTheInterpreterAndTheHandValues) {
  struct Case {
    const char* rows;  // VALUES list for t(a, b, c); empty: no rows
    const char* aggs;
    const char* want;
  } cases[] = {
      // Empty table: count 0, sum and avg NULL, total 0.0.
      {"", "count(*), count(a), sum(a), avg(a), total(a)", "0|0|NULL|NULL|0.0"},
      // NULLs only, and NULLs among numbers.
      {"(NULL, NULL, NULL), (NULL, NULL, NULL)", "count(*), count(a), sum(a), avg(a), total(a)",
       "2|0|NULL|NULL|0.0"},
      {"(1, NULL, NULL), (NULL, 'x', 2.5), (3, NULL, NULL)",
       "count(*), count(a), sum(a), avg(a), count(c), sum(c)", "3|2|4|2.0|1|2.5"},
      // Integers and reals mixed: the sum turns real at the first real.
      {"(1, 0, 0), (2.5, 0, 0), (3, 0, 0)", "sum(a), avg(a), total(a)",
       "6.5|2.1666666666666665|6.5"},
      // Text and blobs count by their numeric prefix ('abc' as 0, x'3132' as 12).
      {"('12', 0, 0), ('3.5', 0, 0), ('abc', 0, 0), (x'3132', 0, 0), (1, 0, 0)",
       "count(a), sum(a), total(a)", "5|28.5|28.5"},
      {"('7', 0, 0), (' 8 ', 0, 0), (-3, 0, 0)", "sum(a), typeof(sum(a))", "12|integer"},
      // The largest integers: exact while they fit, then "integer overflow".
      {"(9223372036854775807, 0, 0), (-1, 0, 0), (1, 0, 0)", "sum(a)", "9223372036854775807"},
      {"(9223372036854775807, 0, 0), (1, 0, 0), (-1, 0, 0)", "sum(a)", "ERROR: 1 integer overflow"},
      {"(-9223372036854775808, 0, 0), (-1, 0, 0)", "count(a)", "2"},
      {"(-9223372036854775808, 0, 0), (-1, 0, 0)", "sum(a)", "ERROR: 1 integer overflow"},
      {"(-9223372036854775808, 0, 0), (-1, 0, 0)", "total(a) = -9223372036854775809.0, avg(a) < 0",
       "1|1"},
      // Around 2^53, where float sums stop being exact: the integer sum stays exact.
      {"(9007199254740991, 0, 0), (1, 0, 0), (1, 0, 0)", "sum(a), total(a) = 9007199254740992.0",
       "9007199254740993|1"},
      {"(9007199254740992, 0, 0), (-9007199254740992, 0, 0), (5, 0, 0)", "sum(a), total(a), avg(a)",
       "5|5.0|1.6666666666666667"},
      {"(4503599627370496, 0, 0), (4503599627370496, 0, 0), (0.5, 0, 0)",
       "sum(a) = 9007199254740992.0, typeof(sum(a))", "1|real"},
      // Once a real comes, the sum is the float sum of every input as a double: 2^60 + 1
      // reads as 2^60, so the ones are lost, not kept from the exact integer sum.
      {"(1152921504606846977, 0, 0), (-1152921504606846976, 0, 0), (0.5, 0, 0)", "sum(a), total(a)",
       "0.5|0.5"},
      {"(1152921504606846977, 0, 0), (-1152921504606846976, 0, 0), (2, 0, 0)", "sum(a), total(a)",
       "3|3.0"},
      // The integer sum overflowed, and a real came after: sum is real, not an error.
      {"(9223372036854775807, 0, 0), (9223372036854775807, 0, 0), (0.5, 0, 0)",
       "typeof(sum(a)), sum(a) > 1.8e19", "real|1"},
      // Values of every integer width.
      {"(0, 0, 0), (1, 0, 0), (-128, 0, 0), (32767, 0, 0), (-8388608, 0, 0), (2147483647, 0, 0), "
       "(140737488355327, 0, 0), (-140737488355328, 0, 0), (72057594037927936, 0, 0)",
       "count(*), sum(a)", "9|72057596177055614"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rows) + " / " + c.aggs);
    exec(db_, "DROP TABLE IF EXISTS t; CREATE TABLE t(a, b, c)");
    if (*c.rows) exec(db_, std::string("INSERT INTO t VALUES ") + c.rows);
    EXPECT_EQ(agg(c.aggs), c.want);
  }
}

// Integers of every stored width and both signs, with the column first in a one-column
// row (its value just past a two-byte header), and after texts of different lengths.
TEST_F(AggScanTest, IntegerWidthsAtEveryOffset) {
  // The least and greatest value of each width: 1, 2, 3, 4, 6 and 8 bytes.
  const char* extremes =
      "(127), (-128), (32767), (-32768), (8388607), (-8388608), (2147483647), (-2147483648), "
      "(140737488355327), (-140737488355328), (9223372036854775807), (-9223372036854775808)";
  struct Case {
    const char* table;
    const char* rows;  // VALUES list for the table
    const char* want;  // count(a), sum(a), avg(a), total(a), by hand
  } cases[] = {
      {"t(a)", extremes, "12|-6|-0.5|-6.0"},
      {"t(a)", "(-1), (1), (-2), (0), (100), (-100), (5.5), (NULL)", "7|3.5|0.5|3.5"},
      {"t(b, a)", "('', -1), ('', 300), ('', -70000), ('', 5.5), ('x', NULL)",
       "4|-69695.5|-17423.875|-69695.5"},
      {"t(b, a)", "('abcdefghij', -5), ('abc', 70000), ('', -9000000000), ('abcdefghijklmnop', 2)",
       "4|-8999930003|-2249982500.75|-8999930003.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " " + c.rows);
    exec(db_, std::string("DROP TABLE IF EXISTS t; CREATE TABLE ") + c.table);
    if (std::string(c.table) == "t(a)") {
      exec(db_, std::string("INSERT INTO t VALUES ") + c.rows);
    } else {
      exec(db_, std::string("INSERT INTO t(b, a) VALUES ") + c.rows);
    }
    EXPECT_EQ(agg("count(a), sum(a), avg(a), total(a)"), c.want);
  }
  // The extremes after a text: the same values at other offsets.
  exec(db_, "DROP TABLE t; CREATE TABLE t(b, a)");
  exec(db_, std::string("CREATE TABLE e(a); INSERT INTO e VALUES ") + extremes);
  exec(db_, "INSERT INTO t SELECT substr('abcdefgh', 1, rowid % 9), a FROM e");
  EXPECT_EQ(agg("count(a), sum(a), avg(a), total(a)"), "12|-6|-0.5|-6.0");
}

// Rows on overflow pages between short ones, with numbers after the long text. (Records
// shorter than the table are covered by the VM's own tests, which write them directly.)
TEST_F(AggScanTest, OverflowRows) {
  exec(db_, "CREATE TABLE t(a, b, c)");
  exec(db_, "INSERT INTO t VALUES (1, 'short', 1.5)");
  exec(db_, "INSERT INTO t VALUES (2, hex(zeroblob(10000)), 2.5)");
  exec(db_, "INSERT INTO t VALUES (3, 'short', NULL)");
  exec(db_, "INSERT INTO t VALUES (4, zeroblob(3000), 4)");
  EXPECT_EQ(agg("count(*), sum(a), sum(c), avg(c), count(b), total(b)"),
            "4|10|8.0|2.6666666666666665|4|0.0");
}

// Many leaves, rows of alternating shapes (integers of changing width, reals stored as
// integers), so the loop crosses leaf boundaries and meets each header kind.
TEST_F(AggScanTest, ManyLeavesOfMixedRows) {
  exec(db_, "CREATE TABLE t(a INTEGER, b TEXT, c REAL)");
  exec(db_,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
       "INSERT INTO t SELECT CASE WHEN i % 7 = 0 THEN NULL ELSE i * (i % 5) END, "
       "printf('%020d', i), CASE WHEN i % 3 = 0 THEN 'n' || i ELSE i * 0.5 END FROM n");
  // a: sum over i not divisible by 7 of i * (i % 5); worked out separately below.
  std::string want = query(db_,
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                           "WHERE i < 20000) SELECT sum(CASE WHEN i % 7 = 0 THEN 0 ELSE "
                           "i * (i % 5) END) FROM n");
  EXPECT_EQ(agg("count(*), count(a), sum(a)"), "20000|17143|" + want);
  agg("count(c), sum(c), avg(c), total(c), avg(a), total(a), count(b)");
  // The loop as a subquery run once per row of an outer scan.
  exec(db_, "CREATE TABLE u(k); INSERT INTO u VALUES (1), (2), (3)");
  EXPECT_EQ(query(db_, "SELECT k, (SELECT sum(a) FROM t) FROM u"),
            "1|" + want + "\n2|" + want + "\n3|" + want);
  EXPECT_EQ(query(db_,
                  "SELECT k, (SELECT total(c) FROM t) = (SELECT total(c) FROM t WHERE rowid "
                  "IS NOT NULL) FROM u"),
            "1|1\n2|1\n3|1");
  // The same loop again in one transaction, and the cursor's rows read again by another
  // statement in between.
  exec(db_, "BEGIN");
  EXPECT_EQ(agg("count(*), count(a), sum(a)"), "20000|17143|" + want);
  exec(db_, "COMMIT");
}

// The statement's counters see the loop as the interpreter would run it: one full-scan
// step per row, and per row the body's four instructions (AggStep, Column, AggStep, Next),
// whether the rows come from one leaf or many.
TEST_F(AggScanTest, CountersCountEveryRow) {
  auto counters = [&](const char* sql, int* fullscan, int* vmSteps) {
    ostrel3_statement* st = nullptr;
    ASSERT_EQ(ostrel3_prepare_v2(db_, sql, -1, &st, nullptr), OSTREL_RC_OK);
    ASSERT_EQ(ostrel3_step(st), OSTREL_RC_ROW);
    *fullscan = ostrel3_stmt_status(st, OSTREL_STMTSTATUS_FULLSCAN_STEP, 0);
    *vmSteps = ostrel3_stmt_status(st, OSTREL_STMTSTATUS_VM_STEP, 0);
    ostrel3_finalize(st);
  };
  int baseSteps = 0;
  for (int n : {1, 2, 700, 5000}) {
    SCOPED_TRACE(n);
    exec(db_, "DROP TABLE IF EXISTS t; CREATE TABLE t(a INTEGER, b TEXT, c REAL)");
    exec(db_, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                  std::to_string(n) + ") INSERT INTO t SELECT i, printf('%020d', i), 0.5 FROM n");
    int fullscan = 0, steps = 0;
    counters("SELECT count(*), sum(a) FROM t", &fullscan, &steps);
    EXPECT_EQ(fullscan, n);
    if (n == 1) baseSteps = steps;
    EXPECT_EQ(steps - baseSteps, 4 * (n - 1));
    counters("SELECT count(*), sum(a) FROM t WHERE rowid IS NOT NULL", &fullscan, &steps);
    EXPECT_EQ(fullscan, n);
  }
}

// A damaged page fails the scan with the same error as the interpreter gives.
TEST_F(AggScanTest, DamagedPageGivesTheSameCorruptError) {
  exec(db_, "CREATE TABLE t(a INTEGER, b TEXT, c REAL)");
  exec(db_,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
       "INSERT INTO t SELECT i, printf('%020d', i), i * 0.25 FROM n");
  int pages = std::stoi(query(db_, "PRAGMA page_count"));
  int pageSize = std::stoi(query(db_, "PRAGMA page_size"));
  ASSERT_GT(pages, 10);
  EXPECT_EQ(ostrel3_close(db_), OSTREL_RC_OK);
  db_ = nullptr;
  // A byte in the middle of a page well inside the table.
  FILE* f = std::fopen(file_.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  long at = long(pages / 2) * pageSize + pageSize / 2;
  ASSERT_EQ(std::fseek(f, at, SEEK_SET), 0);
  int ch = std::fgetc(f);
  ASSERT_EQ(std::fseek(f, at, SEEK_SET), 0);
  std::fputc(ch ^ 0x5a, f);
  std::fclose(f);
  checked_.clear();  // the file stays damaged
  ASSERT_EQ(ostrel3_open(file_.c_str(), &db_), OSTREL_RC_OK);
  std::string got = query(db_, "SELECT count(*), sum(a), avg(c) FROM t");
  EXPECT_EQ(got.rfind("ERROR: ", 0), 0u) << got;
  EXPECT_NE(got.find("page"), std::string::npos) << got;
  EXPECT_EQ(got, query(db_, "SELECT count(*), sum(a), avg(c) FROM t WHERE rowid IS NOT NULL"));
}

// An interrupt from another thread stops the loop with "interrupted"; runs it does not
// reach still count every row.
TEST_F(AggScanTest, InterruptStopsTheLoop) {
  exec(db_, "CREATE TABLE t(a INTEGER, b TEXT, c REAL)");
  exec(db_,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
       "INSERT INTO t SELECT i, 'b', i * 0.5 FROM n");
  ostrel3_statement* st = nullptr;
  ASSERT_EQ(ostrel3_prepare_v2(db_, "SELECT count(*), sum(a) FROM t", -1, &st, nullptr),
            OSTREL_RC_OK);
  std::atomic<bool> stop{false};
  std::thread interrupter([&] {
    while (!stop.load()) {
      ostrel3_interrupt(db_);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  int interrupted = 0;
  for (int run = 0; run < 2000 && interrupted == 0; ++run) {
    int rc = ostrel3_step(st);
    if (rc == OSTREL_RC_ROW) {
      EXPECT_EQ(ostrel3_column_int64(st, 0), 100000);
      EXPECT_EQ(ostrel3_column_int64(st, 1), int64_t(100000) * 100001 / 2);
    } else {
      EXPECT_EQ(rc, OSTREL_RC_INTERRUPT);
      EXPECT_STREQ(ostrel3_errmsg(db_), "interrupted");
      ++interrupted;
    }
    ostrel3_reset(st);
  }
  stop.store(true);
  interrupter.join();
  ostrel3_finalize(st);
  EXPECT_EQ(interrupted, 1);
  EXPECT_EQ(query(db_, "SELECT count(*) FROM t"), "100000");
}

}  // namespace
