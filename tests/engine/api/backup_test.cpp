// Online backup between connections, the status counters of connections and statements,
// and the test-control hooks.
#include <bit>
#include <string>

#include "api_test_util.h"

namespace {

using apitest::exec;
using apitest::query;

// Drives page-by-page copies from one connection to another, then checks cache, memory and
// statement counters, then the engine's test-control calls. The copy tests share one path: open
// both connections, init on the destination, step until DONE, finish, then compare what SQL reads
// on each side. The first copy test builds its source with fillSource and compares through
// contents; the others use small tables. Database files named with path() also get an integrity
// check when the fixture is torn down, so a copy that reads well but is damaged still fails.
class BackupTest : public apitest::ScratchDir {};

// A database with a bit of everything: an index (with a collation), an automatic index,
// a view, a trigger, rows on overflow pages, header fields.
void fillSource(ostrel3_conn* db) {
  // The trigger exists before the rows go in, so each insert into people also adds a row to log. A
  // copy that lost either side of that shows up in contents.
  exec(db,
       "CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT UNIQUE, note);"
       "CREATE INDEX people_note ON people(note COLLATE NOCASE);"
       "CREATE VIEW names AS SELECT name FROM people;"
       "CREATE TABLE log(msg);"
       "CREATE TRIGGER people_log AFTER INSERT ON people BEGIN "
       "  INSERT INTO log VALUES('added ' || new.name); END;"
       "PRAGMA user_version = 42;");
  exec(db, "BEGIN");
  // Every seventh row gets a 3000-byte blob, larger than the 1024-byte page the first test sets,
  // so it must spill over; the others get short text. For example, i = 1 gives 'Note 1', i = 13
  // gives 'Note 0' and i = 14 gives a blob.
  for (int i = 1; i <= 500; ++i) {
    exec(db, "INSERT INTO people(name, note) VALUES('p" + std::to_string(i) + "', " +
                 (i % 7 == 0 ? "randomblob(3000)" : "'Note " + std::to_string(i % 13) + "'") + ")");
  }
  // Row 501 is the only one whose note is a real number; contents reads its type and value, so the
  // copy must keep storage types too.
  exec(db, "INSERT INTO people(name, note) VALUES('pi', 3.25)");
  exec(db, "COMMIT");
}

// What the copy must reproduce, read through SQL.
std::string contents(ostrel3_conn* db) {
  // The parts are joined into one string, so a single comparison covers rows, log, view, header
  // field and schema. The blobs are random and enter only through their total length. A failing
  // query puts its ERROR text into the string instead of stopping the test.
  return query(db, "SELECT count(*), sum(id), sum(length(note)), max(name) FROM people") + "/" +
         query(db, "SELECT count(*) FROM log") + "/" + query(db, "SELECT count(*) FROM names") +
         "/" + query(db, "PRAGMA user_version") + "/" +
         query(db, "SELECT typeof(note), note FROM people WHERE name = 'pi'") + "/" +
         query(db, "SELECT count(*) FROM people WHERE note = 'note 3'") + "/" +
         query(db, "SELECT type, name, tbl_name, sql FROM ostrel_master ORDER BY name");
}

// Copies a file in several steps into a new file, then uses the copy, then reads it again through
// a new connection.
TEST_F(BackupTest, CopiesEverythingIntoANewFile) {
  std::string srcFile = path("src.db");
  std::string destFile = path("dest.db");
  ostrel3_conn* src = nullptr;
  ASSERT_EQ(ostrel3_open(srcFile.c_str(), &src), OSTREL_RC_OK);
  // Set before the first table is created. The destination never sets a page size, so reading 1024
  // there later proves that the value came with the copy.
  exec(src, "PRAGMA page_size = 1024");
  fillSource(src);

  ostrel3_conn* dest = nullptr;
  ASSERT_EQ(ostrel3_open(destFile.c_str(), &dest), OSTREL_RC_OK);
  ostrel3_backup* b = ostrel3_backup_init(dest, "main", src, "main");
  ASSERT_NE(b, nullptr) << ostrel3_errmsg(dest);
  int rc;
  // Each call copies up to 100 pages, and OK means that pages are left. Any other code ends the
  // loop, so an error cannot make it spin; the next check tells DONE from a failure.
  while ((rc = ostrel3_backup_step(b, 100)) == OSTREL_RC_OK) {
  }
  EXPECT_EQ(rc, OSTREL_RC_DONE) << ostrel3_errmsg(dest);
  // Both counters are read before finish, because finish ends the life of the handle.
  EXPECT_EQ(ostrel3_backup_remaining(b), 0);
  EXPECT_GT(ostrel3_backup_pagecount(b), 0);
  EXPECT_EQ(ostrel3_backup_finish(b), OSTREL_RC_OK);

  // Taken before the inserts below change the two databases.
  std::string want = contents(src);
  EXPECT_EQ(contents(dest), want);
  EXPECT_EQ(query(dest, "PRAGMA page_size"), "1024");
  // The copy is a working database: its trigger and its unique index act as the
  // original's do.
  exec(src, "INSERT INTO people(name) VALUES('new')");
  exec(dest, "INSERT INTO people(name) VALUES('new')");
  // Both logs must have grown from 501 to 502 rows, which happens only if the copied trigger fired
  // in the destination.
  EXPECT_EQ(query(dest, "SELECT count(*), max(rowid) FROM log"),
            query(src, "SELECT count(*), max(rowid) FROM log"));
  EXPECT_EQ(ostrel3_exec(dest, "INSERT INTO people(name) VALUES('p1')", nullptr, nullptr, nullptr),
            OSTREL_RC_CONSTRAINT);
  ostrel3_close(dest);
  ostrel3_close(src);

  // Reopened from disk, the copy is the same.
  ASSERT_EQ(ostrel3_open(destFile.c_str(), &dest), OSTREL_RC_OK);
  // 500 numbered rows, 'pi' and 'new' make 502; the refused second 'p1' adds nothing.
  EXPECT_EQ(query(dest, "SELECT count(*) FROM people"), "502");
  ostrel3_close(dest);
}

// Restores from memory into a file that already has a table, an index and a prepared statement,
// all of which the copy must displace.
TEST_F(BackupTest, ReplacesWhatTheDestinationHeld) {
  std::string destFile = path("restore.db");
  ostrel3_conn* src = nullptr;
  ASSERT_EQ(ostrel3_open(":memory:", &src), OSTREL_RC_OK);
  exec(src, "CREATE TABLE fresh(x); INSERT INTO fresh VALUES('from memory')");

  ostrel3_conn* dest = nullptr;
  ASSERT_EQ(ostrel3_open(destFile.c_str(), &dest), OSTREL_RC_OK);
  exec(dest,
       "CREATE TABLE stale(y); INSERT INTO stale VALUES(1); CREATE INDEX stale_y ON stale(y)");
  // Prepared against the old schema and kept open across the restore, so that its first step
  // afterwards meets a table that is gone.
  ostrel3_statement* prepared = nullptr;
  ASSERT_EQ(ostrel3_prepare_v2(dest, "SELECT y FROM stale", -1, &prepared, nullptr), OSTREL_RC_OK);

  ostrel3_backup* b = ostrel3_backup_init(dest, "main", src, "main");
  ASSERT_NE(b, nullptr);
  // A negative page count copies everything in one call, so DONE is expected at once with no loop.
  EXPECT_EQ(ostrel3_backup_step(b, -1), OSTREL_RC_DONE) << ostrel3_errmsg(dest);
  EXPECT_EQ(ostrel3_backup_finish(b), OSTREL_RC_OK);

  EXPECT_EQ(query(dest, "SELECT x FROM fresh"), "from memory");
  // A single name in the answer shows that both the old table and its index have left the schema.
  EXPECT_EQ(query(dest, "SELECT name FROM ostrel_master"), "fresh");
  // A statement prepared before the restore sees the new schema.
  EXPECT_EQ(ostrel3_step(prepared), OSTREL_RC_ERROR);
  EXPECT_STREQ(ostrel3_errmsg(dest), "no such table: stale");
  ostrel3_finalize(prepared);
  ostrel3_close(src);
  ostrel3_close(dest);
}

// The source has never been written, so the first step has nothing to carry over and must still
// clear the destination.
TEST_F(BackupTest, AnEmptySourceGivesAnEmptyDestination) {
  ostrel3_conn* src = nullptr;
  ostrel3_conn* dest = nullptr;
  ASSERT_EQ(ostrel3_open(":memory:", &src), OSTREL_RC_OK);
  ASSERT_EQ(ostrel3_open(path("empty.db").c_str(), &dest), OSTREL_RC_OK);
  exec(dest, "CREATE TABLE old(x)");
  // Null database names are accepted for both sides; the checks below read the destination's main
  // database.
  ostrel3_backup* b = ostrel3_backup_init(dest, nullptr, src, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(ostrel3_backup_step(b, 100), OSTREL_RC_DONE) << ostrel3_errmsg(dest);
  // Stepping a finished backup again is allowed and repeats DONE.
  EXPECT_EQ(ostrel3_backup_step(b, 100), OSTREL_RC_DONE);
  EXPECT_EQ(ostrel3_backup_finish(b), OSTREL_RC_OK);
  EXPECT_EQ(query(dest, "SELECT count(*) FROM ostrel_master"), "0");
  // The emptied destination must still accept a new schema and rows.
  exec(dest, "CREATE TABLE again(y); INSERT INTO again VALUES(1)");
  EXPECT_EQ(query(dest, "SELECT y FROM again"), "1");
  ostrel3_close(src);
  ostrel3_close(dest);
}

// Covers refusals at init, which give a null handle, and refusals at step, which leave the handle
// usable.
TEST_F(BackupTest, RefusalsAndBusyDestination) {
  ostrel3_conn* a = nullptr;
  ostrel3_conn* b = nullptr;
  ASSERT_EQ(ostrel3_open(path("a.db").c_str(), &a), OSTREL_RC_OK);
  ASSERT_EQ(ostrel3_open(":memory:", &b), OSTREL_RC_OK);
  exec(a, "CREATE TABLE t(x); INSERT INTO t VALUES(1)");

  EXPECT_EQ(ostrel3_backup_init(a, "main", a, "main"), nullptr);
  EXPECT_STREQ(ostrel3_errmsg(a), "source and destination must be distinct");
  // The error is read from b, the destination, since there is no backup handle to ask.
  EXPECT_EQ(ostrel3_backup_init(b, "nosuch", a, "main"), nullptr);
  EXPECT_EQ(ostrel3_errcode(b), OSTREL_RC_ERROR);

  // The destination's own connection is inside a transaction: not now.
  exec(b, "CREATE TABLE keep(z); BEGIN; INSERT INTO keep VALUES(1)");
  // Init succeeds even though b has an open transaction; only the step is refused.
  ostrel3_backup* bk = ostrel3_backup_init(b, "main", a, "main");
  ASSERT_NE(bk, nullptr);
  int rc = ostrel3_backup_step(bk, 100);
  // Either code is accepted, as the test fixes only that the step is turned away and not which
  // lock reports it.
  EXPECT_TRUE(rc == OSTREL_RC_BUSY || rc == OSTREL_RC_LOCKED) << rc;
  exec(b, "COMMIT");
  // Once it is free, the same backup goes on.
  EXPECT_EQ(ostrel3_backup_step(bk, 100), OSTREL_RC_DONE) << ostrel3_errmsg(b);
  EXPECT_EQ(ostrel3_backup_finish(bk), OSTREL_RC_OK);
  EXPECT_EQ(query(b, "SELECT x FROM t"), "1");

  // Another connection writing the destination file makes the step BUSY.
  std::string other = path("other.db");
  ostrel3_conn* d1 = nullptr;
  ostrel3_conn* d2 = nullptr;
  ASSERT_EQ(ostrel3_open(other.c_str(), &d1), OSTREL_RC_OK);
  ASSERT_EQ(ostrel3_open(other.c_str(), &d2), OSTREL_RC_OK);
  // BEGIN IMMEDIATE takes the write lock at once, so d1's step meets a lock held by another
  // connection on the same file.
  exec(d2, "CREATE TABLE w(v); BEGIN IMMEDIATE; INSERT INTO w VALUES(1)");
  bk = ostrel3_backup_init(d1, "main", a, "main");
  ASSERT_NE(bk, nullptr);
  EXPECT_EQ(ostrel3_backup_step(bk, 100), OSTREL_RC_BUSY);
  // Finish reports OK after a BUSY step: being busy does not count as a failure of the backup.
  EXPECT_EQ(ostrel3_backup_finish(bk), OSTREL_RC_OK);
  exec(d2, "COMMIT");
  EXPECT_EQ(query(d1, "SELECT count(*) FROM w"), "1");  // left as it was
  ostrel3_close(d1);
  ostrel3_close(d2);
  ostrel3_close(a);
  ostrel3_close(b);
}

class StatusTest : public apitest::ScratchDir {};

// Each counter is read with a last argument of 0 to look and 1 to look and then clear.
TEST_F(StatusTest, CacheCountersResetOneAtATime) {
  std::string f = path("cache.db");
  ostrel3_conn* db = nullptr;
  ASSERT_EQ(ostrel3_open(f.c_str(), &db), OSTREL_RC_OK);
  exec(db, "CREATE TABLE t(x); BEGIN");
  for (int i = 0; i < 300; ++i) exec(db, "INSERT INTO t VALUES(randomblob(200))");
  exec(db, "COMMIT");
  ostrel3_close(db);

  // A new connection starts with an empty page cache, so the count that follows has to read pages
  // from the file and record misses.
  ASSERT_EQ(ostrel3_open(f.c_str(), &db), OSTREL_RC_OK);
  EXPECT_EQ(query(db, "SELECT count(*) FROM t"), "300");
  int cur = -1, hi = -1;
  ASSERT_EQ(ostrel3_db_status(db, OSTREL_DBSTATUS_CACHE_MISS, &cur, &hi, 0), OSTREL_RC_OK);
  int misses = cur;
  EXPECT_GT(misses, 0);
  // Resetting hits leaves misses alone.
  ASSERT_EQ(ostrel3_db_status(db, OSTREL_DBSTATUS_CACHE_HIT, &cur, &hi, 1), OSTREL_RC_OK);
  ASSERT_EQ(ostrel3_db_status(db, OSTREL_DBSTATUS_CACHE_HIT, &cur, &hi, 0), OSTREL_RC_OK);
  EXPECT_EQ(cur, 0);
  ASSERT_EQ(ostrel3_db_status(db, OSTREL_DBSTATUS_CACHE_MISS, &cur, &hi, 1), OSTREL_RC_OK);
  // The clearing call still reports the value from before the reset; only the next read gives 0.
  EXPECT_EQ(cur, misses);
  ASSERT_EQ(ostrel3_db_status(db, OSTREL_DBSTATUS_CACHE_MISS, &cur, &hi, 0), OSTREL_RC_OK);
  EXPECT_EQ(cur, 0);
  // Reading again counts from the reset on.
  EXPECT_EQ(query(db, "SELECT count(*) FROM t"), "300");
  int hits = -1;
  ASSERT_EQ(ostrel3_db_status(db, OSTREL_DBSTATUS_CACHE_HIT, &hits, &hi, 0), OSTREL_RC_OK);
  ASSERT_EQ(ostrel3_db_status(db, OSTREL_DBSTATUS_CACHE_MISS, &cur, &hi, 0), OSTREL_RC_OK);
  // The pages may still be cached or may be read again, so only the sum of hits and misses is
  // checked.
  EXPECT_GT(hits + cur, 0);
  ASSERT_EQ(ostrel3_db_status(db, OSTREL_DBSTATUS_CACHE_USED, &cur, &hi, 0), OSTREL_RC_OK);
  EXPECT_GT(cur, 0);
  // No lookaside exists: 0, not an invented figure.
  cur = hi = -1;
  ASSERT_EQ(ostrel3_db_status(db, OSTREL_DBSTATUS_LOOKASIDE_USED, &cur, &hi, 0), OSTREL_RC_OK);
  EXPECT_EQ(cur, 0);
  EXPECT_EQ(hi, 0);

  // Statement memory is held while a statement lives.
  int before = -1;
  // The baseline is taken before the prepare, so the rise and the return to it belong to this one
  // statement.
  ASSERT_EQ(ostrel3_db_status(db, OSTREL_DBSTATUS_STMT_USED, &before, &hi, 0), OSTREL_RC_OK);
  ostrel3_statement* st = nullptr;
  ASSERT_EQ(ostrel3_prepare_v2(db, "SELECT x FROM t WHERE length(x) > 10", -1, &st, nullptr),
            OSTREL_RC_OK);
  ASSERT_EQ(ostrel3_db_status(db, OSTREL_DBSTATUS_STMT_USED, &cur, &hi, 0), OSTREL_RC_OK);
  EXPECT_GT(cur, before);

  // Statement counters: a full scan steps through every row; reset sets them to 0.
  while (ostrel3_step(st) == OSTREL_RC_ROW) {
  }
  // Moving through 300 rows takes at least 299 advances, as reaching the first row need not count
  // as one.
  EXPECT_GE(ostrel3_stmt_status(st, OSTREL_STMTSTATUS_FULLSCAN_STEP, 0), 299);
  // The 1 clears the counter after reading it, which the next line confirms with 0.
  EXPECT_GT(ostrel3_stmt_status(st, OSTREL_STMTSTATUS_VM_STEP, 1), 300);
  EXPECT_EQ(ostrel3_stmt_status(st, OSTREL_STMTSTATUS_VM_STEP, 0), 0);
  EXPECT_EQ(ostrel3_stmt_status(st, OSTREL_STMTSTATUS_SORT, 0), 0);
  // An unknown counter number reads as 0 rather than failing.
  EXPECT_EQ(ostrel3_stmt_status(st, 99, 0), 0);
  ostrel3_finalize(st);
  ASSERT_EQ(ostrel3_db_status(db, OSTREL_DBSTATUS_STMT_USED, &cur, &hi, 0), OSTREL_RC_OK);
  EXPECT_EQ(cur, before);
  ostrel3_close(db);
}

// These calls share one entry point whose further arguments depend on the operation code.
TEST(TestControlTest, Hooks) {
  EXPECT_EQ(ostrel3_test_control(OSTREL_TESTCTRL_ALWAYS, 17), 17);
  EXPECT_EQ(ostrel3_test_control(OSTREL_TESTCTRL_ALWAYS, -1), -1);
  EXPECT_EQ(ostrel3_test_control(OSTREL_TESTCTRL_BYTEORDER),
            std::endian::native == std::endian::little ? 1 : 0);
#ifdef NDEBUG
  EXPECT_EQ(ostrel3_test_control(OSTREL_TESTCTRL_ASSERT, 1), 0);
#else
  EXPECT_EQ(ostrel3_test_control(OSTREL_TESTCTRL_ASSERT, 1), 1);
#endif
  EXPECT_EQ(ostrel3_test_control(OSTREL_TESTCTRL_BITVEC_TEST), 0);
  // An operation code that is not known answers 0.
  EXPECT_EQ(ostrel3_test_control(1000), 0);

  // The lock bytes move and come back.
  unsigned int old = unsigned(ostrel3_test_control(OSTREL_TESTCTRL_PENDING_BYTE, 0x50000000u));
  EXPECT_EQ(unsigned(ostrel3_test_control(OSTREL_TESTCTRL_PENDING_BYTE, old)), 0x50000000u);

  // Saving and restoring the generator repeats the numbers drawn after the save.
  ostrel3_conn* db = nullptr;
  ASSERT_EQ(ostrel3_open(":memory:", &db), OSTREL_RC_OK);
  EXPECT_EQ(ostrel3_test_control(OSTREL_TESTCTRL_PRNG_SAVE), 0);
  // Drawn after the save, so restoring must produce this same pair again.
  std::string first = query(db, "SELECT random(), random()");
  EXPECT_EQ(ostrel3_test_control(OSTREL_TESTCTRL_PRNG_RESTORE), 0);
  EXPECT_EQ(query(db, "SELECT random(), random()"), first);
  EXPECT_EQ(ostrel3_test_control(OSTREL_TESTCTRL_PRNG_RESET), 0);
  // Two resets, each followed by one draw, must give the same number: a reset leads to a
  // repeatable start.
  std::string afterReset = query(db, "SELECT random()");
  ostrel3_test_control(OSTREL_TESTCTRL_PRNG_RESET);
  EXPECT_EQ(query(db, "SELECT random()"), afterReset);

  EXPECT_EQ(ostrel3_test_control(OSTREL_TESTCTRL_OPTIMIZATIONS, db, 0xffff), 0);
  // Ordinary queries must still answer correctly while the optimization mask is changed; the next
  // call sets it back to 0.
  EXPECT_EQ(query(db, "SELECT 1"), "1");
  EXPECT_EQ(ostrel3_test_control(OSTREL_TESTCTRL_OPTIMIZATIONS, db, 0), 0);

  // Reserved bytes apply to a database that holds no page yet.
  EXPECT_EQ(ostrel3_test_control(OSTREL_TESTCTRL_RESERVE, db, 16), 0);

  ostrel3_statement* st = nullptr;
  ASSERT_EQ(ostrel3_prepare_v2(db, "SELECT 1", -1, &st, nullptr), OSTREL_RC_OK);
  const char* text = nullptr;
  // The call answers 0 in both build kinds; whether text is filled in depends on NDEBUG, as the
  // branches below check.
  EXPECT_EQ(ostrel3_test_control(OSTREL_TESTCTRL_EXPLAIN_STMT, st, &text), 0);
#ifndef NDEBUG
  ASSERT_NE(text, nullptr);
  EXPECT_NE(std::string(text).find("Init"), std::string::npos) << text;
#else
  EXPECT_EQ(text, nullptr);  // release builds keep the rendering to themselves
#endif
  ostrel3_finalize(st);
  ostrel3_close(db);
}

}  // namespace
