// Table rows through the short paths: cells written straight into the leaf (every varint
// width of size and rowid, rows copied from a cell of the same leaf, sizes at the limit
// where rows move to overflow pages), scans that parse each entry as they step (both
// directions, across leaves, with writes in between), and seeks into leaves filled in
// random order.
#include <algorithm>
#include <map>
#include <random>

#include "storage/format.h"
#include "storage_test_util.h"

namespace ostrel::testing {
namespace {

Status putRow(BtCursor* c, int64_t k, const std::string& pl, bool append = false) {
  return c->insert(k, reinterpret_cast<const uint8_t*>(pl.data()), uint32_t(pl.size()), append);
}

std::string payloadAt(BtCursor* c) {
  const uint8_t* d = nullptr;
  uint32_t n = 0;
  Status st = c->payload(&d, &n);
  EXPECT_TRUE(st.isOk()) << st.message();
  return st.isOk() ? std::string(reinterpret_cast<const char*>(d), n) : std::string();
}

// Walks the whole tree both ways and compares every row with the model.
void expectScansMatch(BtCursor* c, const std::map<int64_t, std::string>& model) {
  bool eof;
  ASSERT_OK(c->first(&eof));
  auto it = model.begin();
  for (; !eof; ++it) {
    ASSERT_NE(it, model.end());
    ASSERT_EQ(c->rowid(), it->first);
    ASSERT_EQ(payloadAt(c), it->second) << "rowid " << it->first;
    ASSERT_OK(c->next(&eof));
  }
  EXPECT_EQ(it, model.end());
  ASSERT_OK(c->last(&eof));
  auto rit = model.rbegin();
  for (; !eof; ++rit) {
    ASSERT_NE(rit, model.rend());
    ASSERT_EQ(c->rowid(), rit->first);
    ASSERT_EQ(payloadAt(c), rit->second) << "rowid " << rit->first;
    ASSERT_OK(c->prev(&eof));
  }
  EXPECT_EQ(rit, model.rend());
}

class RowPathTest : public ::testing::Test {
 protected:
  std::unique_ptr<Btree> open(int pageSize) {
    auto bt = openBtree(dir_.file("rows" + std::to_string(n_++) + ".db"));
    EXPECT_OK(bt->setPageSize(pageSize));
    return bt;
  }
  // Starts a write transaction on bt with a new table tree and a write cursor on it.
  void beginWithNewTable(Btree* bt, uint32_t* root, std::unique_ptr<BtCursor>* c) {
    ASSERT_OK(bt->beginWrite());
    ASSERT_OK(bt->createTree(false, root));
    ASSERT_OK(BtCursor::open(bt, *root, true, nullptr, c));
  }
  // Commits and checks the tree whole.
  void commitAndCheck(Btree* bt, uint32_t root) {
    ASSERT_OK(bt->commit());
    auto errs = integrity(bt, {root});
    EXPECT_TRUE(errs.empty()) << joinErrors(errs);
  }
  TempDir dir_;
  int n_ = 0;
};

// Rowids and sizes on both sides of every varint width, and around the largest row a
// cell holds whole, read back exactly by seeks and by scans.
TEST_F(RowPathTest, VarintWidthsAndTheLocalLimitReadBack) {
  const std::vector<int64_t> rowids = {0,         1,         127,       128,      16383,
                                       16384,     2097151,   2097152,   -1,       -128,
                                       INT64_MIN, INT64_MAX, 268435455, 268435456};
  for (int pageSize : {512, 4096}) {
    auto bt = open(pageSize);
    // The largest row held whole in a table cell is (usable - 12) / 2 - 24 bytes.
    const size_t maxLocal = size_t((pageSize - kChecksumSize - 12) / 2 - 24);
    const std::vector<size_t> sizes = {0, 1, 127, 128, maxLocal - 1, maxLocal, maxLocal + 1};
    uint32_t root;
    std::unique_ptr<BtCursor> c;
    ASSERT_NO_FATAL_FAILURE(beginWithNewTable(bt.get(), &root, &c));
    std::map<int64_t, std::string> model;
    int64_t spread = 0;
    for (int64_t r : rowids) {
      for (size_t s : sizes) {
        // Distinct rowids per size near each boundary value.
        int64_t k = r;
        if (s != sizes[0]) k = r > 0 ? r - int64_t(++spread) * 1000 : r + int64_t(++spread) * 1000;
        if (model.count(k)) continue;
        std::string pl = payloadFor(k, 1, s);
        ASSERT_OK(putRow(c.get(), k, pl));
        ASSERT_EQ(c->rowid(), k);
        ASSERT_EQ(payloadAt(c.get()), pl) << "page " << pageSize << " rowid " << k;
        model[k] = pl;
      }
    }
    for (const auto& [k, pl] : model) {
      int res = 9;
      ASSERT_OK(c->seekRowid(k, &res));
      ASSERT_EQ(res, 0) << k;
      ASSERT_EQ(payloadAt(c.get()), pl) << k;
    }
    expectScansMatch(c.get(), model);
    c.reset();
    commitAndCheck(bt.get(), root);
  }
}

// A row whose bytes are read from another cell of the same leaf (copying a row, or
// replacing a row with its own bytes) must come out whole: the cell is written into the
// page the source lies in.
TEST_F(RowPathTest, RowsCopiedFromTheSameLeafStayWhole) {
  auto bt = open(4096);
  uint32_t root;
  std::unique_ptr<BtCursor> c;
  ASSERT_NO_FATAL_FAILURE(beginWithNewTable(bt.get(), &root, &c));
  std::map<int64_t, std::string> model;
  for (int64_t k = 1; k <= 40; ++k) {
    model[k] = payloadFor(k, 1, 60);
    ASSERT_OK(putRow(c.get(), k, model[k]));
  }
  int res;
  for (int64_t k = 1; k <= 40; k += 3) {
    ASSERT_OK(c->seekRowid(k, &res));
    const uint8_t* d;
    uint32_t n;
    ASSERT_OK(c->payload(&d, &n));
    // A new row from the bytes in the leaf, then the row replaced by its own bytes.
    ASSERT_OK(c->insert(1000 + k, d, n, false));
    model[1000 + k] = model[k];
    ASSERT_OK(c->seekRowid(k, &res));
    ASSERT_OK(c->payload(&d, &n));
    ASSERT_OK(c->insert(k, d, n, false));
    ASSERT_EQ(payloadAt(c.get()), model[k]);
  }
  expectScansMatch(c.get(), model);
  c.reset();
  commitAndCheck(bt.get(), root);
}

// Scans that read every row while the tree changes under them: rows inserted behind and
// ahead of the cursor (through it and through another cursor), a savepoint rolled back in
// the middle, each step landing on the entry the model says.
TEST_F(RowPathTest, ScansFollowWritesBetweenSteps) {
  auto bt = open(512);
  uint32_t root;
  std::unique_ptr<BtCursor> a, b;
  ASSERT_NO_FATAL_FAILURE(beginWithNewTable(bt.get(), &root, &a));
  ASSERT_OK(BtCursor::open(bt.get(), root, true, nullptr, &b));
  std::map<int64_t, std::string> model;
  for (int64_t k = 10; k <= 3000; k += 10) {
    model[k] = payloadFor(k, 1, 24);
    ASSERT_OK(putRow(a.get(), k, model[k], true));
  }
  std::mt19937_64 rng(17);
  for (int dir = 0; dir < 2; ++dir) {
    const bool fwd = dir == 0;
    bool eof;
    ASSERT_OK(fwd ? a->first(&eof) : a->last(&eof));
    auto it = fwd ? model.begin() : std::prev(model.end());
    int steps = 0;
    int level = 0;
    while (!eof) {
      ASSERT_EQ(a->rowid(), it->first) << "step " << steps;
      ASSERT_EQ(payloadAt(a.get()), it->second) << "step " << steps;
      const int64_t here = it->first;
      if (++steps % 13 == 0) {
        // Another cursor fills gaps on both sides; this cursor is saved and restored.
        for (int j = 0; j < 4; ++j) {
          int64_t k = int64_t(rng() % 3200);
          if (model.count(k)) continue;
          model[k] = payloadFor(k, 2, 24);
          ASSERT_OK(putRow(b.get(), k, model[k]));
        }
      }
      if (steps % 29 == 0) {
        ASSERT_OK(bt->openSavepoint(&level));
        ASSERT_OK(putRow(b.get(), here, payloadFor(here, 9, 24)));
        ASSERT_OK(bt->rollbackToSavepoint(level));
        ASSERT_OK(bt->releaseSavepoint(level));
        int res;
        ASSERT_OK(a->seekRowid(here, &res));
        ASSERT_EQ(res, 0);
        ASSERT_EQ(payloadAt(a.get()), model[here]);
      }
      ASSERT_OK(fwd ? a->next(&eof) : a->prev(&eof));
      it = model.find(here);
      if (fwd) {
        ++it;
        ASSERT_EQ(eof, it == model.end());
      } else {
        ASSERT_EQ(eof, it == model.begin());
        if (!eof) --it;
      }
    }
  }
  expectScansMatch(a.get(), model);
  a.reset();
  b.reset();
  commitAndCheck(bt.get(), root);
}

// Leaves filled in random order hold rowids unevenly and their cells out of order: seeks
// for present and missing rowids land where the model says, from a fresh cursor and from
// one that stays on the previous leaf.
TEST_F(RowPathTest, SeeksIntoLeavesFilledInRandomOrder) {
  auto bt = open(1024);
  uint32_t root;
  std::unique_ptr<BtCursor> c;
  ASSERT_NO_FATAL_FAILURE(beginWithNewTable(bt.get(), &root, &c));
  std::vector<int64_t> keys;
  std::mt19937_64 rng(23);
  for (int64_t k = 0; k < 6000; ++k)
    if (rng() % 3) keys.push_back(k * 3);
  std::shuffle(keys.begin(), keys.end(), rng);
  std::map<int64_t, std::string> model;
  for (int64_t k : keys) {
    model[k] = payloadFor(k, 1, 16);
    ASSERT_OK(putRow(c.get(), k, model[k]));
  }
  c.reset();
  ASSERT_OK(bt->commit());
  ASSERT_OK(bt->beginRead());
  ASSERT_OK(BtCursor::open(bt.get(), root, false, nullptr, &c));
  std::vector<int64_t> targets;
  for (int64_t t = -2; t < 18005; ++t) targets.push_back(t);
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) std::shuffle(targets.begin(), targets.end(), rng);
    for (int64_t t : targets) {
      int res = 9;
      ASSERT_OK(c->seekRowid(t, &res));
      auto it = model.lower_bound(t);
      if (it != model.end() && it->first == t) {
        ASSERT_EQ(res, 0) << t;
      } else if (res < 0) {
        ASSERT_NE(it, model.begin()) << t;
        --it;
      } else {
        ASSERT_NE(it, model.end()) << t;
      }
      ASSERT_EQ(c->rowid(), it->first) << "target " << t;
      ASSERT_EQ(payloadAt(c.get()), it->second);
    }
  }
  c.reset();
  ASSERT_OK(bt->commit());
}

}  // namespace
}  // namespace ostrel::testing
