// The per-row path of a prepared statement (step, column_*) allocates nothing:
// the C++ heap is counted here by replacing the global operator new, and the engine's own
// allocator by its outstanding-allocation counter.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "api_test_util.h"

namespace {
std::atomic<long> gNews{0};
}  // namespace

// Every form the engine may use is replaced, so that each block is freed by the matching
// allocator.
void* operator new(std::size_t n) {
  gNews.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  return operator new(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  gNews.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {
  return operator new(n, t);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace {

using apitest::exec;

// Reads the first n rows of one run of scan through every accessor; returns the number of
// C++ allocations that made, or -1 when the rows were not there.
long allocationsForRows(ostrel3_statement* scan, int n) {
  ostrel3_reset(scan);
  ostrel3_bind_text(scan, 1, "abc", 3, OSTREL_STATIC);
  long before = gNews.load();
  for (int i = 1; i <= n; ++i) {
    if (ostrel3_step(scan) != OSTREL_RC_ROW) return -1;
    if (ostrel3_column_int64(scan, 1) != i) return -1;
    if (!ostrel3_column_text(scan, 0) || !ostrel3_column_text(scan, 1)) return -1;
    ostrel3_column_bytes(scan, 0);
    ostrel3_column_double(scan, 2);
    ostrel3_column_type(scan, 3);
    ostrel3_column_blob(scan, 3);
  }
  return gNews.load() - before;
}

TEST(AllocationTest, PerRowPathAllocatesNothing) {
  ostrel3_conn* db = nullptr;
  ASSERT_EQ(ostrel3_open(":memory:", &db), OSTREL_RC_OK);
  exec(db, "CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT)");
  exec(db, "BEGIN");
  for (int k = 1; k <= 5000; ++k) {
    exec(db, "INSERT INTO t VALUES(" + std::to_string(k) + ", 'value " + std::to_string(k) + "')");
  }
  exec(db, "COMMIT");
  ostrel3_statement* scan = nullptr;
  ASSERT_EQ(ostrel3_prepare_v2(db, "SELECT v, k, k * 1.5, ?1 FROM t", -1, &scan, nullptr),
            OSTREL_RC_OK);
  // Warm up: buffers reach their size, the schema and caches are loaded.
  ASSERT_GE(allocationsForRows(scan, 200), 0);
  int cur = 0, hi = 0;
  ostrel3_status(OSTREL_STATUS_MALLOC_COUNT, &cur, &hi, 0);
  int outstanding = cur;

  long few = allocationsForRows(scan, 10);
  long many = allocationsForRows(scan, 4000);
  ASSERT_GE(few, 0);
  // Whatever starting a run costs, the rows after it cost nothing.
  EXPECT_EQ(many, few) << "C++ allocations per row";
  ostrel3_reset(scan);
  ostrel3_status(OSTREL_STATUS_MALLOC_COUNT, &cur, &hi, 0);
  EXPECT_EQ(cur, outstanding) << "engine allocations left behind";

  ostrel3_finalize(scan);
  ostrel3_close(db);
}

}  // namespace
