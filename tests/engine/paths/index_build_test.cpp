// CREATE INDEX over a filled table against the same index filled row by row (created on
// the empty table before the rows went in), on file databases of two page sizes: the same
// entries in the same order, which is the order ORDER BY gives, a clean integrity check,
// free pages reused, a UNIQUE failure that leaves nothing behind, and later writes through
// the built index.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "ostrel3.h"
#include "sql_text.h"

namespace {

class IndexBuildDb : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/ostrel_index_build_" +
            std::to_string(getpid()) + "_" + std::to_string(GetParam()) + ".db";
    std::remove(path_.c_str());
    ASSERT_EQ(ostrel3_open(path_.c_str(), &db_), OSTREL_RC_OK);
    ASSERT_EQ(exec("PRAGMA page_size=" + std::to_string(GetParam())), "");
  }
  void TearDown() override {
    ostrel3_close(db_);
    std::remove(path_.c_str());
    std::remove((path_ + "-journal").c_str());
  }

  // Runs sql; returns "" or the error message.
  std::string exec(const std::string& sql) { return ostrel_test::execText(db_, sql); }

  // The rows of a query, columns joined by '|', rows by ','; NULL as "N"; errors as "E:msg".
  std::string rows(const std::string& sql) { return ostrel_test::rowsText(db_, sql, "N"); }

  // Inserts rows (rowid, a, b) into table; b is text (or NULL when empty and nulls).
  void fill(const std::string& table, const std::vector<std::pair<int64_t, std::string>>& data) {
    ostrel3_statement* ins = nullptr;
    std::string sql = "INSERT INTO " + table + "(rowid, a, b) VALUES(?1, ?2, ?3)";
    ASSERT_EQ(ostrel3_prepare_v2(db_, sql.c_str(), -1, &ins, nullptr), OSTREL_RC_OK);
    ASSERT_EQ(exec("BEGIN"), "");
    for (const auto& [id, text] : data) {
      ostrel3_bind_int64(ins, 1, id);
      ostrel3_bind_int64(ins, 2, id % 7);
      if (text == "-")
        ostrel3_bind_null(ins, 3);
      else
        ostrel3_bind_text(ins, 3, text.data(), int(text.size()), OSTREL_TRANSIENT);
      ASSERT_EQ(ostrel3_step(ins), OSTREL_RC_DONE) << ostrel3_errmsg(db_);
      ostrel3_reset(ins);
    }
    ostrel3_finalize(ins);
    ASSERT_EQ(exec("COMMIT"), "");
  }

  std::string path_;
  ostrel3_conn* db_ = nullptr;
};

// Rows with texts of mixed case, shared prefixes, repeats, NULLs (as "-"), and some texts
// long enough for overflow pages at either page size.
std::vector<std::pair<int64_t, std::string>> makeRows(int n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  static const char kLetters[] = "aAbBzZ";
  std::vector<std::pair<int64_t, std::string>> out;
  for (int i = 0; i < n; ++i) {
    std::string s;
    if (i % 11 == 3) {
      s = "-";
    } else {
      size_t len = i % 9 == 0 ? 2000 + size_t(rng() % 4000) : size_t(rng() % 30);
      s.assign(len, 'a');
      for (size_t k = 0; k < len; ++k) s[k] = kLetters[rng() % 6];
    }
    out.emplace_back(int64_t(rng() % 1000000) * 2 + 1 + (int64_t(i + 1) << 21), s);
  }
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

TEST_P(IndexBuildDb, BuiltIndexHoldsWhatRowByRowInsertsDo) {
  struct Case {
    const char* columns;  // the indexed columns, as in CREATE INDEX
    const char* order;    // the same order for ORDER BY
    int rows;
  } cases[] = {
      {"b", "b, rowid", 700},
      {"b DESC", "b DESC, rowid", 700},
      {"b COLLATE NOCASE", "b COLLATE NOCASE, rowid", 700},
      {"a, b COLLATE NOCASE DESC", "a, b COLLATE NOCASE DESC, rowid", 700},
      {"b", "b, rowid", 0},
      {"b DESC", "b DESC, rowid", 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.columns) + " over " + std::to_string(k.rows) + " rows");
    ASSERT_EQ(exec("DROP TABLE IF EXISTS built; DROP TABLE IF EXISTS grown;"
                   "CREATE TABLE built(a INTEGER, b TEXT); CREATE TABLE grown(a INTEGER, b TEXT);"
                   "CREATE INDEX grown_i ON grown(" +
                   std::string(k.columns) + ")"),
              "");
    auto data = makeRows(k.rows, uint64_t(GetParam()) + uint64_t(k.rows));
    ASSERT_NO_FATAL_FAILURE(fill("built", data));
    ASSERT_NO_FATAL_FAILURE(fill("grown", data));
    ASSERT_EQ(exec("CREATE INDEX built_i ON built(" + std::string(k.columns) + ")"), "");

    auto viaIndex = [&](const char* table) {
      return rows(std::string("SELECT rowid FROM ") + table + " INDEXED BY " + table +
                  "_i WHERE b IS NOT NULL OR 1");
    };
    const std::string sorted =
        rows("SELECT rowid FROM built NOT INDEXED ORDER BY " + std::string(k.order));
    ASSERT_EQ(sorted.substr(0, 2) == "E:", false) << sorted;
    EXPECT_EQ(viaIndex("built"), sorted);
    EXPECT_EQ(viaIndex("grown"), sorted);
    EXPECT_EQ(rows("PRAGMA integrity_check"), "ok");

    // Writes through the built index afterwards: inserts among and past its keys,
    // deletes, updates of the indexed column.
    const char* later =
        "INSERT INTO %s(rowid, a, b) VALUES (5, 1, 'aaa'), (7, 2, 'ZZZZ'), (9, 3, NULL),"
        "(10, 4, 'b'), (11, 5, zeroblob(10));"
        "DELETE FROM %s WHERE rowid %% 5 = 1;"
        "UPDATE %s SET b = b || 'x' WHERE rowid %% 3 = 0;";
    for (const char* table : {"built", "grown"}) {
      char sql[512];
      std::snprintf(sql, sizeof sql, later, table, table, table);
      ASSERT_EQ(exec(sql), "");
    }
    const std::string after =
        rows("SELECT rowid FROM built NOT INDEXED ORDER BY " + std::string(k.order));
    EXPECT_EQ(viaIndex("built"), after);
    EXPECT_EQ(viaIndex("grown"), after);
    EXPECT_EQ(rows("SELECT count(*) FROM built"), rows("SELECT count(*) FROM grown"));
    EXPECT_EQ(rows("PRAGMA integrity_check"), "ok");
  }
}

// The pages of a dropped index come back from the free list when it is built again: the
// file does not grow and no free page is left over.
TEST_P(IndexBuildDb, RebuildReusesTheFreedPages) {
  ASSERT_EQ(exec("CREATE TABLE t(a INTEGER, b TEXT)"), "");
  ASSERT_NO_FATAL_FAILURE(fill("t", makeRows(1500, 7)));
  ASSERT_EQ(exec("CREATE INDEX ti ON t(b)"), "");
  const std::string pages = rows("PRAGMA page_count");
  const std::string order = rows("SELECT rowid FROM t INDEXED BY ti WHERE b IS NOT NULL OR 1");
  ASSERT_EQ(rows("PRAGMA freelist_count"), "0");
  ASSERT_EQ(exec("DROP INDEX ti"), "");
  EXPECT_NE(rows("PRAGMA freelist_count"), "0");
  ASSERT_EQ(exec("CREATE INDEX ti ON t(b)"), "");
  EXPECT_EQ(rows("PRAGMA page_count"), pages);
  EXPECT_EQ(rows("PRAGMA freelist_count"), "0");
  EXPECT_EQ(rows("SELECT rowid FROM t INDEXED BY ti WHERE b IS NOT NULL OR 1"), order);
  EXPECT_EQ(rows("PRAGMA integrity_check"), "ok");
}

// A duplicate among long keys (on overflow pages) and many others: the build fails with
// the constraint's message, and the file is as it was: no index, no new or lost pages.
TEST_P(IndexBuildDb, UniqueFailureLeavesNothingBehind) {
  ASSERT_EQ(exec("CREATE TABLE t(a INTEGER, b TEXT)"), "");
  auto data = makeRows(1200, 11);
  for (auto& row : data)
    if (row.second == "-") row.second = "unique " + std::to_string(row.first);
  // Make every text distinct, then repeat one long text.
  for (auto& row : data) row.second += "#" + std::to_string(row.first);
  std::string longText(5000, 'q');
  data.emplace_back(3, longText);
  data.emplace_back(4, longText);
  ASSERT_NO_FATAL_FAILURE(fill("t", data));
  const std::string pages = rows("PRAGMA page_count");
  const std::string freePages = rows("PRAGMA freelist_count");
  EXPECT_EQ(exec("CREATE UNIQUE INDEX tu ON t(b)"), "UNIQUE constraint failed: t.b");
  EXPECT_EQ(rows("SELECT count(*) FROM ostrel_master WHERE name = 'tu'"), "0");
  EXPECT_EQ(rows("PRAGMA page_count"), pages);
  EXPECT_EQ(rows("PRAGMA freelist_count"), freePages);
  EXPECT_EQ(rows("PRAGMA integrity_check"), "ok");
  // Without the repeat the same build succeeds and finds every row.
  ASSERT_EQ(exec("DELETE FROM t WHERE rowid = 4"), "");
  ASSERT_EQ(exec("CREATE UNIQUE INDEX tu ON t(b)"), "");
  EXPECT_EQ(rows("SELECT count(*) FROM t INDEXED BY tu WHERE b IS NOT NULL OR 1"),
            std::to_string(data.size() - 1));
  EXPECT_EQ(exec("INSERT INTO t(rowid, a, b) VALUES (99, 0, '" + longText + "')"),
            "UNIQUE constraint failed: t.b");
  EXPECT_EQ(rows("PRAGMA integrity_check"), "ok");
}

INSTANTIATE_TEST_SUITE_P(PageSizes, IndexBuildDb, ::testing::Values(512, 4096));

}  // namespace
