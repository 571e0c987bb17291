// The page table of the cache: page numbers in the low range are found through a direct
// array, higher ones through a hash table; the array's bound moves with the cache size,
// and pages hashed before it grew move into it. A file of small pages with more pages
// than the array covers, read with a small cache and then a larger one, must give every
// row back and pass the integrity check.
#include <random>
#include <string>

#include "../storage/storage_test_util.h"
#include "storage/pager.h"

namespace ostrel::testing {
namespace {

constexpr int64_t kRows = 140000;  // 200-byte rows on 512-byte pages: about 70000 leaves

TEST(PageTable, PagesBeyondTheDirectRangeAndAGrowingCache) {
  TempDir dir(true);
  std::string path = dir.file("t.db");
  auto bt = openBtree(path);
  ASSERT_TRUE(bt);
  ASSERT_OK(bt->setPageSize(512));
  bt->setCacheSize(200);
  uint32_t root = 0;
  ASSERT_OK(bt->beginWrite());
  ASSERT_OK(bt->createTree(false, &root));
  {
    std::unique_ptr<BtCursor> c;
    ASSERT_OK(BtCursor::open(bt.get(), root, true, nullptr, &c));
    for (int64_t k = 1; k <= kRows; ++k) {
      std::string pl = payloadFor(k, 1, 200);
      ASSERT_OK(
          c->insert(k, reinterpret_cast<const uint8_t*>(pl.data()), uint32_t(pl.size()), true));
    }
  }
  ASSERT_OK(bt->commit());
  uint32_t pages = 0;
  ASSERT_OK(bt->beginRead());
  ASSERT_OK(bt->pageCount(&pages));
  ASSERT_OK(bt->commit());
  ASSERT_GT(pages, uint32_t(1) << 16);

  // Small cache, then one large enough that the array covers the whole file (the pages
  // cached from the upper range move into it), then small again.
  for (int cache : {200, 40000, 16}) {
    bt->setCacheSize(cache);
    ASSERT_OK(bt->beginRead());
    std::unique_ptr<BtCursor> c;
    ASSERT_OK(BtCursor::open(bt.get(), root, false, nullptr, &c));
    std::mt19937_64 rng{uint64_t(cache)};
    for (int i = 0; i < 20000; ++i) {
      // Half of the lookups at the top of the file, where the hashed pages are.
      int64_t k = i % 2 ? kRows - int64_t(rng() % 20000) : 1 + int64_t(rng() % uint64_t(kRows));
      int res = -1;
      ASSERT_OK(c->seekRowid(k, &res));
      ASSERT_EQ(res, 0) << k;
      const uint8_t* d;
      uint32_t n;
      ASSERT_OK(c->payload(&d, &n));
      ASSERT_EQ(std::string(reinterpret_cast<const char*>(d), n), payloadFor(k, 1, 200)) << k;
    }
    c.reset();
    ASSERT_OK(bt->commit());
    EXPECT_EQ(joinErrors(integrity(bt.get(), {root})), "") << "cache " << cache;
  }
}

}  // namespace
}  // namespace ostrel::testing
