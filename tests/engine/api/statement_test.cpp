// Statements: prepare and its tail, bindings and column values of every type, reset and
// rebinding, results of failed steps, interrupts from another thread, statements whose
// schema changed under them, and ostrel3_exec.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api_test_util.h"

namespace {

using apitest::exec;
using apitest::query;

// The tests share one in-memory connection, opened in SetUp and closed in TearDown, where the
// close result is checked too. Statements made through prepare belong to the test, which finalizes
// them before it returns.
class StatementTest : public apitest::ScratchDir {
 protected:
  void SetUp() override {
    apitest::ScratchDir::SetUp();
    // A fatal failure in SetUp makes gtest skip the test body, so the tests use db_ without
    // checking it again.
    ASSERT_EQ(ostrel3_open(":memory:", &db_), OSTREL_RC_OK);
  }
  // Undoes SetUp in reverse: the connection is closed before the base class cleans up.
  void TearDown() override {
    EXPECT_EQ(ostrel3_close(db_), OSTREL_RC_OK);
    apitest::ScratchDir::TearDown();
  }
  // Compiles the first statement of sql; the caller owns the result. A failure is recorded with
  // EXPECT because ASSERT cannot be used in a function that returns a value, so null can come back
  // and tests that cannot go on with it assert on it themselves.
  ostrel3_statement* prepare(const char* sql) {
    ostrel3_statement* st = nullptr;
    EXPECT_EQ(ostrel3_prepare_v2(db_, sql, -1, &st, nullptr), OSTREL_RC_OK)
        << sql << ": " << ostrel3_errmsg(db_);
    return st;
  }
  ostrel3_conn* db_ = nullptr;
};

TEST_F(StatementTest, PrepareSetsTheTailPastTheFirstStatement) {
  // An nByte of -1 reads up to the terminator. The third row's 9 covers exactly "SELECT 1;", yet
  // the tail is still a pointer into the caller's full text, where " SELECT 2" follows.
  struct Case {
    const char* text;
    int nByte;
    const char* sql;   // null: no statement
    const char* tail;  // the text the tail points at
  } cases[] = {
      {"SELECT 1; SELECT 2;", -1, "SELECT 1;", " SELECT 2;"},
      {"SELECT 1", -1, "SELECT 1", ""},
      {"SELECT 1; SELECT 2", 9, "SELECT 1;", " SELECT 2"},
      {"  -- only a comment\n", -1, nullptr, ""},
      {"/* block */  ", -1, nullptr, ""},
      {"", -1, nullptr, ""},
      {"  \n\t ", -1, nullptr, ""},
  };
  for (const Case& c : cases) {
    // Starts as a non-null dummy, so the null check below passes only if prepare itself wrote null
    // for a text with no statement.
    ostrel3_statement* st = reinterpret_cast<ostrel3_statement*>(1);
    const char* tail = nullptr;
    ASSERT_EQ(ostrel3_prepare_v2(db_, c.text, c.nByte, &st, &tail), OSTREL_RC_OK) << c.text;
    if (c.sql) {
      ASSERT_NE(st, nullptr) << c.text;
      EXPECT_STREQ(ostrel3_sql(st), c.sql);
      EXPECT_EQ(ostrel3_db_handle(st), db_);
    } else {
      EXPECT_EQ(st, nullptr) << c.text;
    }
    ASSERT_NE(tail, nullptr);
    // Only as many bytes as the expected tail are compared, which proves nothing when that tail is
    // empty; the offset check on the next line covers that case. For the first row the text has 19
    // bytes and the tail 10, so the tail must start at offset 9.
    EXPECT_EQ(std::string(tail, std::strlen(c.tail)), c.tail) << c.text;
    EXPECT_EQ(size_t(tail - c.text), std::strlen(c.text) - std::strlen(c.tail)) << c.text;
    // Also reached with a null statement, for the rows that hold only blanks or comments.
    ostrel3_finalize(st);
  }
}

TEST_F(StatementTest, PrepareFailureLeavesNoStatement) {
  ostrel3_statement* st = nullptr;
  // The error is in the first statement, so the valid SELECT behind it does not matter. The tail
  // argument may be null when the caller does not want it.
  EXPECT_EQ(ostrel3_prepare_v2(db_, "SELEC 1; SELECT 2", -1, &st, nullptr), OSTREL_RC_ERROR);
  EXPECT_EQ(st, nullptr);
  EXPECT_STREQ(ostrel3_errmsg(db_), "near \"SELEC\": syntax error");
  // The next good statement clears the error.
  st = prepare("SELECT 2");
  EXPECT_EQ(ostrel3_errcode(db_), OSTREL_RC_OK);
  ostrel3_finalize(st);
}

// One bound value read back through every accessor.
struct RoundTrip {
  const char* what;
  int type;
  std::string text;  // column_text (empty and textIsNull for NULL)
  bool textIsNull;
  // Counts bytes, not characters, and leaves out the terminator: "h\xc3\xa9llo" shows five
  // characters but counts 6.
  int bytes;
  // The value after conversion to an integer: 1.5 gives 1, "12abc" gives 12, and NULL or text
  // without leading digits gives 0.
  ostrel3_int64 i64;
  double dbl;
};

TEST_F(StatementTest, BindAndColumnRoundTripEveryType) {
  const unsigned char blob[] = {0x00, 0x01, 0xfe, 0xff};
  const char nulText[] = {'a', 0, 'b'};
  // Both columns read the same parameter, so one bind sets the value and its typeof name together.
  ostrel3_statement* st = prepare("SELECT ?1, typeof(?1)");
  ASSERT_NE(st, nullptr);
  // Runs the statement once with whatever the caller has just bound, then resets it so that the
  // next bind is accepted. An ASSERT in here leaves only the lambda, not the test. The type is
  // read first and again at the end, with the conversions in between.
  auto check = [&](const RoundTrip& want) {
    ASSERT_EQ(ostrel3_step(st), OSTREL_RC_ROW) << want.what;
    EXPECT_EQ(ostrel3_column_type(st, 0), want.type) << want.what;
    EXPECT_EQ(ostrel3_column_int64(st, 0), want.i64) << want.what;
    EXPECT_DOUBLE_EQ(ostrel3_column_double(st, 0), want.dbl) << want.what;
    const unsigned char* t = ostrel3_column_text(st, 0);
    if (want.textIsNull) {
      EXPECT_EQ(t, nullptr) << want.what;
    } else {
      ASSERT_NE(t, nullptr) << want.what;
      // The text is fetched before its length, so the length belongs to the text form. Building
      // the string from pointer and length keeps a NUL in the middle, which a plain C string
      // comparison would cut off.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(t), size_t(ostrel3_column_bytes(st, 0))),
                want.text)
          << want.what;
      EXPECT_EQ(t[ostrel3_column_bytes(st, 0)], 0) << want.what << ": text is NUL-terminated";
    }
    EXPECT_EQ(ostrel3_column_bytes(st, 0), want.bytes) << want.what;
    // column_type reports the value's own type even after its text was asked for.
    EXPECT_EQ(ostrel3_column_type(st, 0), want.type) << want.what;
    EXPECT_EQ(ostrel3_step(st), OSTREL_RC_DONE);
    EXPECT_EQ(ostrel3_reset(st), OSTREL_RC_OK);
  };

  ASSERT_EQ(ostrel3_bind_int64(st, 1, INT64_MAX), OSTREL_RC_OK);
  // A double cannot hold this integer exactly: the literal rounds to 2^63, and the engine's
  // conversion is expected to land there as well. The text has 19 digits; the minimum below needs
  // 20 bytes because of its sign.
  check({"max int64", OSTREL_TYPE_INTEGER, "9223372036854775807", false, 19, INT64_MAX,
         9223372036854775807.0});
  ASSERT_EQ(ostrel3_bind_int64(st, 1, INT64_MIN), OSTREL_RC_OK);
  check({"min int64", OSTREL_TYPE_INTEGER, "-9223372036854775808", false, 20, INT64_MIN,
         -9223372036854775808.0});
  ASSERT_EQ(ostrel3_bind_int(st, 1, -7), OSTREL_RC_OK);
  check({"int", OSTREL_TYPE_INTEGER, "-7", false, 2, -7, -7.0});
  ASSERT_EQ(ostrel3_bind_double(st, 1, 1.5), OSTREL_RC_OK);
  check({"double", OSTREL_TYPE_FLOAT, "1.5", false, 3, 1, 1.5});
  ASSERT_EQ(ostrel3_bind_double(st, 1, 30.0), OSTREL_RC_OK);
  // The text of a whole double keeps its ".0", so it differs from the integer 30 and takes 4 bytes
  // instead of 2.
  check({"whole double", OSTREL_TYPE_FLOAT, "30.0", false, 4, 30, 30.0});
  ASSERT_EQ(ostrel3_bind_text(st, 1, "12abc", -1, OSTREL_TRANSIENT), OSTREL_RC_OK);
  check({"text", OSTREL_TYPE_TEXT, "12abc", false, 5, 12, 12.0});
  ASSERT_EQ(ostrel3_bind_text(st, 1, "h\xc3\xa9llo", -1, OSTREL_STATIC), OSTREL_RC_OK);
  check({"utf-8 text", OSTREL_TYPE_TEXT, "h\xc3\xa9llo", false, 6, 0, 0.0});
  // The length has to be given: with -1 the text would end at the embedded NUL and only "a" would
  // be bound.
  ASSERT_EQ(ostrel3_bind_text(st, 1, nulText, 3, OSTREL_TRANSIENT), OSTREL_RC_OK);
  check({"text with a NUL", OSTREL_TYPE_TEXT, std::string(nulText, 3), false, 3, 0, 0.0});
  ASSERT_EQ(ostrel3_bind_text(st, 1, "", 0, OSTREL_STATIC), OSTREL_RC_OK);
  // Empty text is not NULL: its type stays TEXT and its pointer must be non-null, with zero bytes
  // before the terminator.
  check({"empty text", OSTREL_TYPE_TEXT, "", false, 0, 0, 0.0});
  ASSERT_EQ(ostrel3_bind_null(st, 1), OSTREL_RC_OK);
  check({"null", OSTREL_TYPE_NULL, "", true, 0, 0, 0.0});

  // Blobs: their bytes, exactly.
  ASSERT_EQ(ostrel3_bind_blob(st, 1, blob, 4, OSTREL_TRANSIENT), OSTREL_RC_OK);
  // Blobs are read here without the check lambda, as RoundTrip has no field for raw bytes. The
  // first byte is 0x00, so the comparison must go by length.
  ASSERT_EQ(ostrel3_step(st), OSTREL_RC_ROW);
  EXPECT_EQ(ostrel3_column_type(st, 0), OSTREL_TYPE_BLOB);
  EXPECT_STREQ(reinterpret_cast<const char*>(ostrel3_column_text(st, 1)), "blob");
  ASSERT_EQ(ostrel3_column_bytes(st, 0), 4);
  EXPECT_EQ(std::memcmp(ostrel3_column_blob(st, 0), blob, 4), 0);
  // Needed before the next bind, because a statement that has been stepped refuses new bindings
  // until it is reset.
  ostrel3_reset(st);
  ASSERT_EQ(ostrel3_bind_zeroblob(st, 1, 3), OSTREL_RC_OK);
  ASSERT_EQ(ostrel3_step(st), OSTREL_RC_ROW);
  EXPECT_EQ(ostrel3_column_type(st, 0), OSTREL_TYPE_BLOB);
  ASSERT_EQ(ostrel3_column_bytes(st, 0), 3);
  EXPECT_EQ(std::memcmp(ostrel3_column_blob(st, 0), "\0\0\0", 3), 0);
  ostrel3_reset(st);
  // A text read as a blob gives its bytes; a number read as a blob gives its text.
  ASSERT_EQ(ostrel3_bind_text(st, 1, "xyz", 3, OSTREL_STATIC), OSTREL_RC_OK);
  ASSERT_EQ(ostrel3_step(st), OSTREL_RC_ROW);
  EXPECT_EQ(std::memcmp(ostrel3_column_blob(st, 0), "xyz", 3), 0);
  ostrel3_reset(st);
  ASSERT_EQ(ostrel3_bind_int(st, 1, 123), OSTREL_RC_OK);
  ASSERT_EQ(ostrel3_step(st), OSTREL_RC_ROW);
  // The length is that of the text form "123", not the storage size of an integer.
  EXPECT_EQ(ostrel3_column_bytes(st, 0), 3);
  EXPECT_EQ(std::memcmp(ostrel3_column_blob(st, 0), "123", 3), 0);
  // A value read through ostrel3_column_value is the same value.
  ostrel3_value* v = ostrel3_column_value(st, 0);
  EXPECT_EQ(ostrel3_value_type(v), OSTREL_TYPE_INTEGER);
  EXPECT_EQ(ostrel3_value_int64(v), 123);
  ostrel3_finalize(st);
}

TEST_F(StatementTest, StoredValuesReadBackExactly) {
  exec(db_, "CREATE TABLE t(i INTEGER, r REAL, s TEXT, b BLOB, n)");
  ostrel3_statement* ins = prepare("INSERT INTO t VALUES(?, ?, ?, ?, ?)");
  ASSERT_NE(ins, nullptr);
  std::string big(5000, 'q');  // spills onto overflow pages
  ASSERT_EQ(ostrel3_bind_int64(ins, 1, -1234567890123LL), OSTREL_RC_OK);
  ASSERT_EQ(ostrel3_bind_double(ins, 2, 0.1), OSTREL_RC_OK);
  ASSERT_EQ(ostrel3_bind_text(ins, 3, big.c_str(), -1, OSTREL_TRANSIENT), OSTREL_RC_OK);
  // The length is explicit because the second byte is zero and would end a C string.
  ASSERT_EQ(ostrel3_bind_blob(ins, 4, "\x01\x00\x02", 3, OSTREL_STATIC), OSTREL_RC_OK);
  ASSERT_EQ(ostrel3_bind_null(ins, 5), OSTREL_RC_OK);
  ASSERT_EQ(ostrel3_step(ins), OSTREL_RC_DONE);
  ostrel3_finalize(ins);

  ostrel3_statement* st = prepare("SELECT i, r, s, b, n FROM t");
  ASSERT_EQ(ostrel3_step(st), OSTREL_RC_ROW);
  EXPECT_EQ(ostrel3_data_count(st), 5);
  EXPECT_EQ(ostrel3_column_int64(st, 0), -1234567890123LL);
  // Compared with plain equality, not a tolerance: the stored double must come back unchanged, and
  // its text must be the short "0.1", without the digits of its binary approximation.
  EXPECT_EQ(ostrel3_column_double(st, 1), 0.1);
  EXPECT_STREQ(reinterpret_cast<const char*>(ostrel3_column_text(st, 1)), "0.1");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ostrel3_column_text(st, 2))), big);
  EXPECT_EQ(ostrel3_column_bytes(st, 3), 3);
  EXPECT_EQ(std::memcmp(ostrel3_column_blob(st, 3), "\x01\x00\x02", 3), 0);
  EXPECT_EQ(ostrel3_column_type(st, 4), OSTREL_TYPE_NULL);
  EXPECT_EQ(ostrel3_column_text(st, 4), nullptr);
  EXPECT_EQ(ostrel3_column_blob(st, 4), nullptr);
  // Out of range: NULL, not a crash.
  EXPECT_EQ(ostrel3_column_type(st, 5), OSTREL_TYPE_NULL);
  // Valid columns here are 0 to 4, so 5 and -1 test both sides of the range.
  EXPECT_EQ(ostrel3_column_text(st, -1), nullptr);
  EXPECT_EQ(ostrel3_step(st), OSTREL_RC_DONE);
  // data_count is 5 only while a row is current. After DONE it drops to 0, and even a valid column
  // index gives null.
  EXPECT_EQ(ostrel3_data_count(st), 0);
  EXPECT_EQ(ostrel3_column_text(st, 0), nullptr);
  ostrel3_finalize(st);
}

TEST_F(StatementTest, ColumnNamesAndDeclaredTypes) {
  exec(db_, "CREATE TABLE t(a INTEGER, b TEXT, c)");
  ostrel3_statement* st = prepare("SELECT a, b AS bee, c, a + 1 FROM t");
  ASSERT_NE(st, nullptr);
  ASSERT_EQ(ostrel3_column_count(st), 4);
  // The four columns are known from compiling, but there is no row to read before the first step.
  EXPECT_EQ(ostrel3_data_count(st), 0);
  // A column without an alias takes its name from the source, so the expression is called "a + 1".
  // The declared type is null both for c, which was declared without one, and for the expression,
  // which is not a table column.
  const char* names[] = {"a", "bee", "c", "a + 1"};
  const char* types[] = {"INTEGER", "TEXT", nullptr, nullptr};
  for (int i = 0; i < 4; ++i) {
    EXPECT_STREQ(ostrel3_column_name(st, i), names[i]);
    if (types[i]) {
      EXPECT_STREQ(ostrel3_column_decltype(st, i), types[i]);
    } else {
      EXPECT_EQ(ostrel3_column_decltype(st, i), nullptr);
    }
  }
  EXPECT_EQ(ostrel3_column_name(st, 4), nullptr);
  EXPECT_EQ(ostrel3_stmt_readonly(st), 1);
  EXPECT_EQ(ostrel3_stmt_isexplain(st), 0);
  ostrel3_finalize(st);

  st = prepare("INSERT INTO t VALUES(1, 2, 3)");
  EXPECT_EQ(ostrel3_stmt_readonly(st), 0);
  EXPECT_EQ(ostrel3_column_count(st), 0);
  ostrel3_finalize(st);

  st = prepare("EXPLAIN SELECT a FROM t");
  // isexplain tells three cases apart: 0 for an ordinary statement, 1 for EXPLAIN and 2 for
  // EXPLAIN QUERY PLAN. The two forms also return different columns, 8 against 4.
  EXPECT_EQ(ostrel3_stmt_isexplain(st), 1);
  ASSERT_EQ(ostrel3_column_count(st), 8);
  EXPECT_STREQ(ostrel3_column_name(st, 0), "addr");
  EXPECT_STREQ(ostrel3_column_name(st, 1), "opcode");
  ASSERT_EQ(ostrel3_step(st), OSTREL_RC_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(ostrel3_column_text(st, 1)), "Init");
  ostrel3_finalize(st);

  st = prepare("EXPLAIN QUERY PLAN SELECT a FROM t");
  EXPECT_EQ(ostrel3_stmt_isexplain(st), 2);
  EXPECT_EQ(ostrel3_column_count(st), 4);
  EXPECT_STREQ(ostrel3_column_name(st, 3), "detail");
  ostrel3_finalize(st);
}

TEST_F(StatementTest, ParameterNamesAndIndexes) {
  ostrel3_statement* st = prepare("SELECT :a, @b, :a, ?");
  ASSERT_NE(st, nullptr);
  // Four markers make three parameters: :a takes 1, @b takes 2, the second :a reuses 1, and the
  // bare ? takes the next number, 3.
  EXPECT_EQ(ostrel3_bind_parameter_count(st), 3);
  EXPECT_STREQ(ostrel3_bind_parameter_name(st, 1), ":a");
  EXPECT_STREQ(ostrel3_bind_parameter_name(st, 2), "@b");
  // Null both for a parameter without a name and, below, for index 0, which is out of range as
  // numbering starts at 1. That is why bind_parameter_index can use 0 for a name it does not find.
  EXPECT_EQ(ostrel3_bind_parameter_name(st, 3), nullptr);
  EXPECT_EQ(ostrel3_bind_parameter_name(st, 0), nullptr);
  EXPECT_EQ(ostrel3_bind_parameter_index(st, ":a"), 1);
  EXPECT_EQ(ostrel3_bind_parameter_index(st, "@b"), 2);
  EXPECT_EQ(ostrel3_bind_parameter_index(st, ":zz"), 0);
  ostrel3_bind_int(st, 1, 1);
  ostrel3_bind_int(st, 2, 2);
  ostrel3_bind_int(st, 3, 3);
  ASSERT_EQ(ostrel3_step(st), OSTREL_RC_ROW);
  EXPECT_EQ(ostrel3_column_int(st, 0), 1);
  EXPECT_EQ(ostrel3_column_int(st, 2), 1);
  EXPECT_EQ(ostrel3_column_int(st, 3), 3);
  ostrel3_finalize(st);
}

// Counts destructor calls across a whole test. It is a global because the destructor callback
// receives only the pointer to free, so a test sets it to zero before counting.
int gDestroyed = 0;
// Releases with ostrel3_free because the text comes from engineText, which allocates through
// ostrel3_mprintf; the C library's free might not match that allocator.
void countingFree(void* p) {
  ++gDestroyed;
  ostrel3_free(p);
}

// Makes a heap copy whose ownership passes to the bind call together with countingFree.
char* engineText(const char* s) {
  return ostrel3_mprintf("%s", s);
}

TEST_F(StatementTest, BindRefusalsAndDestructors) {
  ostrel3_statement* st = prepare("SELECT ?1, ?2");
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(ostrel3_bind_int(st, 0, 1), OSTREL_RC_RANGE);
  EXPECT_EQ(ostrel3_bind_int(st, 3, 1), OSTREL_RC_RANGE);
  EXPECT_EQ(ostrel3_errcode(db_), OSTREL_RC_RANGE);

  // A destructor runs once, when the engine is done with the text: on a refused bind at
  // once, otherwise when the value is replaced or the statement goes.
  gDestroyed = 0;
  EXPECT_EQ(ostrel3_bind_text(st, 9, engineText("refused"), -1, countingFree), OSTREL_RC_RANGE);
  EXPECT_EQ(gDestroyed, 1);
  ASSERT_EQ(ostrel3_bind_text(st, 1, engineText("first"), -1, countingFree), OSTREL_RC_OK);
  // Still 1: the engine now holds "first" and must keep it for the coming step.
  EXPECT_EQ(gDestroyed, 1);
  ASSERT_EQ(ostrel3_bind_text(st, 2, engineText("second"), -1, countingFree), OSTREL_RC_OK);
  ASSERT_EQ(ostrel3_step(st), OSTREL_RC_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(ostrel3_column_text(st, 0)), "first");
  EXPECT_STREQ(reinterpret_cast<const char*>(ostrel3_column_text(st, 1)), "second");

  // Running: no binding until reset.
  EXPECT_EQ(ostrel3_bind_int(st, 1, 5), OSTREL_RC_MISUSE);
  EXPECT_EQ(ostrel3_clear_bindings(st), OSTREL_RC_MISUSE);
  EXPECT_EQ(ostrel3_step(st), OSTREL_RC_DONE);
  // Reaching DONE does not end the run; only a reset opens the statement for binding again.
  EXPECT_EQ(ostrel3_bind_int(st, 1, 5), OSTREL_RC_MISUSE);
  ostrel3_reset(st);
  ASSERT_EQ(ostrel3_bind_int(st, 1, 5), OSTREL_RC_OK);
  // Replacing "first" with 5 releases it, which brings the count to 2. Replacing "second" below
  // makes it 3, and "last" goes with finalize as the fourth. The copied text does not count, since
  // it was bound without countingFree.
  EXPECT_EQ(gDestroyed, 2);

  // A copied text is the engine's own: the caller's buffer may change at once.
  char buf[] = "copied";
  ASSERT_EQ(ostrel3_bind_text(st, 2, buf, -1, OSTREL_TRANSIENT), OSTREL_RC_OK);
  EXPECT_EQ(gDestroyed, 3);
  std::memcpy(buf, "XXXXXX", 6);
  ASSERT_EQ(ostrel3_step(st), OSTREL_RC_ROW);
  EXPECT_EQ(ostrel3_column_int(st, 0), 5);
  EXPECT_STREQ(reinterpret_cast<const char*>(ostrel3_column_text(st, 1)), "copied");
  ostrel3_reset(st);

  // Bindings survive reset; clear_bindings makes them NULL.
  ASSERT_EQ(ostrel3_step(st), OSTREL_RC_ROW);
  EXPECT_EQ(ostrel3_column_int(st, 0), 5);
  ostrel3_reset(st);
  ASSERT_EQ(ostrel3_clear_bindings(st), OSTREL_RC_OK);
  ASSERT_EQ(ostrel3_step(st), OSTREL_RC_ROW);
  EXPECT_EQ(ostrel3_column_type(st, 0), OSTREL_TYPE_NULL);
  EXPECT_EQ(ostrel3_column_type(st, 1), OSTREL_TYPE_NULL);

  ASSERT_EQ(ostrel3_reset(st), OSTREL_RC_OK);
  ASSERT_EQ(ostrel3_bind_text(st, 1, engineText("last"), -1, countingFree), OSTREL_RC_OK);
  ostrel3_finalize(st);
  EXPECT_EQ(gDestroyed, 4);
}

TEST_F(StatementTest, ResetAndRebindInsertsManyRows) {
  exec(db_, "CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT)");
  ostrel3_statement* ins = prepare("INSERT INTO t VALUES(?1, ?2)");
  ASSERT_NE(ins, nullptr);
  // One transaction around the loop, so that 20000 inserts do not become 20000 separate commits.
  exec(db_, "BEGIN");
  const int kRows = 20000;
  for (int i = 1; i <= kRows; ++i) {
    std::string v = "v" + std::to_string(i);
    ASSERT_EQ(ostrel3_bind_int(ins, 1, i), OSTREL_RC_OK);
    // The engine must copy this text, because v is destroyed at the end of the loop pass while the
    // binding lives on until it is replaced.
    ASSERT_EQ(ostrel3_bind_text(ins, 2, v.c_str(), int(v.size()), OSTREL_TRANSIENT), OSTREL_RC_OK);
    ASSERT_EQ(ostrel3_step(ins), OSTREL_RC_DONE) << ostrel3_errmsg(db_);
    ASSERT_EQ(ostrel3_reset(ins), OSTREL_RC_OK);
  }
  exec(db_, "COMMIT");
  ostrel3_finalize(ins);
  // The sum is 20000 * 20001 / 2 = 200010000. max(v) compares text, so "v9999" beats "v20000" on
  // its first digit.
  EXPECT_EQ(query(db_, "SELECT count(*), sum(k), max(v) FROM t"), "20000|200010000|v9999");

  // One prepared lookup, reset and rebound for every key.
  ostrel3_statement* sel = prepare("SELECT v FROM t WHERE k = ?");
  // Steps of 97 sample 207 keys, from 1 to 19983, instead of looking up all 20000.
  for (int i = 1; i <= kRows; i += 97) {
    ostrel3_bind_int(sel, 1, i);
    ASSERT_EQ(ostrel3_step(sel), OSTREL_RC_ROW);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ostrel3_column_text(sel, 0))),
              "v" + std::to_string(i));
    // k is the primary key, so a second row would mean the lookup matched too much.
    EXPECT_EQ(ostrel3_step(sel), OSTREL_RC_DONE);
    ostrel3_reset(sel);
  }
  ostrel3_finalize(sel);
}

TEST_F(StatementTest, ResetAndFinalizeReportTheFailedStep) {
  exec(db_, "CREATE TABLE t(x UNIQUE)");
  exec(db_, "INSERT INTO t VALUES(1)");
  ostrel3_statement* st = prepare("INSERT INTO t VALUES(1)");
  EXPECT_EQ(ostrel3_step(st), OSTREL_RC_CONSTRAINT);
  EXPECT_EQ(ostrel3_errcode(db_), OSTREL_RC_CONSTRAINT);
  // An extended code keeps the primary code in its low byte, so masking gives CONSTRAINT whichever
  // detail is in the upper bits.
  EXPECT_EQ(ostrel3_extended_errcode(db_) & 0xff, OSTREL_RC_CONSTRAINT);
  EXPECT_STREQ(ostrel3_errmsg(db_), "UNIQUE constraint failed: t.x");
  // The first reset repeats the step's error and clears it, so the second returns OK. The step
  // after that runs the insert again and fails again, and finalize, with no reset before it,
  // reports that failure.
  EXPECT_EQ(ostrel3_reset(st), OSTREL_RC_CONSTRAINT);
  EXPECT_EQ(ostrel3_reset(st), OSTREL_RC_OK);
  EXPECT_EQ(ostrel3_step(st), OSTREL_RC_CONSTRAINT);
  EXPECT_EQ(ostrel3_finalize(st), OSTREL_RC_CONSTRAINT);

  st = prepare("INSERT INTO t VALUES(2)");
  EXPECT_EQ(ostrel3_step(st), OSTREL_RC_DONE);
  EXPECT_EQ(ostrel3_finalize(st), OSTREL_RC_OK);
  // The failed inserts left nothing behind, and the error of the finalized statement did not spoil
  // the one prepared after it.
  EXPECT_EQ(query(db_, "SELECT group_concat(x) FROM t"), "1,2");
}

TEST_F(StatementTest, InterruptFromAnotherThreadStopsALongQuery) {
  // Unstopped, this counts for a long time; an interrupt ends it within moments.
  ostrel3_statement* st = prepare(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000000) "
      "SELECT count(*) FROM c");
  ASSERT_NE(st, nullptr);
  std::atomic<bool> stop{false};
  // Waits 100 ms so the query is likely under way, then repeats the interrupt every 50 ms. A
  // single call could come before the step begins and be lost, since an interrupt while nothing
  // runs is not kept.
  std::thread interrupter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    while (!stop.load()) {
      ostrel3_interrupt(db_);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  int rc = ostrel3_step(st);
  // The thread must be stopped and joined before the connection runs anything else, or a late
  // interrupt could hit the next query. No ASSERT may stand between starting and joining it,
  // because destroying a joinable std::thread ends the program.
  stop.store(true);
  interrupter.join();
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  EXPECT_EQ(rc, OSTREL_RC_INTERRUPT);
  EXPECT_STREQ(ostrel3_errmsg(db_), "interrupted");
  // The time includes the join, so the interrupter's last sleep counts too; the limit is wide
  // enough for that.
  EXPECT_LT(ms, 5000);
  EXPECT_EQ(ostrel3_finalize(st), OSTREL_RC_INTERRUPT);

  // The interrupt was for that statement: the next one runs.
  EXPECT_EQ(query(db_, "SELECT 1 + 1"), "2");
  // An interrupt while nothing runs does not stop the next statement either.
  ostrel3_interrupt(db_);
  EXPECT_EQ(query(db_, "SELECT 3"), "3");
}

TEST_F(StatementTest, SchemaChangeOnTheSameConnectionRecompiles) {
  exec(db_, "CREATE TABLE t(a, b); INSERT INTO t VALUES(1, 2)");
  ostrel3_statement* st = prepare("SELECT *, ?1 FROM t");
  ASSERT_NE(st, nullptr);
  ASSERT_EQ(ostrel3_bind_int(st, 1, 99), OSTREL_RC_OK);
  // The star was expanded when the statement was compiled: a and b plus the parameter make 3
  // columns.
  EXPECT_EQ(ostrel3_column_count(st), 3);
  exec(db_, "DROP TABLE t; CREATE TABLE t(a, b, c); INSERT INTO t VALUES(4, 5, 6)");
  ASSERT_EQ(ostrel3_step(st), OSTREL_RC_ROW) << ostrel3_errmsg(db_);
  // The step noticed the new schema and compiled again, so the star now covers a, b and c and the
  // parameter has moved from column 2 to column 3.
  EXPECT_EQ(ostrel3_column_count(st), 4);
  EXPECT_EQ(ostrel3_column_int(st, 2), 6);
  EXPECT_EQ(ostrel3_column_int(st, 3), 99);  // the binding survived
  EXPECT_EQ(ostrel3_step(st), OSTREL_RC_DONE);
  ostrel3_finalize(st);
}

TEST_F(StatementTest, SchemaChangeByAnotherConnectionRecompiles) {
  // A file is needed here: two connections to ":memory:" would each have a database of their own
  // and could not see each other's changes.
  std::string f = path("schema.db");
  ostrel3_conn* a = nullptr;
  ostrel3_conn* b = nullptr;
  ASSERT_EQ(ostrel3_open(f.c_str(), &a), OSTREL_RC_OK);
  ASSERT_EQ(ostrel3_open(f.c_str(), &b), OSTREL_RC_OK);
  exec(a, "CREATE TABLE t(x); INSERT INTO t VALUES('old')");
  ostrel3_statement* st = nullptr;
  ASSERT_EQ(ostrel3_prepare_v2(a, "SELECT * FROM t", -1, &st, nullptr), OSTREL_RC_OK);
  ostrel3_statement* gone = nullptr;
  // The failed prepare leaves no statement to finalize, so the same variable is used again once u
  // exists.
  ASSERT_EQ(ostrel3_prepare_v2(a, "SELECT * FROM u", -1, &gone, nullptr), OSTREL_RC_ERROR);
  exec(a, "CREATE TABLE u(y)");
  ASSERT_EQ(ostrel3_prepare_v2(a, "SELECT y FROM u", -1, &gone, nullptr), OSTREL_RC_OK);

  // Both statements on a are compiled but not yet stepped, so a learns of these changes only when
  // it runs them.
  exec(b, "DROP TABLE t; CREATE TABLE t(x, y); INSERT INTO t VALUES('new', 2); DROP TABLE u");

  ASSERT_EQ(ostrel3_step(st), OSTREL_RC_ROW) << ostrel3_errmsg(a);
  EXPECT_EQ(ostrel3_column_count(st), 2);
  EXPECT_STREQ(reinterpret_cast<const char*>(ostrel3_column_text(st, 0)), "new");
  ostrel3_finalize(st);

  // A statement whose table went away fails when it runs, with the compiler's message.
  EXPECT_EQ(ostrel3_step(gone), OSTREL_RC_ERROR);
  EXPECT_STREQ(ostrel3_errmsg(a), "no such table: u");
  // As with other failed steps, finalize returns the error again, and it still releases the
  // statement.
  EXPECT_EQ(ostrel3_finalize(gone), OSTREL_RC_ERROR);
  ostrel3_close(a);
  ostrel3_close(b);
}

// Collects what collect receives from ostrel3_exec. With stopAfter at -1 no limit applies.
struct ExecRows {
  std::vector<std::string> rows;
  int stopAfter = -1;
};

// Turns a row into text such as "a=1,b=(null)". A NULL value arrives as a null pointer and must be
// replaced, because appending a null char pointer to a std::string is undefined.
int collect(void* arg, int n, char** values, char** names) {
  auto* r = static_cast<ExecRows*>(arg);
  std::string row;
  for (int i = 0; i < n; ++i) {
    if (i) row += ",";
    row += std::string(names[i]) + "=" + (values[i] ? values[i] : "(null)");
  }
  r->rows.push_back(row);
  // The row is stored before the limit is tested, so the row that stops the run is kept: with
  // stopAfter at 1, the first call already returns 1 and rows holds one entry.
  return r->stopAfter >= 0 && int(r->rows.size()) >= r->stopAfter ? 1 : 0;
}

TEST_F(StatementTest, ExecRunsEachStatementWithTheCallback) {
  ExecRows r;
  // A non-null dummy again: the null check after the call shows that a successful exec overwrites
  // the error pointer.
  char* err = reinterpret_cast<char*>(1);
  ASSERT_EQ(ostrel3_exec(db_,
                         "CREATE TABLE t(a, b);\n INSERT INTO t VALUES(1, NULL), (2, 'x');"
                         " -- comment\n SELECT a, b FROM t; SELECT 'done' AS last;  ",
                         collect, &r, &err),
            OSTREL_RC_OK);
  EXPECT_EQ(err, nullptr);
  // CREATE TABLE and INSERT return no rows, so the callback adds nothing for them.
  EXPECT_EQ(r.rows, (std::vector<std::string>{"a=1,b=(null)", "a=2,b=x", "last=done"}));

  // A non-zero answer stops everything with ABORT.
  ExecRows stop;
  stop.stopAfter = 1;
  EXPECT_EQ(ostrel3_exec(db_, "SELECT a FROM t; INSERT INTO t VALUES(3, 3)", collect, &stop, &err),
            OSTREL_RC_ABORT);
  ASSERT_NE(err, nullptr);
  EXPECT_STREQ(err, "query aborted");
  EXPECT_STREQ(ostrel3_errmsg(db_), "query aborted");
  // The message belongs to the caller and goes back through ostrel3_free.
  ostrel3_free(err);
  EXPECT_EQ(stop.rows.size(), 1u);
  EXPECT_EQ(query(db_, "SELECT count(*) FROM t"), "2");

  // The first failure stops the text: later statements are not run.
  ExecRows after;
  EXPECT_EQ(ostrel3_exec(db_, "SELECT 1 AS one; SELEC 2; INSERT INTO t VALUES(4, 4)", collect,
                         &after, &err),
            OSTREL_RC_ERROR);
  EXPECT_STREQ(err, "near \"SELEC\": syntax error");
  ostrel3_free(err);
  // The text is compiled and run one statement at a time, so the first SELECT has delivered its
  // row before the syntax error behind it is found.
  EXPECT_EQ(after.rows, (std::vector<std::string>{"one=1"}));
  EXPECT_EQ(query(db_, "SELECT count(*) FROM t"), "2");

  // Only blanks, comments and semicolons: nothing runs, nothing fails.
  EXPECT_EQ(ostrel3_exec(db_, " ; -- x\n ; /* y */", collect, &after, nullptr), OSTREL_RC_OK);
}

}  // namespace
