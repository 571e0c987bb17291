// Temporary tables: a rowid table against std::map under random inserts, deletes and
// seeks; index seeks by prefix; a delete through one cursor seen by a second one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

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

// A rowid table driven through several cursors at once, against a model of the cursor
// positions on an ordered map: rows mostly arrive in rowid order and leave from either end
// (the table's queue form), with now and then a row out of order or a delete from the middle
// (which moves it to its map form) and a clear (back to the queue form).
struct ModelCursor {
  std::map<int64_t, std::string>::iterator it;
  bool eof = true;
  bool deleted = false;
};

void checkSame(const std::vector<std::unique_ptr<EphemeralCursor>>& cs,
               const std::vector<ModelCursor>& ms, const std::map<int64_t, std::string>& model,
               int step) {
  for (size_t i = 0; i < cs.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(step) + " cursor " + std::to_string(i));
    ASSERT_EQ(cs[i]->eof(), ms[i].eof);
    if (ms[i].eof || ms[i].deleted) continue;
    ASSERT_EQ(cs[i]->rowid(), ms[i].it->first);
    const uint8_t* d = nullptr;
    uint32_t n = 0;
    ASSERT_TRUE(cs[i]->payload(&d, &n).isOk());
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(d), n), ms[i].it->second);
  }
  ASSERT_EQ(cs[0]->count(), int64_t(model.size()));
  ASSERT_EQ(cs[0]->maxRowid(), model.empty() ? 0 : model.rbegin()->first);
}

void runQueueModel(unsigned seed, int outOfOrderPercent) {
  auto t = std::make_shared<EphemeralTable>(nullptr);
  std::vector<std::unique_ptr<EphemeralCursor>> cs;
  for (int i = 0; i < 3; ++i) cs.push_back(std::make_unique<EphemeralCursor>(t));
  std::map<int64_t, std::string> model;
  std::vector<ModelCursor> ms(3);
  for (auto& m : ms) m.it = model.end();
  std::mt19937 rng(seed);
  int64_t top = 0;
  for (int step = 0; step < 20000; ++step) {
    size_t ci = rng() % 3;
    EphemeralCursor& c = *cs[ci];
    ModelCursor& m = ms[ci];
    int what = int(rng() % 100);
    bool eof = false;
    if (what < 30) {
      int64_t rowid;
      if (int(rng() % 100) < outOfOrderPercent) {
        rowid = int64_t(rng() % uint64_t(top + 2));
      } else if (rng() % 8 == 0 && !model.empty()) {
        rowid = model.rbegin()->first;  // replaces the last row
      } else {
        rowid = top + 1 + int64_t(rng() % 3);
      }
      top = std::max(top, rowid);
      std::string r = rec2(rowid, step);
      ASSERT_TRUE(
          c.insert(rowid, reinterpret_cast<const uint8_t*>(r.data()), uint32_t(r.size())).isOk());
      m.it = model.insert_or_assign(rowid, r).first;
      m.eof = false;
      m.deleted = false;
    } else if (what < 50) {
      if (m.eof || m.deleted) continue;
      auto r = m.it;
      if (int(rng() % 100) >= outOfOrderPercent && r != model.begin() &&
          std::next(r) != model.end()) {
        continue;  // keeps deletes at the ends, mostly
      }
      ASSERT_TRUE(c.deleteCurrent().isOk());
      for (auto& o : ms) {
        if (o.eof || o.it != r) continue;
        o.it = std::next(r);
        o.eof = o.it == model.end();
        o.deleted = true;
      }
      model.erase(r);
    } else if (what < 62) {
      ASSERT_TRUE(c.next(&eof).isOk());
      if (m.deleted) {
        m.deleted = false;
      } else if (!m.eof) {
        ++m.it;
        m.eof = m.it == model.end();
      }
      ASSERT_EQ(eof, m.eof);
    } else if (what < 72) {
      ASSERT_TRUE(c.prev(&eof).isOk());
      bool fromFollower = m.deleted;
      m.deleted = false;
      if (!m.eof || fromFollower) {
        if (m.it == model.begin()) {
          m.eof = true;
        } else {
          --m.it;
          m.eof = false;
        }
      }
      ASSERT_EQ(eof, m.eof);
    } else if (what < 80) {
      ASSERT_TRUE(c.first(&eof).isOk());
      m.deleted = false;
      m.it = model.begin();
      m.eof = model.empty();
      ASSERT_EQ(eof, m.eof);
    } else if (what < 86) {
      ASSERT_TRUE(c.last(&eof).isOk());
      m.deleted = false;
      m.eof = model.empty();
      if (!m.eof) m.it = std::prev(model.end());
      ASSERT_EQ(eof, m.eof);
    } else if (what < 99) {
      int64_t rowid = int64_t(rng() % uint64_t(top + 3)) - 1;
      int res = 7;
      ASSERT_TRUE(c.seekRowid(rowid, &res).isOk());
      m.deleted = false;
      if (model.empty()) {
        m.eof = true;
        ASSERT_GT(res, 0);
      } else {
        m.eof = false;
        m.it = model.lower_bound(rowid);
        if (m.it != model.end() && m.it->first == rowid) {
          ASSERT_EQ(res, 0);
        } else if (m.it != model.end()) {
          ASSERT_GT(res, 0);
        } else {
          --m.it;
          ASSERT_LT(res, 0);
        }
      }
    } else if (rng() % 4 == 0) {
      t->clear();
      model.clear();
      for (auto& o : ms) {
        o.it = model.end();
        o.eof = true;
        o.deleted = false;
      }
    }
    checkSame(cs, ms, model, step);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(EphemeralTable, QueueOfRowsInOrderMatchesMapModel) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    runQueueModel(seed, 0);
    if (HasFatalFailure()) return;
  }
}

TEST(EphemeralTable, QueueTurningIntoMapMatchesMapModel) {
  for (unsigned seed : {4u, 5u, 6u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    runQueueModel(seed, 3);
    if (HasFatalFailure()) return;
  }
}

// A recursive query's work list: one row in for each row out, many times over, through
// the first row each time; the count stays at one and the rows come out in order.
TEST(EphemeralTable, WorkListTakesRowsFromTheFront) {
  auto t = std::make_shared<EphemeralTable>(nullptr);
  EphemeralCursor c(t);
  std::string r = rec2(1, 1);
  ASSERT_TRUE(c.insert(1, reinterpret_cast<const uint8_t*>(r.data()), uint32_t(r.size())).isOk());
  for (int64_t i = 1; i <= 100000; ++i) {
    bool eof = true;
    ASSERT_TRUE(c.first(&eof).isOk());
    ASSERT_FALSE(eof);
    ASSERT_EQ(c.rowid(), i);
    ASSERT_EQ(col(c, 1), i);
    ASSERT_TRUE(c.deleteCurrent().isOk());
    ASSERT_EQ(c.count(), 0);
    int64_t next = c.maxRowid() + 1;
    ASSERT_EQ(next, 1);  // an empty table starts rowids again
    r = rec2(i + 1, i + 1);
    ASSERT_TRUE(
        c.insert(i + 1, reinterpret_cast<const uint8_t*>(r.data()), uint32_t(r.size())).isOk());
    ASSERT_EQ(c.count(), 1);
  }
  EXPECT_EQ(t->bytes(), int64_t(r.size()));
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

// Keys inserted in rising, falling and shuffled order, with repeats, and every prefix seek
// (both biases) at, between, below and above the keys held, against a sorted model: the
// shortcut taken for keys past the last entry must give the search's answers.
TEST(EphemeralTable, IndexInsertAndSeekMatchSortedModel) {
  std::vector<int64_t> rising;
  for (int64_t a = 0; a < 40; a += 2) rising.push_back(a);
  std::vector<int64_t> falling(rising.rbegin(), rising.rend());
  std::vector<int64_t> shuffled = rising;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  for (const std::vector<int64_t>* order : {&rising, &falling, &shuffled}) {
    KeyInfo ki;
    ki.nField = 2;
    auto t = std::make_shared<EphemeralTable>(&ki);
    EphemeralCursor c(t);
    std::set<std::pair<int64_t, int64_t>> model;
    for (int64_t a : *order) {
      // (a, 1), (a, 0), then (a, 1) again: equal to the last key inserted.
      for (int64_t b : {1, 0, 1}) {
        std::string r = rec2(a, b);
        ASSERT_TRUE(
            c.insertKey(reinterpret_cast<const uint8_t*>(r.data()), uint32_t(r.size())).isOk());
        model.insert({a, b});
        ASSERT_EQ(c.count(), int64_t(model.size()));
        ASSERT_EQ(col(c, 0), a);
        ASSERT_EQ(col(c, 1), b);
      }
    }
    bool eof = false;
    ASSERT_TRUE(c.first(&eof).isOk());
    for (const auto& m : model) {
      ASSERT_FALSE(eof);
      EXPECT_EQ(col(c, 0), m.first);
      EXPECT_EQ(col(c, 1), m.second);
      ASSERT_TRUE(c.next(&eof).isOk());
    }
    EXPECT_TRUE(eof);
    for (int64_t probe = -1; probe <= 41; ++probe) {
      for (bool biasRight : {false, true}) {
        SCOPED_TRACE("probe " + std::to_string(probe) + (biasRight ? " right" : " left"));
        Value key;
        key.setInt(probe);
        int res = 2;
        ASSERT_TRUE(c.seekKey(&key, 1, biasRight, &res).isOk());
        // The entry expected: the first with a >= probe (> probe for biasRight), stepped
        // back onto an equal prefix for biasRight, or the last entry when none is.
        auto it = biasRight ? model.upper_bound({probe, INT64_MAX})
                            : model.lower_bound({probe, INT64_MIN});
        int want;
        if (biasRight && it != model.begin() && std::prev(it)->first == probe) {
          --it;
          want = 0;
        } else if (it == model.end()) {
          --it;
          want = -1;
        } else {
          want = it->first == probe ? 0 : 1;
        }
        EXPECT_EQ(res < 0 ? -1 : res > 0 ? 1 : 0, want);
        EXPECT_EQ(col(c, 0), it->first);
        EXPECT_EQ(col(c, 1), it->second);
      }
    }
  }
}

}  // namespace
}  // namespace ostrel
