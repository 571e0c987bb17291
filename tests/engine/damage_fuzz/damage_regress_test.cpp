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

// Reads one integer with a query of the current connection.
int64_t queryInt(ostrel3_conn* db, const char* sql) {
  ostrel3_statement* st = nullptr;
  int64_t v = -1;
  if (ostrel3_prepare(db, sql, -1, &st, nullptr) == OSTREL_RC_OK &&
      ostrel3_step(st) == OSTREL_RC_ROW)
    v = ostrel3_column_int64(st, 0);
  ostrel3_finalize(st);
  return v;
}

uint32_t be32(const std::string& img, size_t off) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(img.data() + off);
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
void putBe32(std::string& img, size_t off, uint32_t v) {
  for (int k = 0; k < 4; ++k) img[off + k] = char(v >> (24 - 8 * k));
}

// A free list that names a live leaf: the overflow pages of a new row are taken from it, and
// the first one is the leaf the row goes into. The insert fails with CORRUPT instead of
// writing cells into a page that now holds overflow bytes, and the rows stay readable.
TEST_F(DamageRegress, FreeListNamingTheInsertLeaf) {
  std::string img = build(
      "PRAGMA page_size=1024; CREATE TABLE t(x); INSERT INTO t VALUES(1),(2),(3);"
      "CREATE TABLE u(y); INSERT INTO u VALUES(zeroblob(3000)); DROP TABLE u");
  ASSERT_EQ(img.size() % 1024, 0u);
  reopen(img);
  int64_t root = queryInt(db_, "SELECT rootpage FROM ostrel_master WHERE name = 't'");
  ostrel3_close(db_);
  db_ = nullptr;
  uint32_t trunk = be32(img, 32);
  ASSERT_GE(trunk, 2u);
  ASSERT_GE(root, 2);
  size_t t = size_t(trunk - 1) * 1024;
  uint32_t n = be32(img, t + 4);
  ASSERT_GE(n, 1u);
  putBe32(img, t + 8 + 4 * (n - 1), uint32_t(root));  // the next leaf handed out
  reseal(img, 1024, trunk);
  reopen(img);
  auto r = exec("INSERT INTO t VALUES(zeroblob(2500))");
  EXPECT_EQ(r.first, OSTREL_RC_CORRUPT);
  EXPECT_EQ(r.second, "page " + std::to_string(root) + ": tree page reused while in use");
  EXPECT_EQ(queryInt(db_, "SELECT count(*) FROM t"), 3);
  EXPECT_EQ(queryInt(db_, "SELECT sum(x) FROM t"), 6);
}

class OverflowRow : public DamageRegress {
 protected:
  // Rows 1, a 3000-byte blob and 3 in a table on 1024-byte pages; the big row's first
  // overflow page number (root + 1) is replaced by what `bad` makes of it, the leaf
  // resealed. Cells are laid from the page's end down in the order they came: the big row's
  // cell ends where the first row's begins, with its first overflow page number last.
  template <class F>
  void buildWithOverflowRow(std::string* img, int64_t* root, F bad) {
    *img = build(
        "PRAGMA page_size=1024; CREATE TABLE t(x); INSERT INTO t VALUES(1);"
        "INSERT INTO t VALUES(zeroblob(3000)); INSERT INTO t VALUES(3)");
    reopen(*img);
    *root = queryInt(db_, "SELECT rootpage FROM ostrel_master WHERE name = 't'");
    ostrel3_close(db_);
    db_ = nullptr;
    size_t leaf = size_t(*root - 1) * 1024;
    ASSERT_EQ(uint8_t((*img)[leaf]), 0x0d);
    size_t cell0 = (uint8_t((*img)[leaf + 8]) << 8) | uint8_t((*img)[leaf + 9]);
    size_t at = leaf + cell0 - 4;
    ASSERT_EQ(be32(*img, at), uint32_t(*root + 1));
    putBe32(*img, at, bad(be32(*img, at)));
    reseal(*img, 1024, uint32_t(*root));
  }
};

// An overflow chain that leads back to the leaf holding the cell: deleting the row must not
// free the leaf (and then drop a cell from what became a free-list page).
TEST_F(OverflowRow, ChainReachingItsOwnLeaf) {
  std::string img;
  int64_t root = 0;
  // The first overflow page is the one after the leaf: point it back at the leaf.
  ASSERT_NO_FATAL_FAILURE(
      buildWithOverflowRow(&img, &root, [](uint32_t next) { return next - 1; }));
  reopen(img);
  auto r = exec("DELETE FROM t WHERE rowid = 2");
  EXPECT_EQ(r.first, OSTREL_RC_CORRUPT);
  EXPECT_EQ(r.second, "page " + std::to_string(root) + ": overflow chain reaches a tree page");
  EXPECT_EQ(queryInt(db_, "SELECT count(*) FROM t"), 3);
  EXPECT_EQ(queryInt(db_, "SELECT sum(x) FROM t WHERE rowid <> 2"), 4);
}

// A cell whose row goes on to overflow pages, with its overflow page number zeroed: the row
// is not read as if it all lay in the cell (reading far past the page); the leaf is refused
// as damaged, by a seek onto the row and by a scan.
TEST_F(OverflowRow, PageNumberZero) {
  std::string img;
  int64_t root = 0;
  ASSERT_NO_FATAL_FAILURE(buildWithOverflowRow(&img, &root, [](uint32_t) { return 0u; }));
  for (const char* sql :
       {"SELECT length(x) FROM t WHERE rowid = 2", "SELECT sum(length(x)) FROM t"}) {
    SCOPED_TRACE(sql);
    reopen(img);
    auto r = exec(sql);
    EXPECT_EQ(r.first, OSTREL_RC_CORRUPT);
    EXPECT_NE(r.second.find("page " + std::to_string(root) + ":"), std::string::npos) << r.second;
  }
}

}  // namespace
