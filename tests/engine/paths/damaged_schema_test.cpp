// A schema table with a damaged leaf page: the entries that can be read load, queries on
// intact tables work, changes are refused, and the integrity check reports the damage.
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "ostrel3.h"

namespace {

std::string query(ostrel3_conn* db, const std::string& sql, int* rcOut = nullptr) {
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
  if (rcOut) *rcOut = rc;
  if (rc != OSTREL_RC_OK) out = std::string("error: ") + (err ? err : "?");
  ostrel3_free(err);
  return out;
}

class DamagedSchema : public ::testing::Test {
 protected:
  static constexpr int kTables = 60;
  static constexpr int kPage = 512;

  void SetUp() override {
    // Each test runs in its own process, possibly at the same time as the others: give
    // each its own file.
    path_ = ::testing::TempDir() + "damaged_schema_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
            std::to_string(::getpid()) + ".db";
    std::remove(path_.c_str());
    ostrel3_conn* db = nullptr;
    ASSERT_EQ(ostrel3_open(path_.c_str(), &db), OSTREL_RC_OK);
    std::string sql = "PRAGMA page_size=512; BEGIN;";
    for (int i = 1; i <= kTables; i++) {
      char buf[200];
      std::snprintf(buf, sizeof buf,
                    "CREATE TABLE t%02d(long_column_name_to_fill_the_schema_pages_%02d);"
                    "INSERT INTO t%02d VALUES(%d);",
                    i, i, i, i);
      sql += buf;
    }
    sql += "COMMIT;";
    ASSERT_EQ(query(db, sql), "");
    // Every page that is no table's root belongs to the schema tree (page 1 its root).
    std::string roots = query(db, "SELECT rootpage FROM ostrel_master");
    std::set<int> tableRoots;
    for (size_t i = 0; i < roots.size();) {
      size_t e = roots.find('\n', i);
      tableRoots.insert(std::stoi(roots.substr(i, e - i)));
      i = e + 1;
    }
    int nPage = std::stoi(query(db, "PRAGMA page_count"));
    ostrel3_close(db);
    std::vector<int> schemaLeaves;
    for (int pg = 2; pg <= nPage; pg++) {
      if (!tableRoots.count(pg)) schemaLeaves.push_back(pg);
    }
    ASSERT_GE(schemaLeaves.size(), 4u);
    victim_ = schemaLeaves[schemaLeaves.size() / 2];
    FILE* f = std::fopen(path_.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, long(victim_ - 1) * kPage + kPage / 2, SEEK_SET);
    for (int i = 0; i < 16; i++) std::fputc(0xa5, f);
    std::fclose(f);
    ASSERT_EQ(ostrel3_open(path_.c_str(), &db_), OSTREL_RC_OK);
  }
  void TearDown() override {
    ostrel3_close(db_);
    std::remove(path_.c_str());
  }

  std::string path_;
  int victim_ = 0;
  ostrel3_conn* db_ = nullptr;
};

TEST_F(DamagedSchema, ReadsAroundTheDamageAndRefusesChanges) {
  // The first and the last table are on intact pages.
  EXPECT_EQ(query(db_, "SELECT * FROM t01"), "1\n");
  EXPECT_EQ(query(db_, "SELECT * FROM t60"), "60\n");
  EXPECT_EQ(query(db_, "SELECT name FROM ostrel_master ORDER BY rowid DESC LIMIT 2"), "t60\nt59\n");
  // A forward read of the whole schema table meets the damage.
  int rc = 0;
  std::string all = query(db_, "SELECT count(*) FROM ostrel_master", &rc);
  EXPECT_EQ(rc, OSTREL_RC_CORRUPT) << all;
  EXPECT_NE(all.find("page " + std::to_string(victim_)), std::string::npos) << all;
  // Some table in the middle was lost with the page and is unknown now.
  int unknown = 0;
  for (int i = 2; i < kTables; i++) {
    char name[8];
    std::snprintf(name, sizeof name, "t%02d", i);
    if (query(db_, std::string("SELECT * FROM ") + name).rfind("error: no such table", 0) == 0) {
      unknown++;
    }
  }
  EXPECT_GT(unknown, 0);
  EXPECT_LT(unknown, kTables - 2);
  // Writing could break what the catalog cannot see.
  for (const char* sql : {"INSERT INTO t01 VALUES(2)", "CREATE TABLE fresh(x)", "DROP TABLE t60",
                          "DELETE FROM t60", "ANALYZE"}) {
    std::string out = query(db_, sql, &rc);
    EXPECT_EQ(rc, OSTREL_RC_CORRUPT) << sql << ": " << out;
    EXPECT_EQ(out.rfind("error: malformed database schema - page ", 0), 0u) << sql << ": " << out;
  }
  EXPECT_EQ(query(db_, "SELECT * FROM t01"), "1\n");
  // The temp database is not damaged.
  EXPECT_EQ(query(db_, "CREATE TEMP TABLE tt(x); INSERT INTO tt VALUES(5); SELECT * FROM tt"),
            "5\n");
  std::string ic = query(db_, "PRAGMA integrity_check");
  EXPECT_NE(ic, "ok\n");
  EXPECT_NE(ic.find("page " + std::to_string(victim_)), std::string::npos) << ic;
}

TEST_F(DamagedSchema, WritableSchemaReadsBothSidesOfTheDamage) {
  ASSERT_EQ(query(db_, "PRAGMA writable_schema=ON"), "");
  std::string back = query(db_, "SELECT name FROM ostrel_master ORDER BY rowid DESC");
  // The backward read yields the entries from the end down to the damaged page, then fails.
  EXPECT_EQ(back.rfind("error: ", 0), 0u);
  ostrel3_statement* st = nullptr;
  ASSERT_EQ(ostrel3_prepare_v2(db_, "SELECT name FROM ostrel_master ORDER BY rowid DESC", -1, &st,
                               nullptr),
            OSTREL_RC_OK);
  std::vector<std::string> names;
  int rc;
  while ((rc = ostrel3_step(st)) == OSTREL_RC_ROW) {
    names.push_back(reinterpret_cast<const char*>(ostrel3_column_text(st, 0)));
  }
  EXPECT_EQ(rc & 0xff, OSTREL_RC_CORRUPT);
  ostrel3_finalize(st);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "t60");
  EXPECT_EQ(query(db_, "SELECT * FROM t60"), "60\n");
}

}  // namespace
