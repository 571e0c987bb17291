// Damaged files built by hand, each showing one fault the damage fuzzer found: the exact
// error a statement gives, and that nothing crashes or reports success on a damaged file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "ostrel3.h"

namespace {

std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void writeFile(const std::string& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

// Recomputes the trailer checksum of page pgno after a change made on purpose.
void reseal(std::string& img, int ps, uint32_t pgno) {
  size_t off = size_t(pgno - 1) * ps;
  uint64_t h = XXH3_64bits_withSeed(img.data() + off, ps - 8, pgno);
  std::memcpy(&img[off + ps - 8], &h, 8);
}

class DamageRegress : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/damage_regress.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/t.db";
  }
  void TearDown() override {
    if (db_) ostrel3_close(db_);
    unlink(path_.c_str());
    unlink((path_ + "-journal").c_str());
    rmdir(dir_.c_str());
  }
  // Creates the database with the script, closes it and returns its bytes.
  std::string build(const std::string& sql) {
    ostrel3_conn* db = nullptr;
    EXPECT_EQ(ostrel3_open(path_.c_str(), &db), OSTREL_RC_OK);
    char* err = nullptr;
    EXPECT_EQ(ostrel3_exec(db, sql.c_str(), nullptr, nullptr, &err), OSTREL_RC_OK)
        << (err ? err : "");
    ostrel3_free(err);
    ostrel3_close(db);
    return readFile(path_);
  }
  void reopen(const std::string& img) {
    if (db_) ostrel3_close(db_);
    db_ = nullptr;
    writeFile(path_, img);
    ASSERT_EQ(ostrel3_open(path_.c_str(), &db_), OSTREL_RC_OK);
  }
  // Runs sql; returns its code and the connection's message.
  std::pair<int, std::string> exec(const std::string& sql) {
    int rc = ostrel3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
    return {rc, rc == OSTREL_RC_OK ? std::string() : std::string(ostrel3_errmsg(db_))};
  }
  std::string dir_, path_;
  ostrel3_conn* db_ = nullptr;
};

// Offset of the record of cell i of page 1 (a table leaf), past its two length varints.
size_t schemaRecord(const std::string& img, int i) {
  size_t off = (uint8_t(img[108 + 2 * i]) << 8) | uint8_t(img[109 + 2 * i]);
  while (uint8_t(img[off]) & 0x80) ++off;  // payload size
  ++off;
  while (uint8_t(img[off]) & 0x80) ++off;  // rowid
  return off + 1;
}

// A schema record that cannot be decoded (a type code of 10) is damage: the rows before it
// load, and a write is refused with one "malformed database schema" prefix, not two.
TEST_F(DamageRegress, BadSchemaRecordMessageHasOnePrefix) {
  std::string img = build(
      "PRAGMA page_size=1024; CREATE TABLE a(x); CREATE TABLE b(y); CREATE TABLE c(z);"
      "INSERT INTO a VALUES(1)");
  ASSERT_EQ(uint8_t(img[100]), 0x0d);
  ASSERT_EQ((uint8_t(img[103])), 3);
  size_t rec = schemaRecord(img, 0);  // cells sit in insertion order: the first is a's
  ASSERT_LT(uint8_t(img[rec]), 0x80);
  img[rec + 1] = 10;  // the type code of column 0
  reseal(img, 1024, 1);
  reopen(img);
  auto r = exec("INSERT INTO b VALUES(2)");
  EXPECT_EQ(r.first, OSTREL_RC_CORRUPT);
  EXPECT_EQ(r.second, "malformed database schema - bad record in the schema table");
}

}  // namespace
