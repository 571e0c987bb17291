// Spills of a transaction larger than the page cache: how often the journal is synced while
// pages go to the file early, and that such a transaction still commits or rolls back to
// exactly the rows it should. Taking a freed page journals its old bytes, so a transaction
// that reuses many freed pages adds a journal record before almost every spill; the syncs
// must still come once per cache full of dirty pages, not once per page.
#include <string>

#include "../storage/fault_vfs.h"
#include "../storage/storage_test_util.h"

namespace ostrel::testing {
namespace {

constexpr int kCachePages = 32;
constexpr int64_t kRows = 4000;  // about 170 pages of 150-byte rows: five caches full

Status insertRows(Btree* bt, uint32_t root, int64_t from, int64_t to, uint32_t version) {
  std::unique_ptr<BtCursor> c;
  OSTREL_TRY(BtCursor::open(bt, root, true, nullptr, &c));
  for (int64_t k = from; k <= to; ++k) {
    std::string pl = payloadFor(k, version, 150);
    OSTREL_TRY(
        c->insert(k, reinterpret_cast<const uint8_t*>(pl.data()), uint32_t(pl.size()), false));
  }
  return Status::ok();
}

void expectRows(Btree* bt, uint32_t root, int64_t n, uint32_t version) {
  std::vector<std::pair<int64_t, std::string>> rows;
  ASSERT_OK(bt->beginRead());
  ASSERT_OK(scanTable(bt, root, false, &rows));
  ASSERT_OK(bt->commit());
  ASSERT_EQ(rows.size(), size_t(n));
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].first, int64_t(i) + 1);
    ASSERT_EQ(rows[i].second, payloadFor(rows[i].first, version, 150)) << rows[i].first;
  }
}

enum class Work { kReuseFreedPages, kRewriteEveryRow };

struct Case {
  Work work;
  bool commit;
  const char* name;
};

class SpillTest : public ::testing::TestWithParam<Case> {};

// Fills a table, then (reuse) drops it and builds it again from freed pages, or (rewrite)
// changes every row in place, all in one transaction with a small cache. Counts the syncs
// made before the commit and checks what the file holds after commit or rollback.
TEST_P(SpillTest, SyncsOncePerCacheFullAndKeepsTheRows) {
  const Case& c = GetParam();
  TempDir dir(true);
  std::string path = dir.file("s.db");
  FaultVfs::install();
  FaultVfs::reset();
  auto bt = openBtree(path, "fault");
  ASSERT_TRUE(bt);
  bt->setCacheSize(kCachePages);
  uint32_t root = 0;
  ASSERT_OK(bt->beginWrite());
  ASSERT_OK(bt->createTree(false, &root));
  ASSERT_OK(insertRows(bt.get(), root, 1, kRows, 1));
  ASSERT_OK(bt->commit());
  uint32_t pagesBefore = 0, freeBefore = 0;
  uint32_t keep = root;  // the tree that holds the rows once the transaction is over
  if (c.work == Work::kReuseFreedPages) {
    ASSERT_OK(bt->beginWrite());
    ASSERT_OK(bt->dropTree(root));
    ASSERT_OK(bt->commit());
    ASSERT_OK(bt->beginRead());
    ASSERT_OK(bt->pageCount(&pagesBefore));
    ASSERT_OK(bt->freelistCount(&freeBefore));
    ASSERT_OK(bt->commit());
    ASSERT_GT(freeBefore, uint32_t(4 * kCachePages));
  }

  int64_t syncs0 = FaultVfs::count(FaultKind::kSync);
  int64_t writes0 = FaultVfs::count(FaultKind::kWrite);
  ASSERT_OK(bt->beginWrite());
  uint32_t newRoot = root;
  if (c.work == Work::kReuseFreedPages) {
    ASSERT_OK(bt->createTree(false, &newRoot));
    ASSERT_OK(insertRows(bt.get(), newRoot, 1, kRows, 2));
  } else {
    ASSERT_OK(insertRows(bt.get(), root, 1, kRows, 2));
  }
  int64_t syncs = FaultVfs::count(FaultKind::kSync) - syncs0;
  int64_t writes = FaultVfs::count(FaultKind::kWrite) - writes0;
  // Pages went to the file before the end of the transaction...
  ASSERT_GT(writes, int64_t(2 * kCachePages)) << "expected spills";
  // ...with a journal sync for every cache full of them at most, not one for each page.
  EXPECT_LE(syncs, int64_t(kRows / 25 / kCachePages + 3))
      << syncs << " syncs for " << writes << " writes";
  if (c.commit) {
    ASSERT_OK(bt->commit());
    keep = newRoot;
  } else {
    ASSERT_OK(bt->rollback());
  }

  if (c.work == Work::kReuseFreedPages) {
    uint32_t pages = 0, freeCount = 0;
    ASSERT_OK(bt->beginRead());
    ASSERT_OK(bt->pageCount(&pages));
    ASSERT_OK(bt->freelistCount(&freeCount));
    ASSERT_OK(bt->commit());
    if (c.commit) {
      // The new tree was built from freed pages: the file did not grow.
      EXPECT_EQ(pages, pagesBefore);
      EXPECT_LT(freeCount, freeBefore / 8);
    } else {
      EXPECT_EQ(pages, pagesBefore);
      EXPECT_EQ(freeCount, freeBefore);
    }
  }
  uint32_t version = c.commit ? 2 : 1;
  bool haveRows = c.commit || c.work == Work::kRewriteEveryRow;
  std::vector<uint32_t> roots;
  if (haveRows) roots.push_back(keep);
  bt.reset();
  // A fresh connection sees the same file.
  auto again = openBtree(path);
  ASSERT_TRUE(again);
  if (haveRows) expectRows(again.get(), keep, kRows, version);
  EXPECT_EQ(joinErrors(integrity(again.get(), roots)), "");
}

INSTANTIATE_TEST_SUITE_P(Spills, SpillTest,
                         ::testing::Values(Case{Work::kReuseFreedPages, true, "ReuseCommit"},
                                           Case{Work::kReuseFreedPages, false, "ReuseRollback"},
                                           Case{Work::kRewriteEveryRow, true, "RewriteCommit"},
                                           Case{Work::kRewriteEveryRow, false, "RewriteRollback"}),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
}  // namespace ostrel::testing
