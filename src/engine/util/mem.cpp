// mem.cpp: the engine's counted allocator and the process-wide memory status counters.
//
// Every block carries a 16-byte prefix holding the size the caller asked for, so that
// ostrel3_msize and the counters know it without asking the C library. The counters are
// atomics: connections in different threads allocate at once, and a status query may come
// from any thread.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ostrel3.h"

namespace {

// The prefix keeps the caller's block 16-byte aligned, as malloc's is.
constexpr size_t kPrefix = 16;
// No single request may exceed this; larger ones fail as out of memory instead of asking the
// system for an absurd amount (and keep size arithmetic far from overflow).
constexpr uint64_t kMaxRequest = uint64_t(1) << 40;

struct Counter {
  std::atomic<int64_t> current{0};
  std::atomic<int64_t> highwater{0};

  void raiseHigh(int64_t v) {
    int64_t h = highwater.load(std::memory_order_relaxed);
    while (v > h && !highwater.compare_exchange_weak(h, v, std::memory_order_relaxed)) {
    }
  }
  void add(int64_t d) {
    int64_t now = current.fetch_add(d, std::memory_order_relaxed) + d;
    if (d > 0) raiseHigh(now);
  }
  void set(int64_t v) {
    current.store(v, std::memory_order_relaxed);
    raiseHigh(v);
  }
  void read(int64_t* cur, int64_t* high, bool reset) {
    int64_t c = current.load(std::memory_order_relaxed);
    if (cur) *cur = c;
    if (high) *high = highwater.load(std::memory_order_relaxed);
    if (reset) highwater.store(c, std::memory_order_relaxed);
  }
};

Counter gMemoryUsed;   // bytes in use (as requested by callers)
Counter gMallocCount;  // allocations outstanding
Counter gMallocSize;   // current: the latest request; high-water: the largest

void* allocCounted(uint64_t n) {
  if (n == 0 || n > kMaxRequest) return nullptr;
  void* raw = std::malloc(size_t(n) + kPrefix);
  if (!raw) return nullptr;
  std::memcpy(raw, &n, sizeof n);
  gMemoryUsed.add(int64_t(n));
  gMallocCount.add(1);
  gMallocSize.set(int64_t(n));
  return static_cast<char*>(raw) + kPrefix;
}

uint64_t blockSize(const void* p) {
  uint64_t n;
  std::memcpy(&n, static_cast<const char*>(p) - kPrefix, sizeof n);
  return n;
}

}  // namespace

extern "C" {

void* ostrel3_malloc(int n) {
  return n <= 0 ? nullptr : allocCounted(uint64_t(n));
}

void* ostrel3_malloc64(ostrel3_uint64 n) {
  return allocCounted(n);
}

void ostrel3_free(void* p) {
  if (!p) return;
  uint64_t n = blockSize(p);
  gMemoryUsed.add(-int64_t(n));
  gMallocCount.add(-1);
  std::free(static_cast<char*>(p) - kPrefix);
}

void* ostrel3_realloc(void* p, int n) {
  if (!p) return ostrel3_malloc(n);
  if (n <= 0) {
    ostrel3_free(p);
    return nullptr;
  }
  uint64_t old = blockSize(p);
  void* raw = std::realloc(static_cast<char*>(p) - kPrefix, size_t(n) + kPrefix);
  if (!raw) return nullptr;  // the old block stays valid and counted
  uint64_t nn = uint64_t(n);
  std::memcpy(raw, &nn, sizeof nn);
  gMemoryUsed.add(int64_t(nn) - int64_t(old));
  gMallocSize.set(int64_t(nn));
  return static_cast<char*>(raw) + kPrefix;
}

ostrel3_uint64 ostrel3_msize(void* p) {
  return p ? blockSize(p) : 0;
}

int ostrel3_status64(int op, ostrel3_int64* pCurrent, ostrel3_int64* pHighwater, int resetFlag) {
  int64_t cur = 0, high = 0;
  switch (op) {
    case OSTREL_STATUS_MEMORY_USED:
      gMemoryUsed.read(&cur, &high, resetFlag != 0);
      break;
    case OSTREL_STATUS_MALLOC_SIZE:
      gMallocSize.read(&cur, &high, resetFlag != 0);
      break;
    case OSTREL_STATUS_MALLOC_COUNT:
      gMallocCount.read(&cur, &high, resetFlag != 0);
      break;
    default:
      // Counters for mechanisms this engine does not have (scratch, page-cache slots,
      // parser stack) are reported as zero, never invented.
      if (op < 0 || op > OSTREL_STATUS_MALLOC_COUNT) {
        if (pCurrent) *pCurrent = 0;
        if (pHighwater) *pHighwater = 0;
        return OSTREL_RC_MISUSE;
      }
      break;
  }
  if (pCurrent) *pCurrent = cur;
  if (pHighwater) *pHighwater = high;
  return OSTREL_RC_OK;
}

int ostrel3_status(int op, int* pCurrent, int* pHighwater, int resetFlag) {
  ostrel3_int64 cur = 0, high = 0;
  int rc = ostrel3_status64(op, &cur, &high, resetFlag);
  // Saturate rather than wrap: a 32-bit reader of a 64-bit counter sees the largest int.
  auto clamp = [](ostrel3_int64 v) { return v > 0x7fffffff ? 0x7fffffff : int(v); };
  if (pCurrent) *pCurrent = clamp(cur);
  if (pHighwater) *pHighwater = clamp(high);
  return rc;
}

}  // extern "C"
