// Appends by cursors that are opened, used for one insert and closed again (as a prepared
// INSERT does per run): each starts from the right edge the previous one left behind. The
// edge must never outlive a change it does not know about: writes through other cursors on
// the tree, deletes, savepoint rollbacks, transaction ends, writes to other trees. A random
// mix of all of them is checked against a model.
#include <map>
#include <random>

#include "storage/record.h"
#include "storage_test_util.h"

namespace ostrel::testing {
namespace {

Status putRow(Btree* bt, uint32_t root, int64_t k, const std::string& pl, bool append) {
  std::unique_ptr<BtCursor> c;
  OSTREL_TRY(BtCursor::open(bt, root, true, nullptr, &c));
  return c->insert(k, reinterpret_cast<const uint8_t*>(pl.data()), uint32_t(pl.size()), append);
}

std::string indexKey(int64_t a) {
  Value v[1];
  v[0].setInt(a);
  std::string key;
  EXPECT_TRUE(encodeRecord(v, 1, key));
  return key;
}

Status putKey(Btree* bt, uint32_t root, const KeyInfo* ki, int64_t a, bool append) {
  std::unique_ptr<BtCursor> c;
  OSTREL_TRY(BtCursor::open(bt, root, true, ki, &c));
  std::string key = indexKey(a);
  return c->insertKey(reinterpret_cast<const uint8_t*>(key.data()), uint32_t(key.size()), append);
}

// Every entry of the table tree, in order, against the model (forward and backward).
void expectTable(Btree* bt, uint32_t root, const std::map<int64_t, std::string>& model) {
  std::unique_ptr<BtCursor> c;
  ASSERT_OK(BtCursor::open(bt, root, false, nullptr, &c));
  bool eof;
  ASSERT_OK(c->first(&eof));
  auto it = model.begin();
  for (; !eof; ++it) {
    ASSERT_TRUE(it != model.end()) << "extra rowid " << c->rowid();
    ASSERT_EQ(c->rowid(), it->first);
    const uint8_t* d;
    uint32_t n;
    ASSERT_OK(c->payload(&d, &n));
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(d), n), it->second) << it->first;
    ASSERT_OK(c->next(&eof));
  }
  ASSERT_TRUE(it == model.end()) << "missing rowid " << it->first;
  ASSERT_OK(c->last(&eof));
  auto rit = model.rbegin();
  for (; !eof; ++rit) {
    ASSERT_TRUE(rit != model.rend());
    ASSERT_EQ(c->rowid(), rit->first);
    ASSERT_OK(c->prev(&eof));
  }
  ASSERT_TRUE(rit == model.rend());
}

void expectIndex(Btree* bt, uint32_t root, const KeyInfo* ki, const std::map<int64_t, int>& model) {
  std::unique_ptr<BtCursor> c;
  ASSERT_OK(BtCursor::open(bt, root, false, ki, &c));
  bool eof;
  ASSERT_OK(c->first(&eof));
  auto it = model.begin();
  for (; !eof; ++it) {
    ASSERT_TRUE(it != model.end());
    const uint8_t* d;
    uint32_t n;
    ASSERT_OK(c->payload(&d, &n));
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(d), n), indexKey(it->first));
    ASSERT_OK(c->next(&eof));
  }
  ASSERT_TRUE(it == model.end());
}

class AppendEdgeTest : public ::testing::TestWithParam<int> {
 protected:
  TempDir dir_;
};

// Small pages make splits (and new levels) frequent; large ones keep long runs in one leaf.
TEST_P(AppendEdgeTest, RandomMixMatchesModel) {
  const int pageSize = GetParam();
  auto bt = openBtree(dir_.file("edge" + std::to_string(pageSize) + ".db"));
  ASSERT_OK(bt->setPageSize(pageSize));
  KeyInfo ki;
  ki.nField = 1;
  uint32_t root, other, iroot;
  ASSERT_OK(bt->beginWrite());
  ASSERT_OK(bt->createTree(false, &root));
  ASSERT_OK(bt->createTree(false, &other));
  ASSERT_OK(bt->createTree(true, &iroot));
  ASSERT_OK(bt->commit());

  // Committed state, and the state at each open savepoint (innermost last).
  std::map<int64_t, std::string> model, committed;
  std::map<int64_t, int> imodel, icommitted;
  std::vector<std::pair<std::map<int64_t, std::string>, std::map<int64_t, int>>> saved;
  std::mt19937_64 rng(uint64_t(pageSize) * 7 + 1);
  int64_t next = 1, inext = 1;
  int nextVersion = 1;
  ASSERT_OK(bt->beginWrite());
  for (int step = 0; step < 6000; ++step) {
    int op = int(rng() % 100);
    size_t size = rng() % 8 == 0 ? 200 + rng() % 1500 : rng() % 60;
    std::string pl = payloadFor(next, uint32_t(nextVersion++), size);
    if (op < 55) {
      // The common case: an append through a fresh cursor.
      ASSERT_OK(putRow(bt.get(), root, next, pl, true));
      model[next] = pl;
      next += 1 + int64_t(rng() % 3);
    } else if (op < 62) {
      // A hinted insert whose key is not past the end: lands inside, or replaces.
      int64_t k = int64_t(rng() % uint64_t(next + 1));
      ASSERT_OK(putRow(bt.get(), root, k, pl, true));
      model[k] = pl;
    } else if (op < 67) {
      // An unhinted insert at the very end, through another cursor.
      ASSERT_OK(putRow(bt.get(), root, next, pl, false));
      model[next] = pl;
      next += 1;
    } else if (op < 74 && !model.empty()) {
      // Delete the last entry (or one near it); the next append may then reuse lower keys.
      std::unique_ptr<BtCursor> c;
      ASSERT_OK(BtCursor::open(bt.get(), root, true, nullptr, &c));
      bool eof;
      ASSERT_OK(c->last(&eof));
      int back = int(rng() % 3);
      for (int i = 0; i < back && !eof; ++i) ASSERT_OK(c->prev(&eof));
      if (!eof) {
        model.erase(c->rowid());
        ASSERT_OK(c->deleteCurrent());
      }
      if (rng() % 2) next = model.empty() ? 1 : model.rbegin()->first + 1;
    } else if (op < 80) {
      // Appends to another table tree and to an index, between appends to this one.
      ASSERT_OK(putRow(bt.get(), other, step, pl, true));
      ASSERT_OK(putKey(bt.get(), iroot, &ki, inext, true));
      imodel[inext++] = 1;
    } else if (op < 86) {
      int level;
      ASSERT_OK(bt->openSavepoint(&level));
      ASSERT_EQ(level, int(saved.size()) + 1);
      saved.emplace_back(model, imodel);
    } else if (op < 91 && !saved.empty()) {
      ASSERT_OK(bt->rollbackToSavepoint(int(saved.size())));
      model = saved.back().first;
      imodel = saved.back().second;
      if (rng() % 2) {
        ASSERT_OK(bt->releaseSavepoint(int(saved.size())));
        saved.pop_back();
      }
    } else if (op < 93 && !saved.empty()) {
      ASSERT_OK(bt->releaseSavepoint(int(saved.size())));
      saved.pop_back();
    } else if (op < 96) {
      ASSERT_OK(bt->commit());
      committed = model;
      icommitted = imodel;
      saved.clear();
      ASSERT_OK(bt->beginWrite());
    } else if (op < 98) {
      ASSERT_OK(bt->rollback());
      model = committed;
      imodel = icommitted;
      saved.clear();
      ASSERT_OK(bt->beginWrite());
    } else {
      // A key-order append to the index through a fresh cursor, then a check of both.
      ASSERT_OK(putKey(bt.get(), iroot, &ki, inext, true));
      imodel[inext++] = 1;
      ASSERT_NO_FATAL_FAILURE(expectTable(bt.get(), root, model)) << "step " << step;
      ASSERT_NO_FATAL_FAILURE(expectIndex(bt.get(), iroot, &ki, imodel)) << "step " << step;
    }
    if (!imodel.empty()) inext = std::max(inext, imodel.rbegin()->first + 1);
  }
  ASSERT_OK(bt->commit());
  ASSERT_OK(bt->beginRead());
  ASSERT_NO_FATAL_FAILURE(expectTable(bt.get(), root, model));
  ASSERT_NO_FATAL_FAILURE(expectIndex(bt.get(), iroot, &ki, imodel));
  EXPECT_EQ(joinErrors(integrity(bt.get(), {root, other, iroot})), "");
  ASSERT_OK(bt->commit());
}

INSTANTIATE_TEST_SUITE_P(PageSizes, AppendEdgeTest, ::testing::Values(512, 4096));

// A long run of one-row appends through fresh cursors, across many leaf splits and new
// levels, and a second connection that sees all of it after commit.
TEST(AppendEdge, LongRunThroughFreshCursors) {
  TempDir dir;
  std::string path = dir.file("run.db");
  auto bt = openBtree(path);
  ASSERT_OK(bt->setPageSize(512));
  uint32_t root;
  ASSERT_OK(bt->beginWrite());
  ASSERT_OK(bt->createTree(false, &root));
  std::map<int64_t, std::string> model;
  for (int64_t k = 1; k <= 20000; ++k) {
    std::string pl = payloadFor(k, 1, size_t(k % 7 == 0 ? 300 : 20));
    ASSERT_OK(putRow(bt.get(), root, k, pl, true));
    model[k] = pl;
  }
  ASSERT_OK(bt->commit());
  auto bt2 = openBtree(path);
  ASSERT_OK(bt2->beginRead());
  ASSERT_NO_FATAL_FAILURE(expectTable(bt2.get(), root, model));
  EXPECT_EQ(joinErrors(integrity(bt2.get(), {root})), "");
  ASSERT_OK(bt2->commit());
}

// Dropping a tree whose edge is kept, and creating another on the same root page: the new
// tree starts empty and takes appends correctly.
TEST(AppendEdge, RootReusedAfterDrop) {
  TempDir dir;
  auto bt = openBtree(dir.file("drop.db"));
  ASSERT_OK(bt->setPageSize(512));
  ASSERT_OK(bt->beginWrite());
  uint32_t root;
  ASSERT_OK(bt->createTree(false, &root));
  for (int64_t k = 1; k <= 500; ++k)
    ASSERT_OK(putRow(bt.get(), root, k, payloadFor(k, 1, 30), true));
  ASSERT_OK(bt->dropTree(root));
  uint32_t root2;
  ASSERT_OK(bt->createTree(false, &root2));
  std::map<int64_t, std::string> model;
  for (int64_t k = 1000; k <= 1100; ++k) {
    model[k] = payloadFor(k, 2, 30);
    ASSERT_OK(putRow(bt.get(), root2, k, model[k], true));
  }
  ASSERT_NO_FATAL_FAILURE(expectTable(bt.get(), root2, model));
  int64_t deleted = 0;
  ASSERT_OK(bt->clearTree(root2, &deleted));
  EXPECT_EQ(deleted, 101);
  model.clear();
  model[5] = payloadFor(5, 3, 10);
  ASSERT_OK(putRow(bt.get(), root2, 5, model[5], true));
  ASSERT_NO_FATAL_FAILURE(expectTable(bt.get(), root2, model));
  EXPECT_EQ(joinErrors(integrity(bt.get(), {root2})), "");
  ASSERT_OK(bt->commit());
}

}  // namespace
}  // namespace ostrel::testing
