// pager.h: pages of one database file: a bounded page cache, the rollback journal, the
// lock levels and the page checksums.
//
// A Pager belongs to one Btree (one connection). It owns the open database file, the
// journal file while a write transaction needs one, and every cached page. Pages are handed
// out pinned (Page::ref); the caller unpins each with unref() and never touches a page's
// bytes after that. A page's bytes may be changed only after makeWritable() succeeded in a
// write transaction; that call saves the original image to the journal first (and to every
// open savepoint; makeWritablePart lets the innermost savepoint keep only the bytes a small
// change overwrites).
//
// Guarantees: every page read from the file is checked against the checksum in its trailer
// (CORRUPT "page N: checksum mismatch"); commit is atomic and, with synchronous full,
// durable once it returns: the journal is synced before the first database write, the
// database is synced before the journal is invalidated. A connection that finds a journal
// left by a crashed writer rolls it back before it reads.
//
// Cache: at most cacheSize pages are kept; clean unpinned pages are evicted in about least
// recently used order (a hit only marks the page; eviction gives marked pages a second
// chance); when only dirty pages remain, the one changed longest ago is written to the
// file and evicted. When that write needs a journal sync first (records were added since
// the last one), every unpinned dirty page is written after the sync and stays cached,
// clean, so that syncs come once per cache full of changes, not once per page. Pinned
// pages are never evicted, so the cache may briefly exceed its budget while many pages are
// pinned.
//
// Threads: one thread at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ostrel3.h"
#include "storage/btree.h"
#include "os/os.h"
#include "storage/format.h"
#include "util/status.h"

namespace ostrel {

// A cached page: this header, then the page's bytes in the same block (data() is computed,
// not loaded, so reaching the bytes costs no memory access to the header).
struct Page {
  Page* lruPrev;  // clean cached pages, newest (or given a second chance) at the head
  Page* lruNext;
  Page* dirtyPrev;  // dirty pages instead, newest change at the head
  Page* dirtyNext;
  Page* nextFree;    // the list of spare blocks, while the block is not in use
  uint64_t spStamp;  // newest savepoint for which this page's image is saved everywhere
  uint32_t pgno;
  int32_t ref;   // pins
  bool dirty;    // changed since last written to the file (then on the dirty list)
  bool checked;  // the B-tree layer validated its structure since it was loaded
  bool recent;   // used since eviction last passed it (second chance)
  // pageSize bytes; the last kChecksumSize hold the checksum trailer.
  uint8_t* data() const { return reinterpret_cast<uint8_t*>(const_cast<Page*>(this) + 1); }
};
static_assert(alignof(Page) <= 16 && sizeof(Page) % alignof(Page) == 0);

// Bytes [off, off + len) of a page.
struct PageRange {
  uint32_t off, len;
};

class Pager {
 public:
  // Opens the file (nothing is read yet). path null or ":memory:"/"" with the memory
  // layer: a private in-memory database.
  static Status open(ostrel3_vfs* vfs, const char* path, int flags, std::unique_ptr<Pager>* out);
  ~Pager();

  void setBusyHandler(int (*busy)(void*, int), void* arg) {
    busy_ = busy;
    busyArg_ = arg;
  }

  // Transactions. beginRead: SHARED lock, hot-journal rollback, header check (NOTADB),
  // cache validation. beginWrite: RESERVED (or EXCLUSIVE) lock after a read.
  Status beginRead();
  Status beginWrite(bool exclusive);
  Status commit();
  Status rollback();
  // Ends a read transaction (no-op inside a write transaction or without one).
  void endRead();
  bool inRead() const { return state_ >= kStateRead; }
  bool inWrite() const { return state_ == kStateWrite; }

  // Savepoints inside a write transaction (levels 1, 2, ...).
  Status openSavepoint(int* level);
  Status releaseSavepoint(int level);
  Status rollbackToSavepoint(int level);
  int savepointCount() const { return int(nSavepoints_); }

  // A pinned page. pgno in 1..dbSize(); checksum verified when read from the file.
  Status get(uint32_t pgno, Page** out) {
    Page* p = hashFind(pgno);
    if (p && pgno <= dbSize_) {
      // The hit path, inline: no allocation, no I/O, no list surgery.
      ++hits_;
      p->recent = true;
      ++p->ref;
      *out = p;
      return Status::ok();
    }
    return getSlow(pgno, out);
  }
  // A pinned, writable, zero-filled page: one beyond the end of the database (extends
  // dbSize()), or an existing one being reused (its old bytes are journaled unchecked).
  Status getNew(uint32_t pgno, Page** out);
  // The bytes of a cached page, or null when it is not in the cache: for hints such as
  // prefetching only (the page is not pinned and may go at the next cache operation).
  const uint8_t* cachedData(uint32_t pgno) const {
    const Page* p = hashFind(pgno);
    return p ? p->data() : nullptr;
  }
  void ref(Page* p) { ++p->ref; }
  void unref(Page* p) { --p->ref; }
  // Journals the page (once per transaction) and marks it dirty.
  Status makeWritable(Page* p) {
    if (p->dirty && p->spStamp == spStamp_) return Status::ok();
    return makeWritableSlow(p);
  }
  // Like makeWritable, for a change that touches only the given ranges of the page: the
  // innermost savepoint then keeps only those bytes, not the whole page, when it is the
  // only one that lacks the page. The caller must change nothing outside the ranges
  // before the page's next makeWritable. n == 0: the innermost savepoint will be released,
  // never rolled back, after this change, and keeps nothing of it.
  Status makeWritablePart(Page* p, const PageRange* r, int n) {
    if (p->dirty && p->spStamp == spStamp_) return Status::ok();
    return makeWritablePartSlow(p, r, n);
  }

  uint32_t dbSize() const { return dbSize_; }
  // Shrinks or grows the database (in a write transaction); pages beyond go at commit.
  void setDbSize(uint32_t n) { dbSize_ = n; }
  int pageSize() const { return pageSize_; }
  int usableSize() const { return pageSize_ - reserved_ - kChecksumSize; }
  int reservedBytes() const { return reserved_; }
  // Only while the database has no pages.
  Status setPageSize(int size);
  Status setReservedBytes(int n);
  uint32_t lockPage() const { return lockPageFor(pageSize_, kDefaultPendingByte); }
  // Writes a fresh file header into page 1's bytes (a new database).
  void initHeader(uint8_t* page1);

  // Pages of a file database are read through a read-only map of up to this many bytes of
  // the file (0, the default: with pread). Checksums are verified as for any read.
  void setMmapSize(int64_t bytes);
  int64_t mmapSize() const { return mmapSize_; }
  void setCacheSize(int n);
  int cacheSize() const { return cacheSizeArg_; }
  Status setJournalMode(JournalMode m);
  JournalMode journalMode() const { return journalMode_; }
  void setSyncMode(SyncMode m) { syncMode_ = m; }
  SyncMode syncMode() const { return syncMode_; }

  uint32_t changeCounter() const { return changeCounter_; }
  const std::string& path() const { return path_; }
  const std::string& vfsName() const { return vfsName_; }
  ostrel3_file* file() { return fileOpen_ ? db_ : nullptr; }
  bool isMemory() const { return memory_; }
  bool readOnly() const { return readOnly_; }
  BtreeStats stats() const;
  void resetStats() { hits_ = misses_ = writes_ = 0; }

  // For the integrity check: reads a page from the file (or cache) and checks its checksum
  // without keeping it in the cache if it was not there.
  Status verifyPage(uint32_t pgno);

 private:
  enum State { kStateNone, kStateRead, kStateWrite };
  struct Savepoint {
    uint64_t stamp;
    uint32_t dbSize;
    std::unordered_map<uint32_t, uint8_t*> images;  // ostrel3_malloc'd page images
    // What rolling back does, in the order the changes were made: records of saved byte
    // ranges (the bytes, then offset, length and page number as u32) and marks where a
    // page's whole image was taken (length kWholePage). Undone from the end. The first
    // undoLen bytes of undo are in use (the rest is room, grown by doubling).
    std::vector<uint8_t> undo;
    size_t undoLen = 0;
    // Room for n more bytes at the end of the log (null when memory is short).
    uint8_t* undoAppend(size_t n) {
      if (undo.size() - undoLen < n) {
        try {
          undo.resize(std::max(undo.size() * 2, undoLen + n + 256));
        } catch (...) {
          return nullptr;
        }
      }
      uint8_t* q = undo.data() + undoLen;
      undoLen += n;
      return q;
    }
  };
  static constexpr uint32_t kWholePage = 0xFFFFFFFFu;

  Pager() = default;
  Status makeWritableSlow(Page* p);
  Status makeWritablePartSlow(Page* p, const PageRange* r, int n);
  Status journalOnce(Page* p) {
    uint32_t pg = p->pgno;
    if (pg <= origDbSize_ && !(journaled_[pg >> 6] & (uint64_t(1) << (pg & 63)))) {
      OSTREL_TRY(writeJournalRecord(p));
      journaled_[pg >> 6] |= uint64_t(1) << (pg & 63);
    }
    return Status::ok();
  }
  Status getSlow(uint32_t pgno, Page** out);
  Status lock(int level);
  void unlockTo(int level);
  // header: the file's first kFileHeaderSize bytes when already read (else read here).
  Status readHeaderAndValidate(bool* changed, const uint8_t* header = nullptr);
  bool headerIsCurrent(const uint8_t* h) const;
  // rolledBack: a hot journal was found and played back (the cache was dropped).
  Status checkHotJournal(bool* rolledBack);
  void refreshMap();
  void applyMmapSize();
  Status playbackJournalFile(ostrel3_file* jf, int64_t jsize, bool* played);
  Status openJournal();
  Status writeJournalRecord(Page* p);
  Status syncJournal();
  Status finalizeJournal();
  Status writePageToFile(Page* p);
  Status ensureExclusive();
  Status fetch(uint32_t pgno, Page** out, bool readFromFile, bool verify);
  // Reads page pgno for a miss of a read transaction from the read-ahead run, or starts a
  // new run there when the misses follow a forward stream of page numbers. False: not
  // read (the caller reads the page alone); *rc is the read's result otherwise.
  bool readAhead(uint32_t pgno, uint8_t* out, int* rc);
  Page* allocPage();
  bool addSlab();
  void freeAllBuffers();  // every block goes: only when no page is cached or pinned
  Status makeRoom();
  void hashInsert(Page* p);
  void hashRemove(Page* p);
  void hashInsertSlot(Page* p);
  void growDirect(uint32_t pgno);
  // The page table. Page numbers below directSize_ index an array of pointers (a lookup
  // is one load from a table an eighth of the size of the hashed one); the rest go to a
  // hash table of open addressing with linear probing over slots that hold the page
  // number beside the pointer, so that a lookup reads no page header until it has found
  // its page. Page number 0 marks an empty slot; at most half of the slots are in use.
  struct Slot {
    uint32_t pgno;
    Page* page;
  };
  uint32_t slotOf(uint32_t pgno) const { return (pgno * 0x9E3779B1u) >> hashShift_; }
  Page* hashFind(uint32_t pgno) const {
    if (pgno < directSize_) return directData_[pgno];
    if (hash_.empty()) return nullptr;
    for (uint32_t i = slotOf(pgno);; i = (i + 1) & hashMask_) {
      const Slot& s = hash_[i];
      if (s.pgno == pgno) return s.page;
      if (s.pgno == 0) return nullptr;
    }
  }
  void lruUnlink(Page* p);
  void lruPushFront(Page* p);
  void dropPage(Page* p);
  void markDirty(Page* p);
  void markClean(Page* p);
  void dropAllPages();
  void discardAfterRollback();
  void freeSavepoints(size_t from);
  uint8_t* takeImage();
  void freeSpareImages();
  Status restoreFromMemoryJournal();
  uint64_t pageChecksum(const uint8_t* data, uint32_t pgno) const;
  bool checksumOk(const uint8_t* data, uint32_t pgno) const;
  void sealPage(Page* p);
  int syncFlags() const {
    return syncMode_ == SyncMode::kFull ? OSTREL_SYNC_FULL : OSTREL_SYNC_NORMAL;
  }
  Status ioError(int rc, const char* what);
  bool journalInMemory() const {
    return memory_ || journalMode_ == JournalMode::kMemory || journalMode_ == JournalMode::kOff;
  }

  ostrel3_vfs* vfs_ = nullptr;
  ostrel3_file* db_ = nullptr;  // szOsFile bytes from ostrel3_malloc
  bool fileOpen_ = false;
  ostrel3_file* jfd_ = nullptr;  // journal, allocated like db_
  bool journalOpen_ = false;
  std::string path_, journalPath_, vfsName_;
  int openFlags_ = 0;
  bool memory_ = false;
  bool readOnly_ = false;

  int (*busy_)(void*, int) = nullptr;
  void* busyArg_ = nullptr;

  State state_ = kStateNone;
  int lockLevel_ = OSTREL_LOCK_NONE;
  int pageSize_ = kDefaultPageSize;
  int reserved_ = 0;
  uint32_t dbSize_ = 0;      // pages, as the current transaction sees them
  uint32_t origDbSize_ = 0;  // at the start of the write transaction
  uint32_t fileDbSize_ = 0;  // pages the file holds (grows with spills)
  uint32_t changeCounter_ = 0;
  bool cacheValid_ = false;  // cached pages match changeCounter_
  JournalMode journalMode_ = JournalMode::kDelete;
  SyncMode syncMode_ = SyncMode::kFull;

  // Journal state of the current write transaction.
  uint32_t nonce_ = 0;
  int64_t journalOff_ = 0;     // where the next record goes
  int64_t journalSynced_ = 0;  // records below this offset are durable
  bool journalHeaderWritten_ = false;
  bool dbWritten_ = false;           // pages of this transaction reached the database file
  bool counterBumped_ = false;       // commit already stamped page 1 in this transaction
  bool growOnly_ = false;            // fetching page 1 for a spill: evict nothing meanwhile
  int64_t mmapSize_ = 0;             // bytes of the file read through a map (0: none)
  std::vector<uint64_t> journaled_;  // bitmap over 1..origDbSize_
  std::unordered_map<uint32_t, uint8_t*> memJournal_;  // in-memory journal images
  // The open savepoints, outermost first, are the first nSavepoints_; those after them
  // were released and are kept emptied, so that opening one allocates nothing.
  std::vector<Savepoint> savepoints_;
  size_t nSavepoints_ = 0;
  std::vector<uint8_t*> spareImages_;  // page images for reuse within a write transaction
  uint64_t spStamp_ = 0;               // stamp of the innermost savepoint (0: none)
  uint64_t nextStamp_ = 1;

  // Cache.
  std::vector<Slot> hash_;
  std::vector<Page*> direct_;  // indexed by page number, below directSize_
  Page** directData_ = nullptr;
  uint32_t directSize_ = 0;
  uint32_t nHashed_ = 0;  // pages in hash_
  uint32_t hashMask_ = 0;
  int hashShift_ = 32;
  uint32_t nPages_ = 0;
  int cacheSizeArg_ = -2000;
  uint32_t cacheMax_ = 500;
  Page* lruHead_ = nullptr;
  Page* lruTail_ = nullptr;
  Page* dirtyHead_ = nullptr;  // the dirty list, newest change first
  Page* dirtyTail_ = nullptr;
  uint32_t nDirty_ = 0;
  Page* freeBuffers_ = nullptr;  // spare Page blocks for reuse (linked by nextFree)
  std::vector<void*> slabs_;     // the allocations the blocks are carved from
  uint32_t slabSlots_ = 0;       // blocks in all slabs
  uint64_t hits_ = 0, misses_ = 0, writes_ = 0;
  // Read-ahead. A scan that reads leaves in page-number order misses on page after page;
  // once a miss continues one of a few recent streams of misses (within a few pages, so
  // that interior pages met on the way do not break it), the pages from there on are read
  // with one call into ahead_, and the misses that follow are served from it. The bytes
  // are the file's as of that read: the run is used only within the read transaction that
  // read it (no one writes the file then), and every page taken from it is verified as if
  // read alone. Pages go into the cache only when asked for, so hits, misses and the
  // cache's budget are those of reading page by page.
  static constexpr int kStreams = 4;
  std::unique_ptr<uint8_t[]> ahead_;  // the run's pages, aheadCount_ from aheadFirst_
  size_t aheadBytes_ = 0;             // ahead_'s size
  uint32_t aheadFirst_ = 0;
  uint32_t aheadCount_ = 0;
  int aheadRc_ = 0;                     // the run's read result (OK or a short read, zero-filled)
  int aheadStream_ = 0;                 // the stream the run continues
  uint32_t streamNext_[kStreams] = {};  // page numbers the streams expect next (0: none)
  uint32_t streamSeen_[kStreams] = {};  // misses in a row that continued the stream
  int streamVictim_ = 0;                // the stream a miss that continues none replaces
  std::vector<uint8_t> scratch_;
  std::vector<Page*> spillPages_;  // the pages of one batched spill (kept for its capacity)
};

}  // namespace ostrel
