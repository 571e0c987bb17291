// Temporary tables: a rowid table against std::map under random inserts, deletes and
// seeks; index seeks by prefix; a delete through one cursor seen by a second one.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "storage/record.h"
#include "vm/ephemeral.h"

namespace ostrel {
namespace {

std::string rec2(int64_t a, int64_t b) {
  Value v[2];
  v[0].setInt(a);
  v[1].setInt(b);
  std::string out;
  EXPECT_TRUE(encodeRecord(v, 2, out));
  return out;
}

int64_t col(EphemeralCursor& c, int i) {
  const uint8_t* d = nullptr;
  uint32_t n = 0;
  EXPECT_TRUE(c.payload(&d, &n).isOk());
  RecordReader rr;
  EXPECT_TRUE(rr.init(d, n));
  Value v;
  EXPECT_TRUE(rr.column(i, v));
  return v.i();
}

TEST(EphemeralTable, RowidTableMatchesMapModel) {
  auto t = std::make_shared<EphemeralTable>(nullptr);
  EphemeralCursor c(t);
  std::map<int64_t, int64_t> model;
  std::mt19937 rng(11);
  for (int step = 0; step < 5000; ++step) {
    int64_t k = int64_t(rng() % 500);
    int what = int(rng() % 3);
    int res = 0;
    if (what < 2) {
      std::string r = rec2(k, step);
      ASSERT_TRUE(
          c.insert(k, reinterpret_cast<const uint8_t*>(r.data()), uint32_t(r.size())).isOk());
      model[k] = step;
    } else {
      ASSERT_TRUE(c.seekRowid(k, &res).isOk());
      auto it = model.find(k);
      if (it == model.end()) {
        EXPECT_NE(res, 0);
      } else {
        ASSERT_EQ(res, 0);
        ASSERT_TRUE(c.deleteCurrent().isOk());
        model.erase(it);
      }
    }
  }
  EXPECT_EQ(c.count(), int64_t(model.size()));
  // Forward and backward scans see the model.
  bool eof = false;
  ASSERT_TRUE(c.first(&eof).isOk());
  for (auto& [k, v] : model) {
    ASSERT_FALSE(eof);
    EXPECT_EQ(c.rowid(), k);
    EXPECT_EQ(col(c, 1), v);
    ASSERT_TRUE(c.next(&eof).isOk());
  }
  EXPECT_TRUE(eof);
  ASSERT_TRUE(c.last(&eof).isOk());
  for (auto it = model.rbegin(); it != model.rend(); ++it) {
    ASSERT_FALSE(eof);
    EXPECT_EQ(c.rowid(), it->first);
    ASSERT_TRUE(c.prev(&eof).isOk());
  }
  EXPECT_TRUE(eof);
  EXPECT_EQ(c.maxRowid(), model.rbegin()->first);
  // Seek positions for a rowid that is absent: the neighbours, as B-tree cursors give them.
  for (int64_t k = -1; k < 502; ++k) {
    int res = 0;
    ASSERT_TRUE(c.seekRowid(k, &res).isOk());
    auto ge = model.lower_bound(k);
    if (ge != model.end() && ge->first == k) {
      EXPECT_EQ(res, 0);
    } else if (ge != model.end()) {
      EXPECT_GT(res, 0);
      EXPECT_EQ(c.rowid(), ge->first);
    } else {
      EXPECT_LT(res, 0);
      EXPECT_EQ(c.rowid(), model.rbegin()->first);
    }
  }
}

TEST(EphemeralTable, DeleteWhileScanningVisitsEveryOtherRowOnce) {
  auto t = std::make_shared<EphemeralTable>(nullptr);
  EphemeralCursor c(t);
  for (int64_t k = 1; k <= 10; ++k) {
    std::string r = rec2(k, k);
    ASSERT_TRUE(c.insert(k, reinterpret_cast<const uint8_t*>(r.data()), uint32_t(r.size())).isOk());
  }
  // Delete the even rows during a scan: next() after a delete lands on the following row.
  bool eof = false;
  ASSERT_TRUE(c.first(&eof).isOk());
  std::string seen;
  while (!eof) {
    int64_t k = c.rowid();
    seen += std::to_string(k) + " ";
    if (k % 2 == 0) {
      ASSERT_TRUE(c.deleteCurrent().isOk());
    }
    ASSERT_TRUE(c.next(&eof).isOk());
  }
  EXPECT_EQ(seen, "1 2 3 4 5 6 7 8 9 10 ");
  EXPECT_EQ(c.count(), 5);
  // prev() after a delete goes to the row before the deleted one.
  int res = 0;
  ASSERT_TRUE(c.seekRowid(5, &res).isOk());
  ASSERT_TRUE(c.deleteCurrent().isOk());
  ASSERT_TRUE(c.prev(&eof).isOk());
  ASSERT_FALSE(eof);
  EXPECT_EQ(c.rowid(), 3);
}

TEST(EphemeralTable, SecondCursorSurvivesADeleteOfItsRow) {
  auto t = std::make_shared<EphemeralTable>(nullptr);
  EphemeralCursor a(t);
  for (int64_t k = 1; k <= 3; ++k) {
    std::string r = rec2(k, k);
    ASSERT_TRUE(a.insert(k, reinterpret_cast<const uint8_t*>(r.data()), uint32_t(r.size())).isOk());
  }
  EphemeralCursor b(t);  // OpenDup
  int res = 0;
  ASSERT_TRUE(a.seekRowid(2, &res).isOk());
  ASSERT_TRUE(b.seekRowid(2, &res).isOk());
  ASSERT_TRUE(a.deleteCurrent().isOk());
  bool eof = false;
  ASSERT_TRUE(b.next(&eof).isOk());
  ASSERT_FALSE(eof);
  EXPECT_EQ(b.rowid(), 3);
  // Clearing the table sends every cursor to eof.
  t->clear();
  EXPECT_TRUE(a.eof());
  EXPECT_TRUE(b.eof());
  ASSERT_TRUE(b.first(&eof).isOk());
  EXPECT_TRUE(eof);
}

TEST(EphemeralTable, IndexSeeksByPrefixAndReplacesEqualKeys) {
  KeyInfo ki;
  ki.nField = 2;
  auto t = std::make_shared<EphemeralTable>(&ki);
  EphemeralCursor c(t);
  // Keys (a, b) for a in {10, 20, 30}, b in {1, 2}; (20, 1) twice.
  for (int64_t a : {30, 10, 20}) {
    for (int64_t b : {2, 1}) {
      std::string r = rec2(a, b);
      ASSERT_TRUE(
          c.insertKey(reinterpret_cast<const uint8_t*>(r.data()), uint32_t(r.size())).isOk());
    }
  }
  std::string dup = rec2(20, 1);
  ASSERT_TRUE(
      c.insertKey(reinterpret_cast<const uint8_t*>(dup.data()), uint32_t(dup.size())).isOk());
  EXPECT_EQ(c.count(), 6);

  Value key;
  int res = 0;
  // Prefix (20): first entry is (20,1), last is (20,2).
  key.setInt(20);
  ASSERT_TRUE(c.seekKey(&key, 1, false, &res).isOk());
  EXPECT_EQ(res, 0);
  EXPECT_EQ(col(c, 0), 20);
  EXPECT_EQ(col(c, 1), 1);
  ASSERT_TRUE(c.seekKey(&key, 1, true, &res).isOk());
  EXPECT_EQ(res, 0);
  EXPECT_EQ(col(c, 1), 2);
  // Absent prefix (25): the cursor lands next to where it would be.
  key.setInt(25);
  ASSERT_TRUE(c.seekKey(&key, 1, false, &res).isOk());
  EXPECT_GT(res, 0);
  EXPECT_EQ(col(c, 0), 30);
  // Above everything: on the last entry, res < 0.
  key.setInt(99);
  ASSERT_TRUE(c.seekKey(&key, 1, false, &res).isOk());
  EXPECT_LT(res, 0);
  EXPECT_EQ(col(c, 0), 30);
  EXPECT_EQ(col(c, 1), 2);
  // Full key delete.
  Value full[2];
  full[0].setInt(10);
  full[1].setInt(2);
  ASSERT_TRUE(c.seekKey(full, 2, false, &res).isOk());
  ASSERT_EQ(res, 0);
  ASSERT_TRUE(c.deleteCurrent().isOk());
  EXPECT_EQ(c.count(), 5);
  ASSERT_TRUE(c.seekKey(full, 2, false, &res).isOk());
  EXPECT_NE(res, 0);
}

TEST(EphemeralTable, DescendingIndexOrder) {
  KeyInfo ki;
  ki.nField = 2;
  ki.desc = {1, 0};
  auto t = std::make_shared<EphemeralTable>(&ki);
  EphemeralCursor c(t);
  for (int64_t a : {1, 3, 2}) {
    std::string r = rec2(a, 0);
    ASSERT_TRUE(c.insertKey(reinterpret_cast<const uint8_t*>(r.data()), uint32_t(r.size())).isOk());
  }
  bool eof = false;
  std::string order;
  ASSERT_TRUE(c.first(&eof).isOk());
  while (!eof) {
    order += std::to_string(col(c, 0));
    ASSERT_TRUE(c.next(&eof).isOk());
  }
  EXPECT_EQ(order, "321");
}

}  // namespace
}  // namespace ostrel
