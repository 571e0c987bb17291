// The counted allocator and its status counters.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "ostrel3.h"

namespace {

// Readings are compared as differences from a baseline, so memory already in use when the test
// starts doesn't disturb the sums.
TEST(Mem, CountsBytesAllocationsAndLargest) {
  ostrel3_int64 used0, hi, count0, size, sizeHi;
  // The last argument 1 resets the high-water mark, so the peak read further down belongs to this
  // test.
  ostrel3_status64(OSTREL_STATUS_MEMORY_USED, &used0, &hi, 1);
  ostrel3_status64(OSTREL_STATUS_MALLOC_COUNT, &count0, &hi, 1);
  void* a = ostrel3_malloc(1000);
  void* b = ostrel3_malloc64(5000);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(ostrel3_msize(a), 1000u);
  EXPECT_EQ(ostrel3_msize(b), 5000u);
  ostrel3_int64 used, count;
  ostrel3_status64(OSTREL_STATUS_MEMORY_USED, &used, &hi, 0);
  // 1000 + 5000: usage grows by exactly the sizes requested.
  EXPECT_EQ(used - used0, 6000);
  ostrel3_status64(OSTREL_STATUS_MALLOC_COUNT, &count, &hi, 0);
  EXPECT_EQ(count - count0, 2);
  ostrel3_status64(OSTREL_STATUS_MALLOC_SIZE, &size, &sizeHi, 0);
  // This mark was not reset first, so an earlier, larger request may have set it; only a lower
  // bound holds.
  EXPECT_GE(sizeHi, 5000);

  a = ostrel3_realloc(a, 3000);
  std::memset(a, 1, 3000);
  EXPECT_EQ(ostrel3_msize(a), 3000u);
  ostrel3_status64(OSTREL_STATUS_MEMORY_USED, &used, &hi, 0);
  // 3000 + 5000: the resized block replaces its old 1000 bytes in the sum instead of adding to
  // them.
  EXPECT_EQ(used - used0, 8000);
  ostrel3_free(a);
  ostrel3_free(b);
  ostrel3_status64(OSTREL_STATUS_MEMORY_USED, &used, &hi, 0);
  EXPECT_EQ(used, used0);
  EXPECT_GE(hi - used0, 8000);  // the high-water mark remembers
  ostrel3_status64(OSTREL_STATUS_MEMORY_USED, &used, &hi, 1);
  ostrel3_status64(OSTREL_STATUS_MEMORY_USED, &used, &hi, 0);
  EXPECT_EQ(hi, used);  // reset: high-water back to current

  // Starting at -1 shows that the calls really write both outputs, as the zeros expected below
  // could not come from leftovers.
  int cur32 = -1, hi32 = -1;
  EXPECT_EQ(ostrel3_status(OSTREL_STATUS_MALLOC_COUNT, &cur32, &hi32, 0), OSTREL_RC_OK);
  EXPECT_GE(cur32, 0);
  // Counters without a mechanism report zero.
  EXPECT_EQ(ostrel3_status(OSTREL_STATUS_PAGECACHE_USED, &cur32, &hi32, 0), OSTREL_RC_OK);
  EXPECT_EQ(cur32, 0);
  EXPECT_EQ(hi32, 0);
}

TEST(Mem, EdgeRequests) {
  EXPECT_EQ(ostrel3_malloc(0), nullptr);
  EXPECT_EQ(ostrel3_malloc(-5), nullptr);
  EXPECT_EQ(ostrel3_malloc64(0), nullptr);
  EXPECT_EQ(ostrel3_malloc64(~0ull), nullptr);
  ostrel3_free(nullptr);
  EXPECT_EQ(ostrel3_msize(nullptr), 0u);
  void* p = ostrel3_realloc(nullptr, 16);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(ostrel3_realloc(p, 0), nullptr);  // frees
}

TEST(Mem, ThreadsKeepCountersExact) {
  ostrel3_int64 count0, hi;
  ostrel3_status64(OSTREL_STATUS_MALLOC_COUNT, &count0, &hi, 0);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([] {
      // Sizes run from 1 to 100 and never reach 0, which would return null without allocating.
      for (int i = 0; i < 20000; ++i) ostrel3_free(ostrel3_malloc(1 + i % 100));
    });
  }
  // The count is final only once all four threads have ended.
  for (auto& t : ts) t.join();
  ostrel3_int64 count;
  ostrel3_status64(OSTREL_STATUS_MALLOC_COUNT, &count, &hi, 0);
  EXPECT_EQ(count, count0);
}

}  // namespace
