// Connections: opening (memory, files, URI names, the failures), error state, busy
// handling between two connections, trace and log hooks, change counters, user functions,
// file control and extensions.
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api_test_util.h"

namespace {

using apitest::exec;
using apitest::query;

// Exercises the life of a connection through the C interface, from opening and its failures to
// locks, hooks, user code and close. Tests open their own handles, run SQL through exec and query,
// and check return codes along with the error text kept on the handle. The free functions between
// the tests are callbacks handed to the engine; they reach their test's data only through the
// untyped pointer registered with them, so that data must outlive the registration. Files named
// with path() are checked for integrity at tear-down, those named with plainPath() are not.
class ConnectionTest : public apitest::ScratchDir {};

TEST_F(ConnectionTest, MemoryDatabasesArePrivate) {
  // The empty name behaves like ":memory:" here: each open gets a database of its own.
  for (const char* name : {":memory:", ""}) {
    ostrel3_conn* a = nullptr;
    ostrel3_conn* b = nullptr;
    ASSERT_EQ(ostrel3_open(name, &a), OSTREL_RC_OK);
    ASSERT_EQ(ostrel3_open(name, &b), OSTREL_RC_OK);
    exec(a, "CREATE TABLE t(x); INSERT INTO t VALUES(1)");
    EXPECT_EQ(query(a, "SELECT x FROM t"), "1");
    EXPECT_EQ(query(b, "SELECT x FROM t"), "ERROR: 1 no such table: t") << name;
    // The failed query on b must leave a's error state untouched, as errors belong to one
    // connection.
    EXPECT_EQ(ostrel3_errcode(a), OSTREL_RC_OK);
    EXPECT_STREQ(ostrel3_errmsg(a), "not an error");
    ostrel3_close(a);
    ostrel3_close(b);
  }
}

// Opening and reading leave no file behind; the file appears with the first write and then
// survives a close.
TEST_F(ConnectionTest, MissingFileIsCreatedByTheFirstWriteOnly) {
  std::string f = path("new.db");
  ostrel3_conn* db = nullptr;
  ASSERT_EQ(ostrel3_open(f.c_str(), &db), OSTREL_RC_OK);
  EXPECT_FALSE(std::filesystem::exists(f));
  EXPECT_EQ(query(db, "SELECT 1"), "1");
  EXPECT_FALSE(std::filesystem::exists(f));
  exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES('kept')");
  EXPECT_TRUE(std::filesystem::exists(f));
  ostrel3_close(db);

  ASSERT_EQ(ostrel3_open(f.c_str(), &db), OSTREL_RC_OK);
  EXPECT_EQ(query(db, "SELECT x FROM t"), "kept");
  ostrel3_close(db);
}

// A failed open still hands back a handle that carries the code and message, and the caller has to
// close it.
TEST_F(ConnectionTest, OpenFailuresStillGiveAHandle) {
  // plainPath is needed because an integrity check of this text file at tear-down would fail the
  // test.
  std::string notDb = plainPath("text.txt");
  std::string text;
  // Builds 200 lines of 40 bytes, 8000 bytes in all, so the file is not rejected merely for being
  // short.
  for (int i = 0; i < 200; ++i) text += "this is plain text, not a database file\n";
  {
    // The inner block closes the stream, which flushes the text to disk before the engine opens
    // the file.
    std::ofstream out(notDb, std::ios::binary);
    out << text;
  }
  struct Case {
    std::string name;
    int code;
    const char* message;
  } cases[] = {
      {notDb, OSTREL_RC_NOTADB, "file is not a database"},
      {dir_, OSTREL_RC_CANTOPEN, "unable to open database file"},
      {dir_ + "/no/such/dir/x.db", OSTREL_RC_CANTOPEN, "unable to open database file"},
  };
  // The cases are a file with foreign content, a directory, and a file under directories that do
  // not exist.
  for (const Case& c : cases) {
    ostrel3_conn* db = nullptr;
    EXPECT_EQ(ostrel3_open(c.name.c_str(), &db), c.code) << c.name;
    ASSERT_NE(db, nullptr) << c.name;
    EXPECT_EQ(ostrel3_errcode(db), c.code) << c.name;
    EXPECT_STREQ(ostrel3_errmsg(db), c.message) << c.name;
    EXPECT_EQ(ostrel3_close(db), OSTREL_RC_OK);
  }
  // The file that is not a database is left as it was.
  std::ifstream in(notDb, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
  // The failed open must not have created the missing directories on its way.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/no"));
}

// Leaving out the CREATE flag turns a missing file into an error at open time, unlike plain open,
// which accepts it.
TEST_F(ConnectionTest, OpenV2WithoutCreateRefusesAMissingFile) {
  std::string f = plainPath("absent.db");
  ostrel3_conn* db = nullptr;
  EXPECT_EQ(ostrel3_open_v2(f.c_str(), &db, OSTREL_OPEN_READWRITE, nullptr), OSTREL_RC_CANTOPEN);
  // The handle is closed after the failure too, before db is reused for the next open.
  ostrel3_close(db);
  // An unknown layer name is refused even for a memory database.
  EXPECT_EQ(ostrel3_open_v2(":memory:", &db, OSTREL_OPEN_READWRITE, "no-such-layer"),
            OSTREL_RC_ERROR);
  ostrel3_close(db);
}

TEST_F(ConnectionTest, UriNamesCarryTheAccessMode) {
  std::string f = path("uri.db");
  ostrel3_conn* db = nullptr;
  ASSERT_EQ(ostrel3_open(f.c_str(), &db), OSTREL_RC_OK);
  exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(7)");
  ostrel3_close(db);

  // The URI asks for read-only while the flags below allow writing and creating; the narrower mode
  // must win, so the read works and the insert gives READONLY.
  std::string uri = "file:" + f + "?mode=ro";
  int flags = OSTREL_OPEN_READWRITE | OSTREL_OPEN_CREATE | OSTREL_OPEN_URI;
  ASSERT_EQ(ostrel3_open_v2(uri.c_str(), &db, flags, nullptr), OSTREL_RC_OK);
  EXPECT_EQ(query(db, "SELECT x FROM t"), "7");
  EXPECT_EQ(ostrel3_exec(db, "INSERT INTO t VALUES(8)", nullptr, nullptr, nullptr),
            OSTREL_RC_READONLY);
  ostrel3_close(db);

  // Without URI names on, "file:..." is an ordinary (here: absent) file name.
  ASSERT_EQ(ostrel3_open_v2("file::memory:", &db, flags, nullptr), OSTREL_RC_OK);
  exec(db, "CREATE TABLE m(x)");
  ostrel3_close(db);

  // An unknown mode fails the open instead of falling back to the mode in the flags, and the
  // message is still readable from the handle.
  ASSERT_EQ(ostrel3_open_v2(("file:" + f + "?mode=bogus").c_str(), &db, flags, nullptr),
            OSTREL_RC_ERROR);
  EXPECT_STREQ(ostrel3_errmsg(db), "no such access mode: bogus");
  ostrel3_close(db);
}

// Close is called with a transaction open, one statement in the middle of its rows and another
// never started.
TEST_F(ConnectionTest, CloseFinalizesStatementsAndRollsBack) {
  std::string f = path("close.db");
  ostrel3_conn* db = nullptr;
  ASSERT_EQ(ostrel3_open(f.c_str(), &db), OSTREL_RC_OK);
  exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(1), (2), (3)");
  exec(db, "BEGIN; INSERT INTO t VALUES(4)");
  ostrel3_statement* running = nullptr;
  ostrel3_statement* idle = nullptr;
  ASSERT_EQ(ostrel3_prepare_v2(db, "SELECT x FROM t", -1, &running, nullptr), OSTREL_RC_OK);
  ASSERT_EQ(ostrel3_prepare_v2(db, "DELETE FROM t", -1, &idle, nullptr), OSTREL_RC_OK);
  // One step leaves the SELECT on its first row, so the close has to deal with a running
  // statement.
  ASSERT_EQ(ostrel3_step(running), OSTREL_RC_ROW);
  // Close returns OK and finalizes both statements, so neither pointer may be used or finalized
  // after this line.
  EXPECT_EQ(ostrel3_close(db), OSTREL_RC_OK);

  ASSERT_EQ(ostrel3_open(f.c_str(), &db), OSTREL_RC_OK);
  // Row 4 is missing because its transaction never committed.
  EXPECT_EQ(query(db, "SELECT group_concat(x) FROM t"), "1,2,3");
  ostrel3_close(db);
}

// Null is accepted by each of these calls, but the answers differ: close and finalize report OK,
// step reports MISUSE, and the error calls answer as if memory had run out.
TEST_F(ConnectionTest, NullHandlesAreHarmless) {
  EXPECT_EQ(ostrel3_close(nullptr), OSTREL_RC_OK);
  EXPECT_STREQ(ostrel3_errmsg(nullptr), "out of memory");
  EXPECT_EQ(ostrel3_errcode(nullptr), OSTREL_RC_NOMEM);
  EXPECT_EQ(ostrel3_finalize(nullptr), OSTREL_RC_OK);
  EXPECT_EQ(ostrel3_step(nullptr), OSTREL_RC_MISUSE);
  ostrel3_interrupt(nullptr);
}

TEST_F(ConnectionTest, SetUpAndVersion) {
  EXPECT_EQ(ostrel3_initialize(), OSTREL_RC_OK);
  // A second initialize is allowed and also reports OK.
  EXPECT_EQ(ostrel3_initialize(), OSTREL_RC_OK);
  EXPECT_STREQ(ostrel3_libversion(), "3.0.0");
  EXPECT_EQ(ostrel3_libversion_number(), 3000000);
  EXPECT_EQ(std::strlen(ostrel3_sourceid()), 60u);
  EXPECT_STREQ(ostrel3_sourceid(), OSTREL_SOURCE_ID);
  EXPECT_EQ(ostrel3_config(9999), OSTREL_RC_MISUSE);
  EXPECT_EQ(ostrel3_config(OSTREL_CONFIG_SINGLETHREAD), OSTREL_RC_OK);
  // The casts matter because variable arguments are passed with the type they are written in; a
  // bare 0 would go as an int where a 64-bit value is read.
  EXPECT_EQ(ostrel3_config(OSTREL_CONFIG_MMAP_SIZE, ostrel3_int64(0), ostrel3_int64(0)),
            OSTREL_RC_OK);
  EXPECT_STREQ(ostrel3_errstr(OSTREL_RC_NOTADB), "file is not a database");
  EXPECT_STREQ(ostrel3_errstr(OSTREL_RC_CANTOPEN), "unable to open database file");
  EXPECT_STREQ(ostrel3_errstr(OSTREL_RC_OK), "not an error");
}

struct LogRecord {
  std::vector<std::pair<int, std::string>> entries;
};

void logToRecord(void* arg, int code, const char* msg) {
  // The message is copied into a std::string, so the record does not depend on the engine's buffer
  // after the callback returns.
  static_cast<LogRecord*>(arg)->entries.emplace_back(code, msg);
}

void traceToList(void* arg, const char* sql) {
  // Stores a copy of the text, for the same reason as in logToRecord.
  static_cast<std::vector<std::string>*>(arg)->push_back(sql);
}

// Uses one list for traced statements and one record for logged errors, both local to this test.
TEST_F(ConnectionTest, TraceSeesEachStatementAsItStartsAndErrorsReachTheLog) {
  LogRecord log;
  // The log hook is set for the whole library, not for a connection, so it has to be removed
  // before log goes out of scope at the end of the test.
  ASSERT_EQ(ostrel3_config(OSTREL_CONFIG_LOG, logToRecord, &log), OSTREL_RC_OK);
  ostrel3_conn* db = nullptr;
  ASSERT_EQ(ostrel3_open(":memory:", &db), OSTREL_RC_OK);
  std::vector<std::string> traced;
  // The call returns the argument of the hook it replaces, which is null for a new connection.
  EXPECT_EQ(ostrel3_trace(db, traceToList, &traced), nullptr);

  exec(db, "CREATE TABLE t(x);  INSERT INTO t VALUES(1);");
  ostrel3_statement* st = nullptr;
  ASSERT_EQ(ostrel3_prepare_v2(db, "SELECT x FROM t", -1, &st, nullptr), OSTREL_RC_OK);
  EXPECT_EQ(traced.size(), 2u);  // preparing is not starting
  EXPECT_EQ(ostrel3_step(st), OSTREL_RC_ROW);
  EXPECT_EQ(ostrel3_step(st), OSTREL_RC_DONE);
  ostrel3_reset(st);
  // The first step after a reset starts a new run, so the same SELECT is traced a second time,
  // while the step to DONE above added nothing.
  EXPECT_EQ(ostrel3_step(st), OSTREL_RC_ROW);
  ostrel3_finalize(st);
  // Each statement keeps its own semicolon but not the spaces between statements, and the prepared
  // SELECT appears just as it was given.
  EXPECT_EQ(traced, (std::vector<std::string>{"CREATE TABLE t(x);", "INSERT INTO t VALUES(1);",
                                              "SELECT x FROM t", "SELECT x FROM t"}));

  EXPECT_EQ(ostrel3_exec(db, "SELEC 1", nullptr, nullptr, nullptr), OSTREL_RC_ERROR);
  EXPECT_EQ(ostrel3_exec(db, "SELECT * FROM nowhere", nullptr, nullptr, nullptr), OSTREL_RC_ERROR);
  ASSERT_GE(log.entries.size(), 2u);
  // The entries are counted from the end, so anything logged earlier does not disturb the check.
  EXPECT_EQ(log.entries[log.entries.size() - 2],
            (std::pair<int, std::string>{OSTREL_RC_ERROR, "near \"SELEC\": syntax error"}));
  EXPECT_EQ(log.entries.back(),
            (std::pair<int, std::string>{OSTREL_RC_ERROR, "no such table: nowhere"}));

  // Removing the hook returns the argument it had.
  EXPECT_EQ(ostrel3_trace(db, nullptr, nullptr), &traced);
  exec(db, "SELECT 2");
  EXPECT_EQ(traced.size(), 4u);
  ostrel3_close(db);
  // Null for both hook and argument takes the log hook out again; the casts give the variable
  // arguments the pointer types the option reads.
  ostrel3_config(OSTREL_CONFIG_LOG, static_cast<void (*)(void*, int, const char*)>(nullptr),
                 static_cast<void*>(nullptr));
}

// Autocommit reads 1 outside a transaction and 0 between BEGIN and COMMIT.
TEST_F(ConnectionTest, ChangeCountersAndAutocommit) {
  ostrel3_conn* db = nullptr;
  ASSERT_EQ(ostrel3_open(":memory:", &db), OSTREL_RC_OK);
  exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v)");
  exec(db, "INSERT INTO t(v) VALUES('a'),('b'),('c')");
  EXPECT_EQ(ostrel3_changes(db), 3);
  EXPECT_EQ(ostrel3_last_insert_rowid(db), 3);
  EXPECT_EQ(ostrel3_get_autocommit(db), 1);
  exec(db, "BEGIN");
  EXPECT_EQ(ostrel3_get_autocommit(db), 0);
  exec(db, "UPDATE t SET v = v || v WHERE id > 1");
  // Only ids 2 and 3 match id > 1, so changes gives 2 for the latest statement, while the total
  // further down adds the 3 inserts to make 5.
  EXPECT_EQ(ostrel3_changes(db), 2);
  exec(db, "COMMIT");
  EXPECT_EQ(ostrel3_get_autocommit(db), 1);
  EXPECT_EQ(ostrel3_total_changes(db), 5);
  ostrel3_close(db);
}

// Two connections on one file: a writer holding its lock makes the other one's write fail
// with BUSY, at once without a handler, after about the timeout with one.
TEST_F(ConnectionTest, BusyBetweenTwoConnectionsAndItsTimeout) {
  std::string f = path("busy.db");
  ostrel3_conn* a = nullptr;
  ostrel3_conn* b = nullptr;
  ASSERT_EQ(ostrel3_open(f.c_str(), &a), OSTREL_RC_OK);
  ASSERT_EQ(ostrel3_open(f.c_str(), &b), OSTREL_RC_OK);
  exec(a, "CREATE TABLE t(x)");
  // BEGIN IMMEDIATE takes the write lock, and a keeps it until the COMMIT near the end, so each
  // write by b in between fails.
  exec(a, "BEGIN IMMEDIATE; INSERT INTO t VALUES(1)");

  EXPECT_EQ(ostrel3_exec(b, "INSERT INTO t VALUES(2)", nullptr, nullptr, nullptr), OSTREL_RC_BUSY);
  EXPECT_EQ(ostrel3_errcode(b), OSTREL_RC_BUSY);

  ASSERT_EQ(ostrel3_busy_timeout(b, 300), OSTREL_RC_OK);
  // The steady clock is used because it cannot jump when the system time is changed.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ostrel3_exec(b, "INSERT INTO t VALUES(2)", nullptr, nullptr, nullptr), OSTREL_RC_BUSY);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  // The lower bound is a little under the 300 ms timeout, and the upper one is wide so that a slow
  // machine does not fail the test.
  EXPECT_GE(ms, 250);
  EXPECT_LT(ms, 3000);

  // A handler of one's own is asked with a growing count and gives up by answering 0.
  struct Calls {
    std::vector<int> counts;
  } calls;
  // The lambda captures nothing, so it can be passed as a plain function pointer; it reaches calls
  // through arg.
  auto handler = [](void* arg, int n) {
    auto* c = static_cast<Calls*>(arg);
    c->counts.push_back(n);
    // Counts 0, 1 and 2 answer 1, meaning try again, and count 3 answers 0, so four calls are
    // recorded before the write reports BUSY.
    return n < 3 ? 1 : 0;
  };
  ASSERT_EQ(ostrel3_busy_handler(b, handler, &calls), OSTREL_RC_OK);
  EXPECT_EQ(ostrel3_exec(b, "INSERT INTO t VALUES(2)", nullptr, nullptr, nullptr), OSTREL_RC_BUSY);
  EXPECT_EQ(calls.counts, (std::vector<int>{0, 1, 2, 3}));

  // Once the writer commits, the same write goes through; reading never waited.
  exec(a, "COMMIT");
  ostrel3_busy_timeout(b, 0);
  exec(b, "INSERT INTO t VALUES(2)");
  EXPECT_EQ(query(a, "SELECT group_concat(x) FROM t"), "1,2");
  ostrel3_close(a);
  ostrel3_close(b);
}

// User data for the SQL functions below: base is the number each works with, and calls is raised
// by addBase only.
struct Counter {
  int base;
  int calls = 0;
};

// Serves both arities of addbase. With base 100, addbase(5) gives 105, and addbase() gives 100
// because argv is not read when argc is 0.
void addBase(ostrel3_context* ctx, int argc, ostrel3_value** argv) {
  auto* c = static_cast<Counter*>(ostrel3_user_data(ctx));
  ++c->calls;
  ostrel3_result_int64(ctx, c->base + (argc ? ostrel3_value_int64(argv[0]) : 0));
}

// Adds one row's value times base to a running sum. The aggregate context is the same block for
// each row of a group, and the sum relies on it starting at zero. With base 10, the rows 1, 2 and
// 3 bring it to 10, 30 and 60.
void sumStep(ostrel3_context* ctx, int, ostrel3_value** argv) {
  auto* acc = static_cast<ostrel3_int64*>(ostrel3_aggregate_context(ctx, sizeof(ostrel3_int64)));
  if (acc)
    *acc += ostrel3_value_int64(argv[0]) * static_cast<Counter*>(ostrel3_user_data(ctx))->base;
}

// Fetches the block that sumStep filled and returns its sum; without a block the result is 0.
void sumFinal(ostrel3_context* ctx) {
  auto* acc = static_cast<ostrel3_int64*>(ostrel3_aggregate_context(ctx, sizeof(ostrel3_int64)));
  ostrel3_result_int64(ctx, acc ? *acc : 0);
}

void failing(ostrel3_context* ctx, int, ostrel3_value**) {
  ostrel3_result_error(ctx, "custom failure", -1);
}

// Registers scalar and aggregate functions with separate Counter objects, which must stay alive as
// long as the functions can be called.
TEST_F(ConnectionTest, UserFunctionsGetTheirUserData) {
  ostrel3_conn* db = nullptr;
  ASSERT_EQ(ostrel3_open(":memory:", &db), OSTREL_RC_OK);
  Counter c{100};
  ASSERT_EQ(ostrel3_create_function(db, "addbase", 1, OSTREL_UTF8 | OSTREL_DETERMINISTIC, &c,
                                    addBase, nullptr, nullptr),
            OSTREL_RC_OK);
  // The same name with another argument count is a second registration, not a replacement; both
  // share c.
  ASSERT_EQ(ostrel3_create_function(db, "addbase", 0, OSTREL_UTF8, &c, addBase, nullptr, nullptr),
            OSTREL_RC_OK);
  Counter ten{10};
  ASSERT_EQ(ostrel3_create_function(db, "tensum", 1, OSTREL_UTF8, &ten, nullptr, sumStep, sumFinal),
            OSTREL_RC_OK);
  // An argument count of -1 accepts any number of arguments, which is why boom(1, 2) below reaches
  // the callback.
  ASSERT_EQ(
      ostrel3_create_function(db, "boom", -1, OSTREL_UTF8, nullptr, failing, nullptr, nullptr),
      OSTREL_RC_OK);
  EXPECT_EQ(query(db, "SELECT addbase(5), addbase()"), "105|100");
  // One call from each arity, both counted in the shared c.
  EXPECT_EQ(c.calls, 2);
  exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(1),(2),(3)");
  EXPECT_EQ(query(db, "SELECT tensum(x) FROM t"), "60");
  EXPECT_EQ(query(db, "SELECT boom(1, 2)"), "ERROR: 1 custom failure");

  // Only UTF-8 text exists; a function is scalar or aggregate, not both.
  EXPECT_EQ(ostrel3_create_function(db, "f", 1, 2, nullptr, addBase, nullptr, nullptr),
            OSTREL_RC_MISUSE);
  EXPECT_EQ(ostrel3_create_function(db, "f", 1, OSTREL_UTF8, nullptr, addBase, sumStep, sumFinal),
            OSTREL_RC_MISUSE);
  // An aggregate needs both callbacks, so a step without a final is refused.
  EXPECT_EQ(ostrel3_create_function(db, "f", 1, OSTREL_UTF8, nullptr, nullptr, sumStep, nullptr),
            OSTREL_RC_MISUSE);
  // 200 arguments is beyond what a function may declare.
  EXPECT_EQ(ostrel3_create_function(db, "f", 200, OSTREL_UTF8, nullptr, addBase, nullptr, nullptr),
            OSTREL_RC_MISUSE);

  // Removing one arity leaves the other.
  ASSERT_EQ(
      ostrel3_create_function(db, "addbase", 0, OSTREL_UTF8, nullptr, nullptr, nullptr, nullptr),
      OSTREL_RC_OK);
  EXPECT_EQ(query(db, "SELECT addbase(1)"), "101");
  // rfind with position 0 tests whether the text starts with this prefix, so the code is fixed but
  // the wording of the message is left open.
  EXPECT_EQ(query(db, "SELECT addbase()").rfind("ERROR: 1 ", 0), 0u);
  ostrel3_close(db);
}

// Compares the bytes both texts have in common, then the lengths, and flips the sign. 'a' against
// 'b' gives a positive result, so 'a' sorts later; for 'ab' against 'abc' the lengths give -1,
// returned as 1, so the longer text comes first.
int reverseCompare(void*, int n1, const void* z1, int n2, const void* z2) {
  int r = std::memcmp(z1, z2, size_t(n1 < n2 ? n1 : n2));
  if (r == 0) r = n1 - n2;
  return -r;
}

TEST_F(ConnectionTest, UserCollationOrdersRows) {
  ostrel3_conn* db = nullptr;
  ASSERT_EQ(ostrel3_open(":memory:", &db), OSTREL_RC_OK);
  ASSERT_EQ(ostrel3_create_collation(db, "reverse", OSTREL_UTF8, nullptr, reverseCompare),
            OSTREL_RC_OK);
  // As with functions, an encoding other than UTF-8 is refused as misuse.
  EXPECT_EQ(ostrel3_create_collation(db, "bad", 3, nullptr, reverseCompare), OSTREL_RC_MISUSE);
  exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES('b'),('a'),('c')");
  // The inner query sorts first and the outer one joins the rows in that order, so the string
  // shows the order directly.
  EXPECT_EQ(
      query(db, "SELECT group_concat(x, '') FROM (SELECT x FROM t ORDER BY x COLLATE reverse)"),
      "cba");
  ostrel3_close(db);
}

// Asks each attached database which storage layer it uses. The name comes back in memory that the
// caller must release with ostrel3_free.
TEST_F(ConnectionTest, FileControlNamesTheLayer) {
  std::string f = path("fc.db");
  ostrel3_conn* db = nullptr;
  ASSERT_EQ(ostrel3_open(f.c_str(), &db), OSTREL_RC_OK);
  char* name = nullptr;
  // With a null database name the answer is that of the opened file.
  ASSERT_EQ(ostrel3_file_control(db, nullptr, OSTREL_FCNTL_VFSNAME, &name), OSTREL_RC_OK);
  EXPECT_STREQ(name, "unix");
  ostrel3_free(name);
  name = nullptr;
  ASSERT_EQ(ostrel3_file_control(db, "temp", OSTREL_FCNTL_VFSNAME, &name), OSTREL_RC_OK);
  EXPECT_STREQ(name, "memory");
  ostrel3_free(name);
  name = nullptr;
  EXPECT_EQ(ostrel3_file_control(db, "nosuchdb", OSTREL_FCNTL_VFSNAME, &name), OSTREL_RC_ERROR);
  // A failed call must leave the output pointer as it was, so there is nothing to free.
  EXPECT_EQ(name, nullptr);
  int dummy = 0;
  // An operation that nobody handles gives NOTFOUND, distinct from the ERROR for an unknown
  // database name.
  EXPECT_EQ(ostrel3_file_control(db, "main", 424242, &dummy), OSTREL_RC_NOTFOUND);
  ostrel3_close(db);

  ASSERT_EQ(ostrel3_open(":memory:", &db), OSTREL_RC_OK);
  // Database names match without regard to case.
  ASSERT_EQ(ostrel3_file_control(db, "MAIN", OSTREL_FCNTL_VFSNAME, &name), OSTREL_RC_OK);
  EXPECT_STREQ(name, "memory");
  ostrel3_free(name);
  ostrel3_close(db);
}

// Loading stays refused until it is switched on for the connection. After that the test covers a
// good load and three ways to fail, each leaving a message the caller frees.
TEST_F(ConnectionTest, LoadExtension) {
  ostrel3_conn* db = nullptr;
  ASSERT_EQ(ostrel3_open(":memory:", &db), OSTREL_RC_OK);
  char* err = nullptr;
  EXPECT_EQ(ostrel3_load_extension(db, API_TEST_EXT_PATH, nullptr, &err), OSTREL_RC_ERROR);
  EXPECT_STREQ(err, "not authorized");
  ostrel3_free(err);

  ASSERT_EQ(ostrel3_enable_load_extension(db, 1), OSTREL_RC_OK);
  err = nullptr;
  // A null entry point makes the engine choose the name itself; on success err stays null.
  ASSERT_EQ(ostrel3_load_extension(db, API_TEST_EXT_PATH, nullptr, &err), OSTREL_RC_OK);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(query(db, "SELECT half(5)"), "2.5");

  // The library itself can be loaded, but the named function is not in it, and the message has to
  // give both names.
  EXPECT_EQ(ostrel3_load_extension(db, API_TEST_EXT_PATH, "no_such_init", &err), OSTREL_RC_ERROR);
  EXPECT_EQ(std::string(err), std::string("no entry point [no_such_init] in shared library [") +
                                  API_TEST_EXT_PATH + "]");
  ostrel3_free(err);

  EXPECT_EQ(ostrel3_load_extension(db, API_TEST_EXT_PATH, "failing_init", &err), OSTREL_RC_ERROR);
  EXPECT_STREQ(err, "extension says no (42)");
  // The extension's own message reaches the caller twice, through err and through the connection.
  EXPECT_STREQ(ostrel3_errmsg(db), "extension says no (42)");
  ostrel3_free(err);

  std::string missing = dir_ + "/missing_ext";
  EXPECT_EQ(ostrel3_load_extension(db, missing.c_str(), nullptr, &err), OSTREL_RC_ERROR);
  // Stops the test on null, because the next line builds a string from err.
  ASSERT_NE(err, nullptr);
  // Only the file name is looked for, so the rest of the message may vary.
  EXPECT_NE(std::string(err).find("missing_ext"), std::string::npos) << err;
  ostrel3_free(err);
  ostrel3_close(db);
}

}  // namespace
