// api_test_util.h: helpers shared by the C-interface tests: a scratch directory per test,
// running SQL and reading its rows as text, and the integrity check at tear-down.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ostrel3.h"

namespace apitest {

// Runs sql; fails the test with the engine's message when it does not succeed.
inline void exec(ostrel3_conn* db, const std::string& sql) {
  char* err = nullptr;
  int rc = ostrel3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, OSTREL_RC_OK) << sql << ": " << (err ? err : "");
  ostrel3_free(err);
}

// Every row of the first statement of sql, columns joined by "|", rows by "\n". NULL reads
// as "NULL". A failure gives "ERROR: <code> <message>".
inline std::string query(ostrel3_conn* db, const std::string& sql) {
  ostrel3_statement* st = nullptr;
  int rc = ostrel3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  if (rc != OSTREL_RC_OK) {
    return "ERROR: " + std::to_string(rc) + " " + ostrel3_errmsg(db);
  }
  if (!st) return "";
  std::string out;
  while ((rc = ostrel3_step(st)) == OSTREL_RC_ROW) {
    if (!out.empty()) out += "\n";
    for (int i = 0; i < ostrel3_column_count(st); ++i) {
      if (i) out += "|";
      const unsigned char* t = ostrel3_column_text(st, i);
      out += t ? reinterpret_cast<const char*>(t) : "NULL";
    }
  }
  if (rc != OSTREL_RC_DONE) {
    out = "ERROR: " + std::to_string(rc) + " " + ostrel3_errmsg(db);
  }
  ostrel3_finalize(st);
  return out;
}

// A fresh directory for one test's files, removed afterwards. Every database file the test
// names with path() is checked with PRAGMA integrity_check at tear-down.
class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ostrel_api_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (const std::string& f : checked_) {
      if (!std::filesystem::exists(f)) continue;
      ostrel3_conn* db = nullptr;
      ostrel3_open(f.c_str(), &db);
      EXPECT_EQ(query(db, "PRAGMA integrity_check"), "ok") << f;
      ostrel3_close(db);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A file name in the scratch directory, checked at tear-down.
  std::string path(const std::string& name) {
    std::string p = dir_ + "/" + name;
    checked_.push_back(p);
    return p;
  }
  // A file name that is not a database (no check at tear-down).
  std::string plainPath(const std::string& name) { return dir_ + "/" + name; }

  std::string dir_;
  std::vector<std::string> checked_;
};

}  // namespace apitest
