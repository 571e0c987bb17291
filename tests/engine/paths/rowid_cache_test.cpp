// The largest rowid a prepared INSERT keeps between runs must follow every other change to
// the table (deletes, rollbacks, savepoint rollbacks, other statements); the record reader
// reused across rows of different shapes must decode each row on its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ostrel3.h"
#include "storage/record.h"

namespace {

class RowidMemo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ostrel3_open(":memory:", &db_), OSTREL_RC_OK);
    exec("CREATE TABLE t(a INTEGER PRIMARY KEY, b)");
    ASSERT_EQ(ostrel3_prepare_v2(db_, "INSERT INTO t(b) VALUES(1)", -1, &ins_, nullptr),
              OSTREL_RC_OK);
  }
  void TearDown() override {
    ostrel3_finalize(ins_);
    ostrel3_close(db_);
  }
  void exec(const char* sql) {
    char* err = nullptr;
    ASSERT_EQ(ostrel3_exec(db_, sql, nullptr, nullptr, &err), OSTREL_RC_OK) << sql;
  }
  // Runs the prepared INSERT once and returns the rowid it gave.
  int64_t insert() {
    EXPECT_EQ(ostrel3_step(ins_), OSTREL_RC_DONE);
    ostrel3_reset(ins_);
    return ostrel3_last_insert_rowid(db_);
  }
  ostrel3_conn* db_ = nullptr;
  ostrel3_statement* ins_ = nullptr;
};

struct Between {
  const char* name;
  const char* sql;  // run between the second and third INSERT
  int64_t third;    // the rowid the third INSERT must give
};

TEST_F(RowidMemo, FollowsChangesMadeBetweenRuns) {
  // Each case starts inside BEGIN with rows 1 and 2 from the prepared statement.
  const Between cases[] = {
      {"nothing", "SELECT 1", 3},
      {"delete of the largest", "DELETE FROM t WHERE a = 2", 2},
      {"insert by another statement", "INSERT INTO t VALUES(100, 0)", 101},
      {"savepoint rollback", "SAVEPOINT s; INSERT INTO t VALUES(50, 0); ROLLBACK TO s; RELEASE s",
       3},
      {"clear", "DELETE FROM t", 1},
      {"update of the key", "UPDATE t SET a = 7 WHERE a = 2", 8},
  };
  for (const Between& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM t");
    exec("BEGIN");
    EXPECT_EQ(insert(), 1);
    EXPECT_EQ(insert(), 2);
    exec(c.sql);
    EXPECT_EQ(insert(), c.third);
    exec("COMMIT");
  }
}

TEST_F(RowidMemo, TransactionEndsForgetTheFigure) {
  exec("BEGIN");
  EXPECT_EQ(insert(), 1);
  EXPECT_EQ(insert(), 2);
  exec("ROLLBACK");
  exec("BEGIN");
  EXPECT_EQ(insert(), 1);  // rows 1 and 2 are gone
  exec("COMMIT");
  // Autocommit runs: each INSERT is its own transaction.
  EXPECT_EQ(insert(), 2);
  exec("INSERT INTO t VALUES(40, 0)");
  EXPECT_EQ(insert(), 41);
}

TEST_F(RowidMemo, FailedRunLeavesNoStaleFigure) {
  exec("CREATE TABLE u(a INTEGER PRIMARY KEY, b UNIQUE)");
  ostrel3_statement* st = nullptr;
  ASSERT_EQ(ostrel3_prepare_v2(db_, "INSERT INTO u(b) VALUES(?1)", -1, &st, nullptr), OSTREL_RC_OK);
  exec("BEGIN");
  for (int v : {10, 20}) {
    ostrel3_bind_int64(st, 1, v);
    EXPECT_EQ(ostrel3_step(st), OSTREL_RC_DONE);
    ostrel3_reset(st);
  }
  ostrel3_bind_int64(st, 1, 20);  // fails on the unique column: the row is undone
  EXPECT_NE(ostrel3_step(st), OSTREL_RC_DONE);
  ostrel3_reset(st);
  ostrel3_bind_int64(st, 1, 30);
  EXPECT_EQ(ostrel3_step(st), OSTREL_RC_DONE);
  ostrel3_reset(st);
  EXPECT_EQ(ostrel3_last_insert_rowid(db_), 3);
  exec("COMMIT");
  ostrel3_finalize(st);
}

// A record: header length, type codes, bodies.
std::vector<uint8_t> rec(std::vector<uint8_t> types, std::vector<uint8_t> body) {
  std::vector<uint8_t> r;
  r.push_back(uint8_t(1 + types.size()));
  r.insert(r.end(), types.begin(), types.end());
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

TEST(RecordReaderReuse, EachRowDecodesOnItsOwn) {
  ostrel::RecordReader rd;
  ostrel::Value v;
  // Wide row: NULL, 0, 1, int8 -2, int16 0x0102, text "ab", float 1.5.
  auto wide =
      rec({0, 8, 9, 1, 2, 17, 7}, {0xfe, 0x01, 0x02, 'a', 'b', 0x3f, 0xf8, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(rd.init(wide.data(), uint32_t(wide.size())));
  ASSERT_EQ(rd.columnCount(), 7);
  ASSERT_TRUE(rd.column(6, v));
  EXPECT_EQ(v.type(), OSTREL_TYPE_FLOAT);
  EXPECT_EQ(v.r(), 1.5);
  ASSERT_TRUE(rd.column(3, v));
  EXPECT_EQ(v.i(), -2);
  ASSERT_TRUE(rd.column(4, v));
  EXPECT_EQ(v.i(), 0x0102);
  ASSERT_TRUE(rd.column(5, v));
  EXPECT_EQ(v.sv(), "ab");
  ASSERT_TRUE(rd.column(2, v));
  EXPECT_EQ(v.i(), 1);

  // Narrow row after it: nothing of the wide row shows through.
  auto narrow = rec({4}, {0x80, 0, 0, 0});
  ASSERT_TRUE(rd.init(narrow.data(), uint32_t(narrow.size())));
  ASSERT_EQ(rd.columnCount(), 1);
  ASSERT_TRUE(rd.column(0, v));
  EXPECT_EQ(v.i(), INT32_MIN);
  ASSERT_TRUE(rd.column(3, v));  // past the end: NULL
  EXPECT_TRUE(v.isNull());

  // The second column's body runs past the record: the first still reads, the rest fail.
  auto bad = rec({6, 25, 1}, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 'x'});
  ASSERT_TRUE(rd.init(bad.data(), uint32_t(bad.size())));
  ASSERT_EQ(rd.columnCount(), 3);
  ASSERT_TRUE(rd.column(0, v));
  EXPECT_EQ(v.i(), -1);
  EXPECT_FALSE(rd.column(1, v));
  EXPECT_TRUE(v.isNull());
  EXPECT_FALSE(rd.column(2, v));

  // And a good row again after the bad one.
  ASSERT_TRUE(rd.init(wide.data(), uint32_t(wide.size())));
  ASSERT_TRUE(rd.column(1, v));
  EXPECT_EQ(v.i(), 0);
  ASSERT_TRUE(rd.column(5, v));
  EXPECT_EQ(v.sv(), "ab");
}

}  // namespace
