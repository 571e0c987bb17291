// The pager: page cache, rollback journal, locks and checksums (contract in pager.h).
#include "storage/pager.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#define XXH_INLINE_ALL
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__AVX2__)
// The 256-bit variant of the same hash, compiled for processors that have it and chosen
// at run time: a page's checksum is computed over all its bytes at every read from the file
// and every write, and this halves the cost. The value is the same by definition.
#define XXH_DISPATCH_AVX2 1
#define XXH_TARGET_AVX2 __attribute__((__target__("avx2")))
#define OSTREL_PAGE_HASH_AVX2 1
#include <immintrin.h>
#endif
#include <xxhash.h>

#include "os/os.h"

namespace ostrel {
namespace {

#ifdef OSTREL_PAGE_HASH_AVX2
// XXH3_64bits_withSeed for inputs longer than 240 bytes (every page), with the 256-bit
// accumulate and scramble steps.
__attribute__((__target__("avx2"))) uint64_t hashLongAvx2(const void* data, size_t len,
                                                          uint64_t seed) {
  // The 256-bit steps load and store the accumulators aligned to 32 bytes.
  alignas(64) xxh_u8 secret[XXH_SECRET_DEFAULT_SIZE];
  alignas(64) xxh_u64 acc[XXH_ACC_NB] = XXH3_INIT_ACC;
  XXH3_initCustomSecret_avx2(secret, seed);
  XXH3_hashLong_internal_loop(acc, static_cast<const xxh_u8*>(data), len, secret, sizeof(secret),
                              XXH3_accumulate_512_avx2, XXH3_scrambleAcc_avx2);
  return XXH3_mergeAccs(acc, secret + XXH_SECRET_MERGEACCS_START, xxh_u64(len) * XXH_PRIME64_1);
}

const bool kHaveAvx2 = __builtin_cpu_supports("avx2");
#endif

// XXH3_64bits_withSeed, the fastest way this processor allows.
inline uint64_t seededHash(const void* data, size_t len, uint64_t seed) {
#ifdef OSTREL_PAGE_HASH_AVX2
  if (len > XXH3_MIDSIZE_MAX && kHaveAvx2) return hashLongAvx2(data, len, seed);
#endif
  return XXH3_64bits_withSeed(data, len, seed);
}

constexpr uint32_t kMinCachePages = 16;

Status corruptPage(uint32_t pgno, const char* what, int code = OSTREL_RC_CORRUPT_PAGE) {
  return Status(code, "page " + std::to_string(pgno) + ": " + what);
}

bool validPageSize(uint32_t n) {
  return n >= uint32_t(kMinPageSize) && n <= uint32_t(kMaxPageSize) && (n & (n - 1)) == 0;
}

ostrel3_file* allocFile(ostrel3_vfs* vfs) {
  int sz = vfs->szOsFile < int(sizeof(ostrel3_file)) ? int(sizeof(ostrel3_file)) : vfs->szOsFile;
  auto* f = static_cast<ostrel3_file*>(ostrel3_malloc(sz));
  if (f) std::memset(f, 0, size_t(sz));
  return f;
}

}  // namespace

Status Pager::ioError(int rc, const char* what) {
  if ((rc & 0xff) == OSTREL_RC_FULL) return Status(OSTREL_RC_FULL, "database or disk is full");
  if ((rc & 0xff) == OSTREL_RC_NOMEM) return Status(OSTREL_RC_NOMEM, "out of memory");
  if ((rc & 0xff) == OSTREL_RC_BUSY) return Status(OSTREL_RC_BUSY, "database is locked");
  if ((rc & 0xff) != OSTREL_RC_IOERR) rc = OSTREL_RC_IOERR;
  return Status(rc, std::string("disk I/O error (") + what + ")");
}

Status Pager::open(ostrel3_vfs* vfs, const char* path, int flags, std::unique_ptr<Pager>* out) {
  std::unique_ptr<Pager> p(new (std::nothrow) Pager());
  if (!p) return Status(OSTREL_RC_NOMEM, "out of memory");
  bool mem = !path || !*path || std::strcmp(path, ":memory:") == 0;
  if (!vfs) vfs = ostrel3_vfs_find(nullptr);
  if (!vfs) return Status(OSTREL_RC_ERROR, "no file-system layer");
  if (mem) vfs = memoryVfs();
  if (vfs == memoryVfs()) mem = true;
  p->vfs_ = vfs;
  p->memory_ = mem;
  p->openFlags_ = flags;
  p->readOnly_ = (flags & OSTREL_OPEN_READONLY) && !(flags & OSTREL_OPEN_READWRITE);
  if (mem) {
    p->journalMode_ = JournalMode::kMemory;
    p->path_ = "";
  } else {
    std::vector<char> full(size_t(vfs->mxPathname > 0 ? vfs->mxPathname : 4096) + 1);
    int rc = vfs->xFullPathname(vfs, path, int(full.size()), full.data());
    if (rc) return Status(OSTREL_RC_CANTOPEN, std::string("unable to open database file: ") + path);
    p->path_ = full.data();
    p->journalPath_ = p->path_ + "-journal";
  }
  p->vfsName_ = vfs->zName ? vfs->zName : "";
  p->setCacheSize(-2000);
  p->db_ = allocFile(vfs);
  if (!p->db_) return Status(OSTREL_RC_NOMEM, "out of memory");
  // Open the file now when it exists (or is in memory), so that its layer can name itself;
  // a new file is created by the first write.
  int exists = 1;
  if (!mem) vfs->xAccess(vfs, p->path_.c_str(), OSTREL_ACCESS_EXISTS, &exists);
  if (!exists && !(flags & OSTREL_OPEN_CREATE) && !p->readOnly_ &&
      (flags & OSTREL_OPEN_READWRITE)) {
    return Status(OSTREL_RC_CANTOPEN, "unable to open database file");
  }
  if (exists) {
    int oflags = (p->readOnly_ ? OSTREL_OPEN_READONLY : OSTREL_OPEN_READWRITE) |
                 OSTREL_OPEN_MAIN_DB | (mem ? OSTREL_OPEN_MEMORY : 0);
    int outFlags = 0;
    int rc = vfs->xOpen(vfs, mem ? nullptr : p->path_.c_str(), p->db_, oflags, &outFlags);
    if (rc) {
      return Status(rc == OSTREL_RC_CANTOPEN_ISDIR ? rc : OSTREL_RC_CANTOPEN,
                    "unable to open database file");
    }
    p->fileOpen_ = true;
    if (outFlags & OSTREL_OPEN_READONLY) p->readOnly_ = true;
    char* name = nullptr;
    if (p->db_->pMethods->xFileControl(p->db_, OSTREL_FCNTL_VFSNAME, &name) == OSTREL_RC_OK &&
        name) {
      p->vfsName_ = name;
      ostrel3_free(name);
    }
  }
  *out = std::move(p);
  return Status::ok();
}

Pager::~Pager() {
  if (state_ == kStateWrite) rollback();
  endRead();
  dropAllPages();
  freeAllBuffers();
  freeSavepoints(0);
  freeSpareImages();
  for (auto& kv : memJournal_) ostrel3_free(kv.second);
  if (journalOpen_) jfd_->pMethods->xClose(jfd_);
  if (fileOpen_) {
    if (lockLevel_ > OSTREL_LOCK_NONE) db_->pMethods->xUnlock(db_, OSTREL_LOCK_NONE);
    db_->pMethods->xClose(db_);
  }
  ostrel3_free(db_);
  ostrel3_free(jfd_);
}

BtreeStats Pager::stats() const {
  BtreeStats s;
  s.cacheHits = hits_;
  s.cacheMisses = misses_;
  s.cacheWrites = writes_;
  s.cacheBytes = uint64_t(nPages_) * (uint64_t(pageSize_) + sizeof(Page));
  return s;
}

void Pager::setCacheSize(int n) {
  cacheSizeArg_ = n;
  int64_t pages = n > 0 ? int64_t(n) : (-int64_t(n) * 1024) / pageSize_;
  if (pages < int64_t(kMinCachePages)) pages = kMinCachePages;
  if (pages > 0x7fffffff) pages = 0x7fffffff;
  cacheMax_ = uint32_t(pages);
}

void Pager::setMmapSize(int64_t bytes) {
  if (memory_) return;
  mmapSize_ = bytes > 0 ? bytes : 0;
  if (fileOpen_) applyMmapSize();
}

void Pager::applyMmapSize() {
  int64_t n = mmapSize_;
  db_->pMethods->xFileControl(db_, kFcntlMmapSize, &n);
}

void Pager::refreshMap() {
  db_->pMethods->xFileControl(db_, kFcntlMmapRefresh, nullptr);
}

Status Pager::setPageSize(int size) {
  if (!validPageSize(uint32_t(size))) return Status(OSTREL_RC_RANGE, "invalid page size");
  if (dbSize_ > 0 || state_ == kStateWrite) {
    return Status(OSTREL_RC_ERROR, "page size can change only in an empty database");
  }
  if (size == pageSize_) return Status::ok();
  dropAllPages();
  freeAllBuffers();
  freeSpareImages();
  pageSize_ = size;
  setCacheSize(cacheSizeArg_);
  return Status::ok();
}

Status Pager::setReservedBytes(int n) {
  if (n < 0 || n > 255) return Status(OSTREL_RC_RANGE, "reserved bytes out of range");
  if (dbSize_ > 0 || state_ == kStateWrite) {
    return Status(OSTREL_RC_ERROR, "reserved bytes can change only in an empty database");
  }
  if (pageSize_ - n - kChecksumSize < 480)
    return Status(OSTREL_RC_RANGE, "reserved bytes too large");
  reserved_ = n;
  return Status::ok();
}

Status Pager::setJournalMode(JournalMode m) {
  if (memory_) {
    if (m == JournalMode::kOff)
      journalMode_ = JournalMode::kOff;
    else
      journalMode_ = JournalMode::kMemory;
    return Status::ok();
  }
  if (state_ == kStateWrite && m != journalMode_) {
    return Status(OSTREL_RC_ERROR, "cannot change journal mode within a transaction");
  }
  JournalMode old = journalMode_;
  journalMode_ = m;
  if ((old == JournalMode::kPersist || old == JournalMode::kTruncate) &&
      m == JournalMode::kDelete) {
    // A persistent, invalidated journal is no longer wanted.
    if (journalOpen_) {
      jfd_->pMethods->xClose(jfd_);
      journalOpen_ = false;
    }
    if (state_ == kStateNone || lockLevel_ >= OSTREL_LOCK_SHARED) {
      vfs_->xDelete(vfs_, journalPath_.c_str(), 0);
    }
  }
  return Status::ok();
}

void Pager::initHeader(uint8_t* d) {
  std::memset(d, 0, kFileHeaderSize);
  std::memcpy(d + kHdrMagic, kMagic, sizeof kMagic);
  put32(d + kHdrPageSize, uint32_t(pageSize_));
  d[kHdrWriteVersion] = kFormatVersion;
  d[kHdrReadVersion] = kFormatVersion;
  d[kHdrReserved] = uint8_t(reserved_);
  d[kHdrChecksumKind] = kChecksumXxh3;
  put32(d + kHdrChangeCounter, changeCounter_);
  put32(d + kHdrPageCount, dbSize_);
}

// ---------------------------------------------------------------------------------------
// Checksums.

uint64_t Pager::pageChecksum(const uint8_t* data, uint32_t pgno) const {
  return seededHash(data, size_t(pageSize_ - kChecksumSize), pgno);
}

bool Pager::checksumOk(const uint8_t* data, uint32_t pgno) const {
  return get64le(data + pageSize_ - kChecksumSize) == pageChecksum(data, pgno);
}

void Pager::sealPage(Page* p) {
  put64le(p->data() + pageSize_ - kChecksumSize, pageChecksum(p->data(), p->pgno));
}

// ---------------------------------------------------------------------------------------
// Cache structure.

// The array covers page numbers up to a bound that scales with the cache's budget (16
// entries per cached page, at least 64Ki), so that it stays small beside the cache itself;
// pages beyond it, in a file much larger than the cache, go to the hash table.
void Pager::growDirect(uint32_t pgno) {
  uint64_t limit = std::max<uint64_t>(uint64_t(1) << 16, uint64_t(cacheMax_) * 16);
  if (limit > (uint64_t(1) << 24)) limit = uint64_t(1) << 24;
  if (pgno >= limit) return;
  uint64_t n = directSize_ ? directSize_ : 1024;
  while (n <= pgno) n *= 2;
  if (n > limit) n = limit;
  direct_.resize(size_t(n), nullptr);
  directData_ = direct_.data();
  directSize_ = uint32_t(n);
  // Pages hashed so far that the array now covers move into it.
  if (nHashed_ == 0) return;
  std::vector<Slot> old;
  old.swap(hash_);
  hash_.assign(old.size(), Slot{0, nullptr});
  nHashed_ = 0;
  for (const Slot& s : old) {
    if (!s.pgno) continue;
    if (s.pgno < directSize_)
      directData_[s.pgno] = s.page;
    else
      hashInsertSlot(s.page);
  }
}

void Pager::hashInsert(Page* p) {
  if (p->pgno >= directSize_) growDirect(p->pgno);
  ++nPages_;
  if (p->pgno < directSize_) {
    directData_[p->pgno] = p;
    return;
  }
  hashInsertSlot(p);
}

void Pager::hashInsertSlot(Page* p) {
  if (2 * (size_t(nHashed_) + 1) > hash_.size()) {
    size_t n = hash_.empty() ? 256 : hash_.size() * 2;
    std::vector<Slot> old;
    old.swap(hash_);
    hash_.assign(n, Slot{0, nullptr});
    hashMask_ = uint32_t(n - 1);
    hashShift_ = 32 - __builtin_ctzll(n);
    for (const Slot& s : old) {
      if (!s.pgno) continue;
      uint32_t i = slotOf(s.pgno);
      while (hash_[i].pgno) i = (i + 1) & hashMask_;
      hash_[i] = s;
    }
  }
  uint32_t i = slotOf(p->pgno);
  while (hash_[i].pgno) i = (i + 1) & hashMask_;
  hash_[i] = Slot{p->pgno, p};
  ++nHashed_;
}

// Removes the page's slot and closes the gap: later slots of the same probe run move back
// so that every lookup still finds its page before an empty slot.
void Pager::hashRemove(Page* p) {
  if (p->pgno < directSize_) {
    if (directData_[p->pgno] == p) {
      directData_[p->pgno] = nullptr;
      --nPages_;
    }
    return;
  }
  if (hash_.empty()) return;
  uint32_t i = slotOf(p->pgno);
  for (;; i = (i + 1) & hashMask_) {
    if (hash_[i].pgno == 0) return;  // not in the table
    if (hash_[i].page == p) break;
  }
  --nPages_;
  --nHashed_;
  uint32_t hole = i;
  for (uint32_t j = (hole + 1) & hashMask_; hash_[j].pgno; j = (j + 1) & hashMask_) {
    uint32_t home = slotOf(hash_[j].pgno);
    // The entry at j may fill the hole unless its home lies cyclically in (hole, j].
    if (((j - home) & hashMask_) >= ((j - hole) & hashMask_)) {
      hash_[hole] = hash_[j];
      hole = j;
    }
  }
  hash_[hole] = Slot{0, nullptr};
}

void Pager::lruUnlink(Page* p) {
  if (p->lruPrev)
    p->lruPrev->lruNext = p->lruNext;
  else
    lruHead_ = p->lruNext;
  if (p->lruNext)
    p->lruNext->lruPrev = p->lruPrev;
  else
    lruTail_ = p->lruPrev;
  p->lruPrev = p->lruNext = nullptr;
}

void Pager::lruPushFront(Page* p) {
  p->lruPrev = nullptr;
  p->lruNext = lruHead_;
  if (lruHead_) lruHead_->lruPrev = p;
  lruHead_ = p;
  if (!lruTail_) lruTail_ = p;
}

// A page is on exactly one of the two lists: the LRU list while clean, the dirty list
// (newest change at the head) while dirty. Eviction then walks clean pages only, and a
// spill takes the page changed longest ago, without passing every dirty page each time.
void Pager::markDirty(Page* p) {
  if (p->dirty) return;
  lruUnlink(p);
  p->dirty = true;
  p->dirtyPrev = nullptr;
  p->dirtyNext = dirtyHead_;
  if (dirtyHead_)
    dirtyHead_->dirtyPrev = p;
  else
    dirtyTail_ = p;
  dirtyHead_ = p;
  ++nDirty_;
}

void Pager::markClean(Page* p) {
  if (!p->dirty) return;
  p->dirty = false;
  if (p->dirtyPrev)
    p->dirtyPrev->dirtyNext = p->dirtyNext;
  else
    dirtyHead_ = p->dirtyNext;
  if (p->dirtyNext)
    p->dirtyNext->dirtyPrev = p->dirtyPrev;
  else
    dirtyTail_ = p->dirtyPrev;
  p->dirtyPrev = p->dirtyNext = nullptr;
  --nDirty_;
  lruPushFront(p);
}

void Pager::dropPage(Page* p) {
  markClean(p);
  hashRemove(p);
  lruUnlink(p);
  p->nextFree = freeBuffers_;
  freeBuffers_ = p;
}

void Pager::dropAllPages() {
  while (dirtyHead_) markClean(dirtyHead_);
  while (lruHead_) {
    Page* p = lruHead_;
    lruUnlink(p);
    p->nextFree = freeBuffers_;
    freeBuffers_ = p;
  }
  std::fill(hash_.begin(), hash_.end(), Slot{0, nullptr});
  std::fill(direct_.begin(), direct_.end(), nullptr);
  nPages_ = 0;
  nHashed_ = 0;
}

// A cache block: the Page header followed by the page's bytes, placed so that the bytes
// begin kDataLineOffset bytes into a cache line. The header's last bytes (page number, pins,
// flags) then share that line with the B-tree page header and the first cell pointers:
// reaching a page costs one memory access less.
constexpr uintptr_t kCacheLine = 64;
constexpr uintptr_t kDataLineOffset = 16;
static_assert(offsetof(Page, pgno) + kDataLineOffset >= sizeof(Page),
              "the hot header fields sit in the line where the page's bytes begin");

// Blocks are carved from slabs: a lookup that walks a tree touches pages spread over the
// whole cache, and pages packed into few large allocations cost far fewer address
// translations than one allocation per page (large slabs are also offered to the kernel
// for huge pages). Slabs grow with the cache, doubling the slots held up to a few MiB each,
// never far past the cache's budget; they are all freed together, once no page is in use.
constexpr uint64_t kSlabBytesCap = uint64_t(8) << 20;
constexpr uint64_t kHugePage = uint64_t(2) << 20;

bool Pager::addSlab() {
  const uint64_t stride = (sizeof(Page) + uint64_t(pageSize_) + kCacheLine - 1) & ~(kCacheLine - 1);
  uint64_t slots = slabSlots_ < 8 ? 8 : slabSlots_;
  uint64_t room = cacheMax_ > slabSlots_ ? cacheMax_ - slabSlots_ : 0;
  // Past the budget (pinned pages, or a cache that cannot spill), in steps of a quarter.
  if (slots > room) slots = room >= 8 ? room : std::max<uint64_t>(8, slabSlots_ / 4);
  if (slots * stride > kSlabBytesCap) slots = std::max<uint64_t>(kSlabBytesCap / stride, 1);
  uint64_t bytes = slots * stride + sizeof(Page) + kCacheLine;
  auto* base = static_cast<uint8_t*>(ostrel3_malloc64(bytes));
  if (!base) return false;
  if (bytes >= 2 * kHugePage) {
    uintptr_t lo = (reinterpret_cast<uintptr_t>(base) + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
    uintptr_t hi = (reinterpret_cast<uintptr_t>(base) + bytes) & ~uintptr_t(kHugePage - 1);
    if (hi > lo) osAdviseHugePages(reinterpret_cast<void*>(lo), size_t(hi - lo));
  }
  slabs_.push_back(base);
  uintptr_t data = reinterpret_cast<uintptr_t>(base) + sizeof(Page);
  data += (kDataLineOffset - data % kCacheLine + kCacheLine) % kCacheLine;
  // Linked so that the lowest address is handed out first.
  for (uint64_t k = slots; k-- > 0;) {
    Page* p = reinterpret_cast<Page*>(data + k * stride - sizeof(Page));
    p->nextFree = freeBuffers_;
    freeBuffers_ = p;
  }
  slabSlots_ += uint32_t(slots);
  return true;
}

void Pager::freeAllBuffers() {
  for (void* s : slabs_) ostrel3_free(s);
  slabs_.clear();
  slabSlots_ = 0;
  freeBuffers_ = nullptr;
}

Page* Pager::allocPage() {
  if (!freeBuffers_ && !addSlab()) return nullptr;
  Page* p = freeBuffers_;
  freeBuffers_ = p->nextFree;
  std::memset(p, 0, sizeof(Page));
  return p;
}

// Frees one cache slot when the cache is at its budget: the least recently used clean,
// unpinned page goes; failing that, a dirty one is written out first (journal synced
// before). When every page is pinned, or the file cannot be locked for writing yet, the
// cache grows past its budget instead.
Status Pager::makeRoom() {
  if (nPages_ < cacheMax_ || growOnly_) return Status::ok();
  // Second chance: a page used since the last pass goes back to the head once.
  uint32_t budget = nPages_ - nDirty_;
  for (Page* p = lruTail_; p && budget > 0; --budget) {
    Page* prev = p->lruPrev;
    if (p->ref == 0) {
      if (!p->recent) {
        dropPage(p);
        return Status::ok();
      }
      p->recent = false;
      if (prev) {
        lruUnlink(p);
        lruPushFront(p);
      }
    }
    p = prev;
  }
  for (Page* p = lruTail_; p; p = p->lruPrev) {
    if (p->ref == 0) {
      dropPage(p);
      return Status::ok();
    }
  }
  if (state_ != kStateWrite) return Status::ok();
  Page* victim = nullptr;
  for (Page* p = dirtyTail_; p; p = p->dirtyPrev) {
    if (p->ref == 0 && p->pgno <= dbSize_) {
      victim = p;
      break;
    }
  }
  if (!victim) return Status::ok();
  if (lockLevel_ < OSTREL_LOCK_EXCLUSIVE) {
    int rc = db_->pMethods->xLock(db_, OSTREL_LOCK_EXCLUSIVE);
    if (rc == OSTREL_RC_BUSY) {
      // Readers still hold the file; keep the page and try again later.
      if (lockLevel_ < OSTREL_LOCK_PENDING) {
        int lv = OSTREL_LOCK_RESERVED;
        db_->pMethods->xFileControl(db_, kFcntlLockState, &lv);
        lockLevel_ = lv;
      }
      return Status::ok();
    }
    if (rc) return ioError(rc, "lock");
    lockLevel_ = OSTREL_LOCK_EXCLUSIVE;
  }
  // The first page of this transaction to reach the file is page 1, stamped with the next
  // change counter: from then until commit or rollback completes, the file's header tells
  // every reader that the file is not the one it last saw (see beginRead).
  Page* p1 = nullptr;
  if (!dbWritten_ && victim->pgno != 1) {
    p1 = hashFind(1);
    if (p1) {
      ++p1->ref;
    } else {
      growOnly_ = true;
      Status st = fetch(1, &p1, true, true);
      growOnly_ = false;
      OSTREL_TRY(st);
    }
    Status st = makeWritable(p1);
    if (!st.isOk()) {
      unref(p1);
      return st;
    }
  }
  // A journal sync is the dear part of a spill. When one is due (records were added since
  // the last), every unpinned dirty page is written after it, not the victim alone: the
  // pages then leave the cache later as clean ones, and the next sync waits until new
  // journal records meet a cache full of dirty pages again. Without this, a transaction
  // that reuses freed pages (each one journaled when taken) would sync once per page.
  bool batch = false;
  if (!journalInMemory()) {
    batch = !journalOpen_ || journalSynced_ < journalOff_;
    Status st = journalOpen_ ? Status::ok() : openJournal();
    if (st.isOk()) st = syncJournal();
    if (!st.isOk()) {
      if (p1) unref(p1);
      return st;
    }
  }
  if (p1) {
    Status st = writePageToFile(p1);
    unref(p1);
    OSTREL_TRY(st);
    dbWritten_ = true;
  }
  if (batch) {
    std::vector<Page*>& pages = spillPages_;
    pages.clear();
    for (Page* p = dirtyTail_; p; p = p->dirtyPrev) {
      if (p->ref == 0 && p->pgno <= dbSize_) pages.push_back(p);
    }
    // In file order.
    std::sort(pages.begin(), pages.end(), [](Page* a, Page* b) { return a->pgno < b->pgno; });
    for (Page* p : pages) {
      OSTREL_TRY(writePageToFile(p));
      dbWritten_ = true;
    }
    pages.clear();
  } else {
    OSTREL_TRY(writePageToFile(victim));
    dbWritten_ = true;
  }
  dropPage(victim);
  return Status::ok();
}

Status Pager::fetch(uint32_t pgno, Page** out, bool readFromFile, bool verify) {
  Page* p = hashFind(pgno);
  if (p) {
    ++hits_;
    p->recent = true;
    ++p->ref;
    *out = p;
    return Status::ok();
  }
  ++misses_;
  OSTREL_TRY(makeRoom());
  p = allocPage();
  if (!p) return Status(OSTREL_RC_NOMEM, "out of memory");
  p->pgno = pgno;
  if (readFromFile) {
    int rc;
    if (!(fileOpen_ && verify && state_ == kStateRead && readAhead(pgno, p->data(), &rc))) {
      rc = fileOpen_
               ? db_->pMethods->xRead(db_, p->data(), pageSize_, int64_t(pgno - 1) * pageSize_)
               : OSTREL_RC_IOERR_SHORT_READ;
    }
    if (rc && rc != OSTREL_RC_IOERR_SHORT_READ) {
      p->nextFree = freeBuffers_;
      freeBuffers_ = p;
      return ioError(rc, "read");
    }
    if (verify && !checksumOk(p->data(), pgno)) {
      p->nextFree = freeBuffers_;
      freeBuffers_ = p;
      return corruptPage(pgno, "checksum mismatch", OSTREL_RC_CORRUPT_CHECKSUM);
    }
  } else {
    std::memset(p->data(), 0, size_t(pageSize_));
  }
  p->ref = 1;
  hashInsert(p);
  lruPushFront(p);
  *out = p;
  return Status::ok();
}

// Runs of up to this many bytes, and at most an eighth of the cache's budget in pages (the
// buffer they are read into is the only memory beside the cache's).
constexpr int64_t kReadAheadBytes = int64_t(64) << 10;
constexpr uint32_t kStreamSlack = 4;  // a stream continues within this many pages

bool Pager::readAhead(uint32_t pgno, uint8_t* out, int* rc) {
  const size_t ps = size_t(pageSize_);
  if (pgno - aheadFirst_ < aheadCount_) {
    std::memcpy(out, ahead_.get() + size_t(pgno - aheadFirst_) * ps, ps);
    streamNext_[aheadStream_] = pgno + 1;
    *rc = aheadRc_;
    return true;
  }
  int s = 0;
  while (s < kStreams && !(streamNext_[s] && pgno - streamNext_[s] < kStreamSlack)) ++s;
  if (s == kStreams) {
    // A miss that continues no stream starts one in place of the oldest.
    streamNext_[streamVictim_] = pgno + 1;
    streamSeen_[streamVictim_] = 0;
    streamVictim_ = (streamVictim_ + 1) % kStreams;
    return false;
  }
  streamNext_[s] = pgno + 1;
  // Two misses in a row that continue the stream make a scan; one alone is as likely a
  // lookup that happened to land near it.
  if (++streamSeen_[s] < 2) return false;
  if (mmapSize_ > 0 || memory_) return false;  // reads cost no system call there
  const int64_t most = std::min<int64_t>(kReadAheadBytes / pageSize_, cacheMax_ / 8);
  const int64_t n = std::min<int64_t>(most, int64_t(dbSize_) - pgno + 1);
  if (n < 2) return false;
  if (aheadBytes_ < size_t(n) * ps) {
    // As large as the runs the cache's budget allows, which an eighth of it covers.
    aheadCount_ = 0;
    aheadBytes_ = 0;
    ahead_.reset(new (std::nothrow) uint8_t[size_t(most) * ps]);
    if (!ahead_) return false;  // no memory for runs: pages are read one by one
    aheadBytes_ = size_t(most) * ps;
  }
  aheadCount_ = 0;
  int r =
      db_->pMethods->xRead(db_, ahead_.get(), int(n * pageSize_), int64_t(pgno - 1) * pageSize_);
  // A failed run is forgotten: the page is read alone, and that read reports its own error.
  if (r && r != OSTREL_RC_IOERR_SHORT_READ) return false;
  aheadFirst_ = pgno;
  aheadCount_ = uint32_t(n);
  aheadRc_ = r;
  aheadStream_ = s;
  std::memcpy(out, ahead_.get(), ps);
  *rc = r;
  return true;
}

Status Pager::getSlow(uint32_t pgno, Page** out) {
  if (pgno == 0 || pgno > dbSize_) return corruptPage(pgno, "beyond the end of the database");
  if (state_ == kStateNone) return Status(OSTREL_RC_MISUSE, "no transaction");
  return fetch(pgno, out, true, true);
}

Status Pager::getNew(uint32_t pgno, Page** out) {
  if (state_ != kStateWrite) return Status(OSTREL_RC_MISUSE, "not in a write transaction");
  if (pgno == 0 || pgno > kMaxPageCount) return Status(OSTREL_RC_FULL, "database or disk is full");
  Page* p;
  if (pgno <= dbSize_) {
    // A page that exists (one taken from the free list): its old bytes go to the journal
    // and the savepoints like any other change, since a rollback may need them back (it
    // may have been a tree page earlier in this transaction). They are not checked: a
    // free page's bytes carry no meaning.
    OSTREL_TRY(fetch(pgno, &p, true, false));
    Status st = makeWritable(p);
    if (!st.isOk()) {
      unref(p);
      return st;
    }
  } else {
    OSTREL_TRY(fetch(pgno, &p, false, false));
    dbSize_ = pgno;
    p->spStamp = spStamp_;
    markDirty(p);
  }
  std::memset(p->data(), 0, size_t(pageSize_));
  p->checked = false;
  *out = p;
  return Status::ok();
}

namespace {

// The savepoint log's mark of a whole image of page pg (length kWholePage).
void putMark(uint8_t* q, uint32_t pg) {
  const uint32_t t[3] = {0, 0xFFFFFFFFu, pg};
  std::memcpy(q, t, 12);
}

uint32_t loadU32(const uint8_t* p) {
  uint32_t x;
  std::memcpy(&x, p, 4);
  return x;
}

}  // namespace

Status Pager::makeWritableSlow(Page* p) {
  if (state_ != kStateWrite) return Status(OSTREL_RC_MISUSE, "not in a write transaction");
  uint32_t pg = p->pgno;
  OSTREL_TRY(journalOnce(p));
  if (nSavepoints_ != 0 && p->spStamp != spStamp_) {
    for (size_t k = 0; k < nSavepoints_; ++k) {
      Savepoint& sp = savepoints_[k];
      if (pg > sp.dbSize || sp.images.count(pg)) continue;
      uint8_t* img = takeImage();
      if (!img) return Status(OSTREL_RC_NOMEM, "out of memory");
      std::memcpy(img, p->data(), size_t(pageSize_));
      uint8_t* mark = sp.undoAppend(12);
      if (!mark) {
        ostrel3_free(img);
        return Status(OSTREL_RC_NOMEM, "out of memory");
      }
      try {
        sp.images.emplace(pg, img);
      } catch (...) {
        sp.undoLen -= 12;
        ostrel3_free(img);
        return Status(OSTREL_RC_NOMEM, "out of memory");
      }
      putMark(mark, pg);
    }
    p->spStamp = spStamp_;
  }
  markDirty(p);
  return Status::ok();
}

Status Pager::makeWritablePartSlow(Page* p, const PageRange* r, int n) {
  if (state_ != kStateWrite || nSavepoints_ == 0 || p->spStamp == spStamp_)
    return makeWritableSlow(p);
  uint32_t pg = p->pgno;
  Savepoint& sp = savepoints_[nSavepoints_ - 1];
  // The ranges alone do only when every outer savepoint already holds the whole page:
  // undoing an outer one must not depend on records that go with the inner one.
  if (pg > sp.dbSize || (nSavepoints_ > 1 && p->spStamp != savepoints_[nSavepoints_ - 2].stamp)) {
    return makeWritableSlow(p);
  }
  size_t need = 0;
  for (int i = 0; i < n; ++i) {
    if (r[i].off > uint32_t(pageSize_) || r[i].len > uint32_t(pageSize_) - r[i].off) {
      return Status(OSTREL_RC_INTERNAL, "page range out of bounds");
    }
    need += r[i].len + 12;
  }
  OSTREL_TRY(journalOnce(p));
  if (n == 0) {
    markDirty(p);
    return Status::ok();
  }
  uint8_t* q = sp.undoAppend(need);
  if (!q) return Status(OSTREL_RC_NOMEM, "out of memory");
  const uint8_t* d = p->data();
  for (int i = 0; i < n; ++i) {
    std::memcpy(q, d + r[i].off, r[i].len);
    q += r[i].len;
    const uint32_t trailer[3] = {r[i].off, r[i].len, pg};
    std::memcpy(q, trailer, 12);
    q += 12;
  }
  // p->spStamp stays: the page is not saved whole, so its next makeWritable saves it.
  markDirty(p);
  return Status::ok();
}

Status Pager::verifyPage(uint32_t pgno) {
  if (pgno == 0 || pgno > dbSize_) return corruptPage(pgno, "beyond the end of the database");
  if (hashFind(pgno)) return Status::ok();
  if (!fileOpen_) return corruptPage(pgno, "checksum mismatch", OSTREL_RC_CORRUPT_CHECKSUM);
  scratch_.resize(size_t(pageSize_));
  int rc = db_->pMethods->xRead(db_, scratch_.data(), pageSize_, int64_t(pgno - 1) * pageSize_);
  if (rc && rc != OSTREL_RC_IOERR_SHORT_READ) return ioError(rc, "read");
  if (!checksumOk(scratch_.data(), pgno)) {
    return corruptPage(pgno, "checksum mismatch", OSTREL_RC_CORRUPT_CHECKSUM);
  }
  return Status::ok();
}

// ---------------------------------------------------------------------------------------
// Locks.

Status Pager::lock(int level) {
  if (lockLevel_ >= level) return Status::ok();
  for (int n = 0;; ++n) {
    int rc = db_->pMethods->xLock(db_, level);
    if (rc == OSTREL_RC_OK) {
      lockLevel_ = level;
      return Status::ok();
    }
    if (rc != OSTREL_RC_BUSY) return ioError(rc, "lock");
    // A failed EXCLUSIVE may leave us holding PENDING: keep the layer's view.
    int lv = lockLevel_;
    db_->pMethods->xFileControl(db_, kFcntlLockState, &lv);
    lockLevel_ = lv;
    if (!busy_ || !busy_(busyArg_, n)) return Status(OSTREL_RC_BUSY, "database is locked");
  }
}

void Pager::unlockTo(int level) {
  if (!fileOpen_ || lockLevel_ <= level) return;
  db_->pMethods->xUnlock(db_, level);
  lockLevel_ = level;
}

Status Pager::ensureExclusive() {
  return lock(OSTREL_LOCK_EXCLUSIVE);
}

// ---------------------------------------------------------------------------------------
// Transactions.

// Called at the start of every read transaction, so the common case (nothing changed since
// the last one) costs one read of the header and no allocation: the page cache stays valid
// while the change counter, page count, page size and reserved bytes are those it was
// filled under. The file's size is asked only when the header cannot be read whole.
Status Pager::readHeaderAndValidate(bool* changed, const uint8_t* header) {
  *changed = false;
  uint8_t h[kFileHeaderSize];
  int rc = OSTREL_RC_OK;
  if (header)
    std::memcpy(h, header, kFileHeaderSize);
  else
    rc = fileOpen_ ? db_->pMethods->xRead(db_, h, kFileHeaderSize, 0) : OSTREL_RC_IOERR_SHORT_READ;
  if (rc && rc != OSTREL_RC_IOERR_SHORT_READ) return ioError(rc, "read");
  if (rc == OSTREL_RC_IOERR_SHORT_READ) {
    ostrel3_int64 size = 0;
    if (fileOpen_) {
      rc = db_->pMethods->xFileSize(db_, &size);
      if (rc) return ioError(rc, "fstat");
    }
    if (size != 0) return Status(OSTREL_RC_NOTADB, "file is not a database");
    if (dbSize_ != 0 || !cacheValid_) *changed = true;
    dropAllPages();
    dbSize_ = 0;
    changeCounter_ = 0;
    cacheValid_ = true;
    return Status::ok();
  }
  if (std::memcmp(h, kMagic, sizeof kMagic) != 0) {
    return Status(OSTREL_RC_NOTADB, "file is not a database");
  }
  uint32_t ps = get32(h + kHdrPageSize);
  if (!validPageSize(ps) || h[kHdrReadVersion] != kFormatVersion ||
      h[kHdrChecksumKind] != kChecksumXxh3 || int(ps) - h[kHdrReserved] - kChecksumSize < 480) {
    return Status(OSTREL_RC_NOTADB, "file is not a database");
  }
  uint32_t counter = get32(h + kHdrChangeCounter);
  uint32_t pages = get32(h + kHdrPageCount);
  if (cacheValid_ && counter == changeCounter_ && int(ps) == pageSize_ && pages == dbSize_ &&
      h[kHdrReserved] == reserved_) {
    return Status::ok();
  }
  *changed = true;
  dropAllPages();
  cacheValid_ = false;
  if (int(ps) != pageSize_) {
    freeAllBuffers();
    freeSpareImages();
    pageSize_ = int(ps);
    setCacheSize(cacheSizeArg_);
  }
  reserved_ = h[kHdrReserved];
  if (pages == 0 || pages > kMaxPageCount) return corruptPage(1, "bad page count in header");
  dbSize_ = pages;
  changeCounter_ = counter;
  // Page 1 is read whole and checked now, so a damaged header is found at once.
  Page* p1;
  OSTREL_TRY(fetch(1, &p1, true, true));
  unref(p1);
  cacheValid_ = true;
  return Status::ok();
}

Status Pager::beginRead() {
  if (state_ != kStateNone) return Status::ok();
  aheadCount_ = 0;
  if (!fileOpen_) {
    if (memory_) {
      int outFlags = 0;
      int rc =
          vfs_->xOpen(vfs_, nullptr, db_, OSTREL_OPEN_READWRITE | OSTREL_OPEN_MEMORY, &outFlags);
      if (rc) return Status(OSTREL_RC_CANTOPEN, "unable to open database file");
      fileOpen_ = true;
    } else {
      int exists = 0;
      vfs_->xAccess(vfs_, path_.c_str(), OSTREL_ACCESS_EXISTS, &exists);
      if (exists) {
        int oflags =
            (readOnly_ ? OSTREL_OPEN_READONLY : OSTREL_OPEN_READWRITE) | OSTREL_OPEN_MAIN_DB;
        int outFlags = 0;
        int rc = vfs_->xOpen(vfs_, path_.c_str(), db_, oflags, &outFlags);
        if (rc) return Status(OSTREL_RC_CANTOPEN, "unable to open database file");
        fileOpen_ = true;
        if (outFlags & OSTREL_OPEN_READONLY) readOnly_ = true;
        if (mmapSize_ > 0) applyMmapSize();
      } else {
        // No file yet: an empty database until the first write creates it.
        dropAllPages();
        dbSize_ = 0;
        state_ = kStateRead;
        return Status::ok();
      }
    }
  }
  OSTREL_TRY(lock(OSTREL_LOCK_SHARED));
  if (mmapSize_ > 0) refreshMap();
  // The common case: the header is the one the cache was filled under. Every writer stamps
  // page 1 with a new change counter before any other page of its transaction reaches the
  // file, and a rollback puts page 1 back last, so an unchanged header means that no
  // transaction has touched the file since this connection last looked: no journal can need
  // rolling back, and the cache is still valid. One read, no other system call.
  uint8_t h[kFileHeaderSize];
  int rc = db_->pMethods->xRead(db_, h, kFileHeaderSize, 0);
  if (rc == OSTREL_RC_OK && headerIsCurrent(h)) {
    state_ = kStateRead;
    return Status::ok();
  }
  bool played = false;
  Status st = checkHotJournal(&played);
  if (st.isOk()) {
    bool changed;
    // Unless a journal was rolled back, the header just read is still the file's (the
    // shared lock keeps writers out).
    bool reuse = rc == OSTREL_RC_OK && !played;
    st = readHeaderAndValidate(&changed, reuse ? h : nullptr);
  }
  if (!st.isOk()) {
    unlockTo(OSTREL_LOCK_NONE);
    return st;
  }
  state_ = kStateRead;
  return Status::ok();
}

// True when the header bytes are valid and describe exactly the file the cache holds
// (what readHeaderAndValidate accepts without a change).
bool Pager::headerIsCurrent(const uint8_t* h) const {
  if (!cacheValid_ || std::memcmp(h, kMagic, sizeof kMagic) != 0) return false;
  uint32_t ps = get32(h + kHdrPageSize);
  if (!validPageSize(ps) || h[kHdrReadVersion] != kFormatVersion ||
      h[kHdrChecksumKind] != kChecksumXxh3 || int(ps) - h[kHdrReserved] - kChecksumSize < 480) {
    return false;
  }
  return get32(h + kHdrChangeCounter) == changeCounter_ && int(ps) == pageSize_ &&
         get32(h + kHdrPageCount) == dbSize_ && h[kHdrReserved] == reserved_ && dbSize_ > 0;
}

void Pager::endRead() {
  if (state_ != kStateRead) return;
  aheadCount_ = 0;  // the file may change once the lock is gone
  unlockTo(OSTREL_LOCK_NONE);
  state_ = kStateNone;
}

Status Pager::beginWrite(bool exclusive) {
  if (state_ == kStateWrite) return Status::ok();
  if (readOnly_) return Status(OSTREL_RC_READONLY, "attempt to write a readonly database");
  OSTREL_TRY(beginRead());
  if (!fileOpen_) {
    int outFlags = 0;
    int rc =
        vfs_->xOpen(vfs_, path_.c_str(), db_,
                    OSTREL_OPEN_READWRITE | OSTREL_OPEN_CREATE | OSTREL_OPEN_MAIN_DB, &outFlags);
    if (rc) return Status(OSTREL_RC_CANTOPEN, "unable to open database file");
    fileOpen_ = true;
    if (mmapSize_ > 0) applyMmapSize();
    char* name = nullptr;
    if (db_->pMethods->xFileControl(db_, OSTREL_FCNTL_VFSNAME, &name) == OSTREL_RC_OK && name) {
      vfsName_ = name;
      ostrel3_free(name);
    }
    // Someone may have created the file in the meantime: read it like any other.
    Status st = lock(OSTREL_LOCK_SHARED);
    bool played = false;
    if (st.isOk()) st = checkHotJournal(&played);
    if (st.isOk()) {
      bool changed;
      st = readHeaderAndValidate(&changed);
    }
    if (!st.isOk()) {
      unlockTo(OSTREL_LOCK_NONE);
      state_ = kStateNone;
      return st;
    }
  }
  OSTREL_TRY(lock(OSTREL_LOCK_RESERVED));
  if (exclusive) OSTREL_TRY(lock(OSTREL_LOCK_EXCLUSIVE));
  origDbSize_ = dbSize_;
  journaled_.assign(size_t(origDbSize_ / 64 + 1), 0);
  journalOff_ = 0;
  journalSynced_ = 0;
  journalHeaderWritten_ = false;
  dbWritten_ = false;
  counterBumped_ = false;
  vfs_->xRandomness(vfs_, int(sizeof nonce_), reinterpret_cast<char*>(&nonce_));
  state_ = kStateWrite;
  return Status::ok();
}

Status Pager::openJournal() {
  if (!journalOpen_) {
    if (!jfd_) {
      jfd_ = allocFile(vfs_);
      if (!jfd_) return Status(OSTREL_RC_NOMEM, "out of memory");
    }
    int outFlags = 0;
    int rc = vfs_->xOpen(vfs_, journalPath_.c_str(), jfd_,
                         OSTREL_OPEN_READWRITE | OSTREL_OPEN_CREATE | OSTREL_OPEN_MAIN_JOURNAL,
                         &outFlags);
    if (rc) return Status(OSTREL_RC_CANTOPEN, "unable to open the journal file");
    journalOpen_ = true;
  }
  if (!journalHeaderWritten_) {
    std::vector<uint8_t> h(kJournalHeaderSize, 0);
    std::memcpy(h.data() + kJhMagic, kJournalMagic, sizeof kJournalMagic);
    put32(h.data() + kJhNonce, nonce_);
    put32(h.data() + kJhOrigPages, origDbSize_);
    put32(h.data() + kJhPageSize, uint32_t(pageSize_));
    put64le(h.data() + kJhChecksum, XXH3_64bits(h.data(), kJhChecksum));
    int rc = jfd_->pMethods->xWrite(jfd_, h.data(), kJournalHeaderSize, 0);
    if (rc) return ioError(rc, "journal write");
    journalHeaderWritten_ = true;
    journalOff_ = kJournalHeaderSize;
    journalSynced_ = 0;
  }
  return Status::ok();
}

Status Pager::writeJournalRecord(Page* p) {
  if (journalInMemory()) {
    auto* img = static_cast<uint8_t*>(ostrel3_malloc(pageSize_));
    if (!img) return Status(OSTREL_RC_NOMEM, "out of memory");
    std::memcpy(img, p->data(), size_t(pageSize_));
    memJournal_.emplace(p->pgno, img);
    return Status::ok();
  }
  OSTREL_TRY(openJournal());
  size_t n = size_t(pageSize_) + 12;
  if (scratch_.size() < n) scratch_.resize(n);
  uint8_t* r = scratch_.data();
  put32(r, p->pgno);
  std::memcpy(r + 4, p->data(), size_t(pageSize_));
  uint64_t seed = (uint64_t(nonce_) << 32) | p->pgno;
  put64le(r + 4 + pageSize_, seededHash(p->data(), size_t(pageSize_), seed));
  int rc = jfd_->pMethods->xWrite(jfd_, r, int(n), journalOff_);
  if (rc) return ioError(rc, "journal write");
  journalOff_ += int64_t(n);
  return Status::ok();
}

Status Pager::syncJournal() {
  if (!journalOpen_ || journalSynced_ >= journalOff_) return Status::ok();
  if (syncMode_ != SyncMode::kOff) {
    int rc = jfd_->pMethods->xSync(jfd_, syncFlags());
    if (rc) return ioError(rc, "journal sync");
  }
  journalSynced_ = journalOff_;
  return Status::ok();
}

Status Pager::writePageToFile(Page* p) {
  // Page 1 written inside a write transaction always carries the next change counter, so
  // the file never shows the old counter beside pages of an unfinished transaction.
  if (p->pgno == 1 && state_ == kStateWrite)
    put32(p->data() + kHdrChangeCounter, changeCounter_ + 1);
  sealPage(p);
  int rc = db_->pMethods->xWrite(db_, p->data(), pageSize_, int64_t(p->pgno - 1) * pageSize_);
  if (rc) return ioError(rc, "write");
  ++writes_;
  if (p->pgno > fileDbSize_) fileDbSize_ = p->pgno;
  markClean(p);
  return Status::ok();
}

// Makes the journal invalid, so that nobody will roll it back: the commit point.
Status Pager::finalizeJournal() {
  if (journalInMemory()) {
    for (auto& kv : memJournal_) ostrel3_free(kv.second);
    memJournal_.clear();
    return Status::ok();
  }
  if (!journalOpen_) return Status::ok();
  bool full = syncMode_ == SyncMode::kFull;
  int rc = OSTREL_RC_OK;
  if (journalMode_ == JournalMode::kDelete) {
    jfd_->pMethods->xClose(jfd_);
    journalOpen_ = false;
    rc = vfs_->xDelete(vfs_, journalPath_.c_str(), full ? 1 : 0);
    if (rc) {
      // Could not delete: make it harmless in place instead.
      int orc = vfs_->xOpen(vfs_, journalPath_.c_str(), jfd_,
                            OSTREL_OPEN_READWRITE | OSTREL_OPEN_MAIN_JOURNAL, nullptr);
      if (orc == OSTREL_RC_OK) {
        journalOpen_ = true;
        uint8_t z[kJournalHeaderSize] = {0};
        rc = jfd_->pMethods->xWrite(jfd_, z, kJournalHeaderSize, 0);
        if (!rc && full) rc = jfd_->pMethods->xSync(jfd_, syncFlags());
        jfd_->pMethods->xClose(jfd_);
        journalOpen_ = false;
      }
    }
  } else if (journalMode_ == JournalMode::kTruncate) {
    rc = jfd_->pMethods->xTruncate(jfd_, 0);
    if (!rc && full) rc = jfd_->pMethods->xSync(jfd_, syncFlags());
  } else {  // persist
    uint8_t z[kJournalHeaderSize] = {0};
    rc = jfd_->pMethods->xWrite(jfd_, z, kJournalHeaderSize, 0);
    if (!rc && full) rc = jfd_->pMethods->xSync(jfd_, syncFlags());
  }
  journalHeaderWritten_ = false;
  if (rc) return ioError(rc, "journal delete");
  return Status::ok();
}

Status Pager::commit() {
  if (state_ != kStateWrite) {
    endRead();
    return Status::ok();
  }
  bool changed = nDirty_ > 0 || dbSize_ != origDbSize_ || dbWritten_;
  if (!changed) {
    if (journalOpen_ || !memJournal_.empty()) OSTREL_TRY(finalizeJournal());
    freeSavepoints(0);
    freeSpareImages();
    state_ = kStateRead;
    endRead();
    return Status::ok();
  }
  {
    // Stamp the header (again, if a spill or an earlier attempt wrote page 1 already: the
    // page count may have moved since). Page 1 is then written first, in file order.
    Page* p1;
    OSTREL_TRY(get(1, &p1));
    Status st;
    if (get32(p1->data() + kHdrChangeCounter) != changeCounter_ + 1 ||
        get32(p1->data() + kHdrPageCount) != dbSize_) {
      st = makeWritable(p1);
      if (st.isOk()) {
        put32(p1->data() + kHdrChangeCounter, changeCounter_ + 1);
        put32(p1->data() + kHdrPageCount, dbSize_);
      }
    }
    unref(p1);
    OSTREL_TRY(st);
    counterBumped_ = true;
  }
  OSTREL_TRY(ensureExclusive());
  if (!journalInMemory()) {
    OSTREL_TRY(openJournal());
    OSTREL_TRY(syncJournal());
  }
  // Write the changed pages in file order.
  std::vector<Page*> pages;
  pages.reserve(nDirty_);
  for (Page* p = dirtyHead_; p; p = p->dirtyNext) pages.push_back(p);
  std::sort(pages.begin(), pages.end(), [](Page* a, Page* b) { return a->pgno < b->pgno; });
  for (Page* p : pages) {
    if (p->pgno > dbSize_) {
      markClean(p);
      continue;
    }
    dbWritten_ = true;
    OSTREL_TRY(writePageToFile(p));
  }
  ostrel3_int64 fsize = 0;
  int rc = db_->pMethods->xFileSize(db_, &fsize);
  if (rc) return ioError(rc, "fstat");
  if (fsize > int64_t(dbSize_) * pageSize_) {
    dbWritten_ = true;
    rc = db_->pMethods->xTruncate(db_, int64_t(dbSize_) * pageSize_);
    if (rc) return ioError(rc, "truncate");
  }
  if (syncMode_ != SyncMode::kOff) {
    rc = db_->pMethods->xSync(db_, syncFlags());
    if (rc) return ioError(rc, "sync");
  }
  OSTREL_TRY(finalizeJournal());
  // Committed.
  changeCounter_ += 1;
  cacheValid_ = true;
  // Pages beyond the new end may linger unpinned in the cache; drop them.
  for (Page* p = lruHead_; p;) {
    Page* nx = p->lruNext;
    if (p->pgno > dbSize_ && p->ref == 0) dropPage(p);
    p = nx;
  }
  freeSavepoints(0);
  freeSpareImages();
  state_ = kStateRead;
  endRead();
  return Status::ok();
}

// Writes the original images back into the database file (those of the file journal, or
// of the in-memory one) and cuts the file to its old length.
// Page 1 goes back last: until the whole image is restored, its header keeps the counter
// of the unfinished transaction.
Status Pager::restoreFromMemoryJournal() {
  const uint8_t* page1 = nullptr;
  for (auto& kv : memJournal_) {
    if (kv.first > origDbSize_) continue;
    if (kv.first == 1) {
      page1 = kv.second;
      continue;
    }
    int rc = db_->pMethods->xWrite(db_, kv.second, pageSize_, int64_t(kv.first - 1) * pageSize_);
    if (rc) return ioError(rc, "write");
  }
  if (page1) {
    int rc = db_->pMethods->xWrite(db_, page1, pageSize_, 0);
    if (rc) return ioError(rc, "write");
  }
  return Status::ok();
}

void Pager::discardAfterRollback() {
  auto discard = [this](Page* p) {
    if (p->ref == 0) {
      dropPage(p);
      return;
    }
    // Still pinned by a cursor: give it back its committed bytes in place.
    markClean(p);
    p->checked = false;
    bool ok = false;
    if (p->pgno <= origDbSize_ && fileOpen_) {
      int rc = db_->pMethods->xRead(db_, p->data(), pageSize_, int64_t(p->pgno - 1) * pageSize_);
      ok = (rc == OSTREL_RC_OK || rc == OSTREL_RC_IOERR_SHORT_READ) &&
           checksumOk(p->data(), p->pgno);
    }
    if (!ok) std::memset(p->data(), 0, size_t(pageSize_));
  };
  // Changed pages first (each leaves the dirty list), then clean ones the file may no
  // longer hold as they are.
  std::vector<Page*> restored;
  while (dirtyHead_) {
    Page* p = dirtyHead_;
    if (p->ref) restored.push_back(p);
    discard(p);
  }
  for (Page* p = lruHead_; p;) {
    Page* nx = p->lruNext;
    if ((dbWritten_ || p->pgno > origDbSize_) &&
        std::find(restored.begin(), restored.end(), p) == restored.end()) {
      discard(p);
    }
    p = nx;
  }
}

Status Pager::rollback() {
  if (state_ != kStateWrite) {
    endRead();
    return Status::ok();
  }
  Status st;
  if (dbWritten_) {
    if (journalInMemory()) {
      st = restoreFromMemoryJournal();
    } else if (journalOpen_) {
      ostrel3_int64 jsize = 0;
      int rc = jfd_->pMethods->xFileSize(jfd_, &jsize);
      bool played = false;
      st = rc ? ioError(rc, "fstat") : playbackJournalFile(jfd_, jsize, &played);
    }
    if (st.isOk()) {
      int rc = db_->pMethods->xTruncate(db_, int64_t(origDbSize_) * pageSize_);
      if (rc) st = ioError(rc, "truncate");
    }
    if (st.isOk() && syncMode_ != SyncMode::kOff) {
      int rc = db_->pMethods->xSync(db_, syncFlags());
      if (rc) st = ioError(rc, "sync");
    }
  }
  dbSize_ = origDbSize_;
  discardAfterRollback();
  if (st.isOk()) {
    st = finalizeJournal();
  } else {
    // The database file could not be restored: the journal stays hot, and the next reader
    // rolls it back. Forget what the cache believes.
    if (journalOpen_) {
      jfd_->pMethods->xClose(jfd_);
      journalOpen_ = false;
    }
    for (auto& kv : memJournal_) ostrel3_free(kv.second);
    memJournal_.clear();
    dropAllPages();
    cacheValid_ = false;
  }
  freeSavepoints(0);
  freeSpareImages();
  dbWritten_ = false;
  state_ = kStateRead;
  endRead();
  return st;
}

// ---------------------------------------------------------------------------------------
// Hot journals.

Status Pager::playbackJournalFile(ostrel3_file* jf, int64_t jsize, bool* played) {
  *played = false;
  if (jsize < kJournalHeaderSize) return Status::ok();
  uint8_t h[kJournalHeaderSize];
  int rc = jf->pMethods->xRead(jf, h, kJournalHeaderSize, 0);
  if (rc) return rc == OSTREL_RC_IOERR_SHORT_READ ? Status::ok() : ioError(rc, "journal read");
  if (std::memcmp(h, kJournalMagic, sizeof kJournalMagic) != 0 ||
      get64le(h + kJhChecksum) != XXH3_64bits(h, kJhChecksum)) {
    return Status::ok();
  }
  uint32_t nonce = get32(h + kJhNonce);
  uint32_t orig = get32(h + kJhOrigPages);
  uint32_t ps = get32(h + kJhPageSize);
  if (!validPageSize(ps) || orig > kMaxPageCount) return Status::ok();
  std::vector<uint8_t> rec(size_t(ps) + 12);
  // Page 1 is written back last (see restoreFromMemoryJournal).
  std::vector<uint8_t> page1;
  for (int64_t off = kJournalHeaderSize; off + int64_t(rec.size()) <= jsize;
       off += int64_t(rec.size())) {
    rc = jf->pMethods->xRead(jf, rec.data(), int(rec.size()), off);
    if (rc) break;
    uint32_t pgno = get32(rec.data());
    uint64_t seed = (uint64_t(nonce) << 32) | pgno;
    if (pgno == 0 || pgno > orig ||
        get64le(rec.data() + 4 + ps) != seededHash(rec.data() + 4, ps, seed)) {
      break;  // a torn or stale record ends the journal
    }
    if (pgno == 1) {
      page1.assign(rec.begin() + 4, rec.begin() + 4 + ps);
      continue;
    }
    rc = db_->pMethods->xWrite(db_, rec.data() + 4, int(ps), int64_t(pgno - 1) * ps);
    if (rc) return ioError(rc, "write");
  }
  if (!page1.empty()) {
    rc = db_->pMethods->xWrite(db_, page1.data(), int(ps), 0);
    if (rc) return ioError(rc, "write");
  }
  rc = db_->pMethods->xTruncate(db_, int64_t(orig) * ps);
  if (rc) return ioError(rc, "truncate");
  *played = true;
  return Status::ok();
}

Status Pager::checkHotJournal(bool* rolledBack) {
  *rolledBack = false;
  if (memory_) return Status::ok();
  int exists = 0;
  vfs_->xAccess(vfs_, journalPath_.c_str(), OSTREL_ACCESS_EXISTS, &exists);
  if (!exists) return Status::ok();
  int reserved = 0;
  int rc = db_->pMethods->xCheckReservedLock(db_, &reserved);
  if (rc) return ioError(rc, "lock");
  if (reserved) return Status::ok();  // its writer is alive
  if (!jfd_) {
    jfd_ = allocFile(vfs_);
    if (!jfd_) return Status(OSTREL_RC_NOMEM, "out of memory");
  }
  if (journalOpen_) {
    jfd_->pMethods->xClose(jfd_);
    journalOpen_ = false;
  }
  int jflags =
      (readOnly_ ? OSTREL_OPEN_READONLY : OSTREL_OPEN_READWRITE) | OSTREL_OPEN_MAIN_JOURNAL;
  rc = vfs_->xOpen(vfs_, journalPath_.c_str(), jfd_, jflags, nullptr);
  if (rc) return Status::ok();  // gone in the meantime, or unreadable: nothing to roll back
  auto closeJ = [&]() {
    jfd_->pMethods->xClose(jfd_);
    journalOpen_ = false;
  };
  journalOpen_ = true;
  ostrel3_int64 jsize = 0;
  uint8_t h[kJournalHeaderSize];
  bool hot = jfd_->pMethods->xFileSize(jfd_, &jsize) == OSTREL_RC_OK &&
             jsize >= kJournalHeaderSize &&
             jfd_->pMethods->xRead(jfd_, h, kJournalHeaderSize, 0) == OSTREL_RC_OK &&
             std::memcmp(h, kJournalMagic, sizeof kJournalMagic) == 0 &&
             get64le(h + kJhChecksum) == XXH3_64bits(h, kJhChecksum);
  if (!hot) {
    closeJ();
    return Status::ok();
  }
  if (readOnly_) {
    closeJ();
    return Status(OSTREL_RC_READONLY_ROLLBACK,
                  "attempt to read a database with a hot journal on a read-only connection");
  }
  Status st = lock(OSTREL_LOCK_RESERVED);
  if (st.isOk()) st = lock(OSTREL_LOCK_EXCLUSIVE);
  if (!st.isOk()) {
    closeJ();
    unlockTo(OSTREL_LOCK_SHARED);
    return st;
  }
  // Under the exclusive lock, read the journal again: another connection may have rolled
  // it back already.
  bool played = false;
  rc = jfd_->pMethods->xFileSize(jfd_, &jsize);
  st = rc ? ioError(rc, "fstat") : playbackJournalFile(jfd_, jsize, &played);
  if (st.isOk() && played && syncMode_ != SyncMode::kOff) {
    rc = db_->pMethods->xSync(db_, OSTREL_SYNC_FULL);
    if (rc) st = ioError(rc, "sync");
  }
  if (st.isOk() && played) {
    if (journalMode_ == JournalMode::kDelete) {
      closeJ();
      rc = vfs_->xDelete(vfs_, journalPath_.c_str(), 1);
    } else {
      rc = OSTREL_RC_IOERR_DELETE;
    }
    if (rc) {
      if (!journalOpen_) {
        rc = vfs_->xOpen(vfs_, journalPath_.c_str(), jfd_,
                         OSTREL_OPEN_READWRITE | OSTREL_OPEN_MAIN_JOURNAL, nullptr);
        journalOpen_ = rc == OSTREL_RC_OK;
      }
      if (journalOpen_) {
        uint8_t z[kJournalHeaderSize] = {0};
        rc = jfd_->pMethods->xWrite(jfd_, z, kJournalHeaderSize, 0);
        if (!rc) rc = jfd_->pMethods->xSync(jfd_, OSTREL_SYNC_FULL);
      }
      if (rc) st = ioError(rc, "journal delete");
    }
  }
  if (journalOpen_) closeJ();
  dropAllPages();
  cacheValid_ = false;
  *rolledBack = true;
  unlockTo(OSTREL_LOCK_SHARED);
  return st;
}

// ---------------------------------------------------------------------------------------
// Savepoints.

// Savepoint images, tables and logs are kept for the next savepoint (a few images): a
// statement savepoint per row of a bulk load would otherwise allocate and free each time.
constexpr size_t kSpareImages = 8;
constexpr size_t kSpareUndoBytes = 64 * 1024;

uint8_t* Pager::takeImage() {
  if (!spareImages_.empty()) {
    uint8_t* img = spareImages_.back();
    spareImages_.pop_back();
    return img;
  }
  return static_cast<uint8_t*>(ostrel3_malloc(pageSize_));
}

void Pager::freeSpareImages() {
  for (uint8_t* img : spareImages_) ostrel3_free(img);
  spareImages_.clear();
}

void Pager::freeSavepoints(size_t from) {
  while (nSavepoints_ > from) {
    Savepoint& sp = savepoints_[--nSavepoints_];
    if (!sp.images.empty()) {
      for (auto& kv : sp.images) {
        if (spareImages_.size() < kSpareImages)
          spareImages_.push_back(kv.second);
        else
          ostrel3_free(kv.second);
      }
      sp.images.clear();
    }
    // A savepoint that saved many pages does not keep its large table or log for later.
    if (sp.images.bucket_count() > 64) std::unordered_map<uint32_t, uint8_t*>().swap(sp.images);
    sp.undoLen = 0;
    if (sp.undo.size() > kSpareUndoBytes) std::vector<uint8_t>().swap(sp.undo);
  }
  spStamp_ = nSavepoints_ == 0 ? 0 : savepoints_[nSavepoints_ - 1].stamp;
}

Status Pager::openSavepoint(int* level) {
  if (state_ != kStateWrite) return Status(OSTREL_RC_MISUSE, "not in a write transaction");
  if (nSavepoints_ == savepoints_.size()) {
    try {
      savepoints_.emplace_back();
    } catch (...) {
      return Status(OSTREL_RC_NOMEM, "out of memory");
    }
  }
  Savepoint& sp = savepoints_[nSavepoints_++];
  sp.stamp = nextStamp_++;
  sp.dbSize = dbSize_;
  spStamp_ = sp.stamp;
  *level = int(nSavepoints_);
  return Status::ok();
}

Status Pager::releaseSavepoint(int level) {
  if (level < 1 || level > int(nSavepoints_)) return Status(OSTREL_RC_MISUSE, "no such savepoint");
  freeSavepoints(size_t(level - 1));
  return Status::ok();
}

Status Pager::rollbackToSavepoint(int level) {
  if (level < 1 || level > int(nSavepoints_)) return Status(OSTREL_RC_MISUSE, "no such savepoint");
  freeSavepoints(size_t(level));
  Savepoint& sp = savepoints_[nSavepoints_ - 1];
  spStamp_ = sp.stamp;
  dbSize_ = std::max(dbSize_, sp.dbSize);
  // Newest change first: a range record restores what its change overwrote, a whole
  // image what the page held when it was taken.
  size_t end = sp.undoLen;
  while (end >= 12) {
    const uint8_t* t = sp.undo.data() + end - 12;
    uint32_t off = loadU32(t), len = loadU32(t + 4), pg = loadU32(t + 8);
    const uint8_t* bytes = nullptr;
    if (len == kWholePage) {
      auto it = sp.images.find(pg);
      if (it == sp.images.end()) return Status(OSTREL_RC_INTERNAL, "savepoint image missing");
      bytes = it->second;
      off = 0;
      len = uint32_t(pageSize_);
      end -= 12;
    } else {
      if (len > end - 12) return Status(OSTREL_RC_INTERNAL, "savepoint record damaged");
      bytes = t - len;
      end -= 12 + len;
    }
    Page* p;
    OSTREL_TRY(get(pg, &p));
    std::memcpy(p->data() + off, bytes, len);
    p->checked = false;
    markDirty(p);
    unref(p);
  }
  // The savepoint stays open and keeps its whole images for a later rollback to it. An
  // image taken after range records of the same page holds the page as those changes
  // left it: every image is taken again from the page, which is now as the savepoint
  // found it.
  sp.undoLen = 0;
  for (auto& kv : sp.images) {
    Page* p;
    OSTREL_TRY(get(kv.first, &p));
    std::memcpy(kv.second, p->data(), size_t(pageSize_));
    p->spStamp = sp.stamp;
    unref(p);
    uint8_t* mark = sp.undoAppend(12);  // within the room the marks took before
    if (!mark) return Status(OSTREL_RC_NOMEM, "out of memory");
    putMark(mark, kv.first);
  }
  dbSize_ = sp.dbSize;
  return Status::ok();
}

}  // namespace ostrel
