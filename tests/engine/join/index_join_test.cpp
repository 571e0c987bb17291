// A join whose inner table is reached through an index steps the index, takes the rowid from
// the index entry and then reads the table row by that rowid. These tests hold the rows it
// returns to hand-worked answers: rows with NULL columns and NULL keys, several index entries
// with one key, a row read twice, LEFT JOIN rows without a match, columns read after the
// index has moved on (sorting, grouping, filters on table columns), many leaves of a larger
// table, and an index entry whose row the table lacks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ostrel3.h"

namespace {

// Every row of a query, its columns joined with '|' (NULL as "N").
std::vector<std::string> rows(ostrel3_conn* db, const std::string& sql, int* rc = nullptr) {
  std::vector<std::string> out;
  ostrel3_statement* st = nullptr;
  int r = ostrel3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  EXPECT_EQ(r, OSTREL_RC_OK) << sql << ": " << ostrel3_errmsg(db);
  if (r != OSTREL_RC_OK) return out;
  while ((r = ostrel3_step(st)) == OSTREL_RC_ROW) {
    std::string line;
    for (int i = 0; i < ostrel3_column_count(st); ++i) {
      if (i) line += '|';
      const unsigned char* t = ostrel3_column_text(st, i);
      line += t ? reinterpret_cast<const char*>(t) : "N";
    }
    out.push_back(line);
  }
  if (rc) {
    *rc = r;
  } else {
    EXPECT_EQ(r, OSTREL_RC_DONE) << sql << ": " << ostrel3_errmsg(db);
  }
  ostrel3_finalize(st);
  return out;
}

void exec(ostrel3_conn* db, const std::string& sql) {
  char* err = nullptr;
  ASSERT_EQ(ostrel3_exec(db, sql.c_str(), nullptr, nullptr, &err), OSTREL_RC_OK)
      << sql << ": " << (err ? err : "");
}

using Rows = std::vector<std::string>;

class IndexJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ostrel3_open(":memory:", &db_), OSTREL_RC_OK);
    // Rowids of p: 1 (1,'a'), 2 (2,NULL), 3 (3,'ccc'), 4 (NULL,'n'), 5 (2,'bb'); the index
    // holds two entries with key 2 (rowids 2 and 5) and one with a NULL key.
    exec(db_,
         "CREATE TABLE p(id INTEGER, v TEXT);"
         "INSERT INTO p VALUES(1,'a'),(2,NULL),(3,'ccc'),(NULL,'n'),(2,'bb');"
         "CREATE INDEX p_id ON p(id);"
         "CREATE TABLE q(pid INTEGER, w TEXT);"
         "INSERT INTO q VALUES(2,'x'),(5,'y'),(NULL,'z'),(1,'u'),(2,'t'),(3,'s');");
  }
  void TearDown() override { ostrel3_close(db_); }
  ostrel3_conn* db_ = nullptr;
};

TEST_F(IndexJoin, PlansGoThroughTheIndex) {
  EXPECT_EQ(rows(db_, "EXPLAIN QUERY PLAN SELECT p.v FROM q JOIN p ON p.id = q.pid"),
            (Rows{"1|0|0|SCAN q", "2|0|0|SEARCH p USING INDEX p_id (id=?)"}));
  EXPECT_EQ(rows(db_, "EXPLAIN QUERY PLAN SELECT p.v FROM q LEFT JOIN p ON p.id = q.pid"),
            (Rows{"1|0|0|SCAN q", "2|0|0|SEARCH p USING INDEX p_id (id=?)"}));
}

struct Case {
  const char* name;
  const char* sql;
  Rows want;
};

TEST_F(IndexJoin, RowsReadByRowidAfterTheIndexStep) {
  const Case cases[] = {
      {"every match, the table row of each index entry",
       "SELECT q.rowid, p.rowid, p.id, p.v, q.w FROM q JOIN p ON p.id = q.pid",
       {"1|2|2|N|x", "1|5|2|bb|x", "4|1|1|a|u", "5|2|2|N|t", "5|5|2|bb|t", "6|3|3|ccc|s"}},
      {"left join: no match and a NULL key give a NULL row",
       "SELECT q.rowid, p.rowid, p.v, p.id IS NULL FROM q LEFT JOIN p ON p.id = q.pid",
       {"1|2|N|0", "1|5|bb|0", "2|N|N|1", "3|N|N|1", "4|1|a|0", "5|2|N|0", "5|5|bb|0",
        "6|3|ccc|0"}},
      {"a column read twice and through functions",
       "SELECT p.v, p.v, length(p.v), p.v IS NULL FROM q JOIN p ON p.id = q.pid",
       {"N|N|N|1", "bb|bb|2|0", "a|a|1|0", "N|N|N|1", "bb|bb|2|0", "ccc|ccc|3|0"}},
      {"only table columns that the index does not hold",
       "SELECT p.v FROM q JOIN p ON p.id = q.pid WHERE q.w < 'v'",
       {"a", "N", "bb", "ccc"}},
      {"a filter on a table column after the index step",
       "SELECT q.w, p.v FROM q JOIN p ON p.id = q.pid WHERE p.v IS NOT NULL",
       {"x|bb", "u|a", "t|bb", "s|ccc"}},
      {"sorted on a table column: values kept after the cursors moved",
       "SELECT p.v, q.w FROM q JOIN p ON p.id = q.pid ORDER BY p.v DESC, q.w",
       {"ccc|s", "bb|t", "bb|x", "a|u", "N|t", "N|x"}},
      {"grouped on a table column",
       "SELECT p.v, count(*), group_concat(q.w, '') FROM q JOIN p ON p.id = q.pid "
       "GROUP BY p.v ORDER BY p.v",
       {"N|2|xt", "a|1|u", "bb|2|xt", "ccc|1|s"}},
      {"aggregates over the joined rows",
       "SELECT count(*), count(p.v), sum(length(p.v)), max(p.v) FROM q JOIN p ON p.id = q.pid",
       {"6|4|8|ccc"}},
      {"the inner table on the left of the ON term, a constant key",
       "SELECT p.rowid, p.v FROM p WHERE p.id = 2",
       {"2|N", "5|bb"}},
      {"the same table joined twice through its index",
       "SELECT a.v, b.v FROM q JOIN p AS a ON a.id = q.pid JOIN p AS b ON b.id = a.id + 1 "
       "ORDER BY a.rowid, b.rowid",
       {"a|N", "a|bb", "N|ccc", "N|ccc", "bb|ccc", "bb|ccc"}},
      {"a subquery probes the same index while the outer row is read",
       "SELECT p.v, (SELECT count(*) FROM p AS r WHERE r.id = p.id) FROM q JOIN p "
       "ON p.id = q.pid WHERE q.rowid = 1",
       {"N|2", "bb|2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rows(db_, c.sql), c.want) << c.sql;
  }
}

TEST_F(IndexJoin, RowsWrittenByTheSameTransactionAreSeen) {
  exec(db_, "BEGIN; UPDATE p SET v = 'B' WHERE rowid = 5; DELETE FROM p WHERE rowid = 2;");
  EXPECT_EQ(rows(db_, "SELECT q.rowid, p.v FROM q JOIN p ON p.id = q.pid"),
            (Rows{"1|B", "4|a", "5|B", "6|ccc"}));
  exec(db_, "ROLLBACK");
  EXPECT_EQ(rows(db_, "SELECT count(*), count(p.v) FROM q JOIN p ON p.id = q.pid"), (Rows{"6|4"}));
}

// The rowid at the end of each index entry in every width it can be stored in, behind keys
// whose type codes take one byte or more (long texts), including the rowids 0 and 1 that
// take no body bytes.
TEST_F(IndexJoin, RowidsOfEveryWidthBehindShortAndLongKeys) {
  const char* rowids[] = {"-9223372036854775808",
                          "-8388609",
                          "-129",
                          "-1",
                          "0",
                          "1",
                          "127",
                          "128",
                          "32767",
                          "8388608",
                          "2147483648",
                          "140737488355328",
                          "9223372036854775807"};
  exec(db_, "CREATE TABLE r(k TEXT, v); CREATE INDEX r_k ON r(k); CREATE TABLE s(k TEXT)");
  Rows want;
  for (const char* id : rowids) {
    for (int longKey = 0; longKey < 2; ++longKey) {
      std::string key = std::string(longKey ? "long-" : "k") + id;
      if (longKey) key.append(200, 'x');
      if (!longKey) {
        exec(db_, "INSERT INTO r(rowid, k, v) VALUES(" + std::string(id) + ", '" + key + "', " +
                      id + " || 'v')");
      } else {
        // Long keys go to the rowid just below (or at the smallest, above).
        std::string rid = std::string(id) == "-9223372036854775808"
                              ? "-9223372036854775807"
                              : "(" + std::string(id) + ") - 1";
        if (std::string(id) == "0" || std::string(id) == "128" || std::string(id) == "1") continue;
        exec(db_,
             "INSERT INTO r(rowid, k, v) VALUES(" + rid + ", '" + key + "', (" + rid + ") || 'v')");
      }
      exec(db_, "INSERT INTO s VALUES('" + key + "')");
    }
  }
  EXPECT_EQ(rows(db_,
                 "SELECT count(*), sum(r.v = r.rowid || 'v'), sum(substr(r.k, 1, 1) = "
                 "'l') FROM s JOIN r ON r.k = s.k"),
            (Rows{"23|23|10"}));
  EXPECT_EQ(rows(db_,
                 "SELECT r.rowid FROM s JOIN r ON r.k = s.k WHERE s.k GLOB 'k*' "
                 "ORDER BY s.rowid"),
            (Rows(std::begin(rowids), std::end(rowids))));
}

// A table over many pages, its rows stored in an order unrelated to the key (so that the
// rowid behind each index entry jumps about) and some with NULL columns; each row's v is the
// text of 3 * id, so any row fetched by the wrong rowid shows.
TEST(IndexJoinLarge, EveryProbeFetchesItsOwnRow) {
  ostrel3_conn* db = nullptr;
  ASSERT_EQ(ostrel3_open(":memory:", &db), OSTREL_RC_OK);
  exec(db, "PRAGMA cache_size = 20");
  exec(db, "CREATE TABLE p(id INTEGER, v TEXT, pad TEXT); CREATE TABLE q(pid INTEGER)");
  exec(db, "BEGIN");
  const int n = 4000;
  for (int i = 0; i < n; ++i) {
    const int id = int((int64_t(i) * 2671) % n);  // 2671 is prime to n: every id once
    std::string v = id % 10 == 7 ? "NULL" : "'" + std::to_string(3 * id) + "'";
    exec(db, "INSERT INTO p VALUES(" + std::to_string(id) + "," + v +
                 ", substr(hex(zeroblob(25)), 1, " + std::to_string(id % 50) + "))");
  }
  // Probes: every id in a scattered order, ids that miss, runs of one id, and ids that
  // follow each other (rows that lie in the same leaf).
  int64_t want = 0, wantV = 0;
  for (int i = 0; i < 3 * n; ++i) {
    const int pid = i < n ? int((int64_t(i) * 1931) % (n + 500)) : (i < 2 * n ? i / 8 : i - 2 * n);
    exec(db, "INSERT INTO q VALUES(" + std::to_string(pid) + ")");
    if (pid < n) {
      ++want;
      if (pid % 10 != 7) ++wantV;
    }
  }
  exec(db, "COMMIT");
  exec(db, "CREATE INDEX p_id ON p(id)");
  EXPECT_EQ(rows(db,
                 "SELECT count(*), count(p.v), sum(CAST(p.v AS INTEGER) - 3 * p.id), "
                 "sum(length(p.pad) - p.id % 50) FROM q JOIN p ON p.id = q.pid"),
            (Rows{std::to_string(want) + "|" + std::to_string(wantV) + "|0|0"}));
  EXPECT_EQ(rows(db,
                 "SELECT count(*) FROM q LEFT JOIN p ON p.id = q.pid "
                 "WHERE p.rowid IS NULL"),
            (Rows{std::to_string(3 * n - want)}));
  ostrel3_close(db);
}

// The index names rowids the table lacks: the table's schema entry is pointed at a tree that
// holds only some of the rows.
TEST(IndexJoinDamaged, MissingRowIsReportedAsCorrupt) {
  char path[] = "/tmp/index_join_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  unlink(path);
  ostrel3_conn* db = nullptr;
  ASSERT_EQ(ostrel3_open(path, &db), OSTREL_RC_OK);
  exec(db,
       "CREATE TABLE p(id INTEGER, v TEXT);"
       "INSERT INTO p VALUES(10,'a'),(20,'b'),(30,'c');"
       "CREATE INDEX p_id ON p(id);"
       "CREATE TABLE p2(id INTEGER, v TEXT);"
       "INSERT INTO p2(rowid, id, v) VALUES(1, 10, 'a'), (3, 30, 'c');"
       "CREATE TABLE q(pid INTEGER);"
       "INSERT INTO q VALUES(10),(30),(20);"
       "PRAGMA writable_schema = ON;"
       "UPDATE ostrel_master SET rootpage = (SELECT rootpage FROM ostrel_master WHERE name = "
       "'p2') WHERE name = 'p';"
       "PRAGMA writable_schema = OFF;");
  ostrel3_close(db);
  ASSERT_EQ(ostrel3_open(path, &db), OSTREL_RC_OK);
  int rc = 0;
  // Rows before the damaged entry come out; the entry for rowid 2 stops the statement.
  EXPECT_EQ(rows(db, "SELECT q.pid, p.v FROM q JOIN p ON p.id = q.pid", &rc),
            (Rows{"10|a", "30|c"}));
  EXPECT_EQ(rc, OSTREL_RC_CORRUPT);
  EXPECT_STREQ(ostrel3_errmsg(db), "index entry refers to a missing row (rowid 2)");
  rows(db, "SELECT count(*), sum(length(p.v)) FROM q JOIN p ON p.id = q.pid", &rc);
  EXPECT_EQ(rc, OSTREL_RC_CORRUPT);
  // Entries whose rows exist still read.
  EXPECT_EQ(rows(db, "SELECT p.v FROM q JOIN p ON p.id = q.pid WHERE q.pid <> 20"),
            (Rows{"a", "c"}));
  ostrel3_close(db);
  unlink(path);
}

}  // namespace
