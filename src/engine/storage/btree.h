// btree.h: one database file as a set of B-trees, with transactions, and cursors over them.
//
// A Btree owns one Pager (page cache, rollback journal, locks) for one file, opened by one
// connection; two connections on one file have two Btrees and meet only through the
// file's locks. Table trees map a 64-bit rowid to a record (records in the leaves only);
// index trees hold records (the key) compared under a KeyInfo. Page 1 holds the file header
// and the root of the schema table (kSchemaRoot).
//
// Errors are Status values: OSTREL_RC_BUSY for a lock that cannot be had (after the busy
// handler gave up), OSTREL_RC_CORRUPT / OSTREL_RC_NOTADB with a message naming the page,
// OSTREL_RC_IOERR_*, OSTREL_RC_FULL, OSTREL_RC_NOMEM, OSTREL_RC_READONLY. A failed write
// leaves the transaction open; the caller rolls back (statement or transaction) to undo it.
//
// Threads: a Btree and its cursors are used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ostrel3.h"
#include "storage/record.h"
#include "util/status.h"

namespace ostrel {

class Pager;

// Meta fields in the file header, read and written with getMeta / setMeta.
enum MetaField : int {
  kMetaSchemaCookie = 1,   // bumped by every schema change
  kMetaSchemaFormat = 2,   // format number of the schema (1)
  kMetaDefaultCache = 3,   // default page cache size
  kMetaUserVersion = 6,    // PRAGMA user_version
  kMetaApplicationId = 8,  // PRAGMA application_id
};

constexpr uint32_t kSchemaRoot = 1;  // root page of the schema table

enum class LockMode { kDeferred, kImmediate, kExclusive };
enum class JournalMode { kDelete, kTruncate, kPersist, kMemory, kOff };
enum class SyncMode { kOff = 0, kNormal = 1, kFull = 2 };

struct BtreeStats {
  uint64_t cacheHits = 0, cacheMisses = 0, cacheWrites = 0;
  uint64_t cacheBytes = 0;  // heap held by the page cache
};

class BtCursor;

class Btree {
 public:
  // Opens the file `path` through layer vfs (":memory:" or empty path with the "memory"
  // layer: a private in-memory database; null path: a temp database). flags are
  // OSTREL_OPEN_*. Nothing is read or created until the first transaction; an existing
  // file that is not a database fails then with NOTADB. busy(arg, n) is asked whether to
  // retry a BUSY lock (n = earlier retries); null gives up at once.
  static Status open(ostrel3_vfs* vfs, const char* path, int flags, std::unique_ptr<Btree>* out);
  ~Btree();

  void setBusyHandler(int (*busy)(void*, int), void* arg);

  // Transactions. beginRead takes a shared lock (and rolls back a hot journal); beginWrite
  // takes a reserved lock (exclusive for kExclusive) after a read. commit and rollback end
  // either; both are no-ops without a transaction.
  Status beginRead();
  Status beginWrite(LockMode mode = LockMode::kDeferred);
  Status commit();
  Status rollback();
  bool inReadTrans() const;
  bool inWriteTrans() const;

  // Nested savepoints inside a write transaction: statement atomicity and SAVEPOINT.
  // openSavepoint returns the new level (1, 2, ...); rollbackTo(level) undoes every change
  // made since that savepoint was opened and keeps it open; release(level) forgets it and
  // every later one.
  Status openSavepoint(int* level);
  Status releaseSavepoint(int level);
  Status rollbackToSavepoint(int level);

  // Trees (in a write transaction). createTree gives the new root page number.
  Status createTree(bool isIndex, uint32_t* root);
  Status dropTree(uint32_t root);  // frees every page of the tree
  Status clearTree(uint32_t root, int64_t* nRowsDeleted);

  Status getMeta(int field, uint32_t* value);  // needs a read transaction
  Status setMeta(int field, uint32_t value);   // needs a write transaction

  // Page size: settable until the file holds its first page; reserved bytes per page too.
  int pageSize() const;
  Status setPageSize(int size);
  int reservedBytes() const;
  Status setReservedBytes(int n);
  Status pageCount(uint32_t* n);
  Status freelistCount(uint32_t* n);
  void setCacheSize(int pages);  // negative: -KiB
  int cacheSize() const;
  Status setJournalMode(JournalMode m);
  JournalMode journalMode() const;
  void setSyncMode(SyncMode m);
  SyncMode syncMode() const;
  void setMmapSize(int64_t bytes);
  int64_t mmapSize() const;

  // Checks every tree in roots (plus the schema tree), the free list and every checksum;
  // appends at most maxErrors messages to errors ("page 917: checksum mismatch", ...).
  // Pages that belong to no tree and are not free are reported too.
  Status integrityCheck(const std::vector<uint32_t>& roots, int maxErrors,
                        std::vector<std::string>* errors);

  const std::string& path() const;  // the file name ("" for memory)
  const char* vfsName() const;      // name of the layer: "unix", "memory", "trace/unix"
  ostrel3_file* file();             // the open database file (null until first use)
  BtreeStats stats() const;
  void resetStats();
  bool isMemory() const;
  bool readOnly() const;

  // Schema-change detection: the change counter read at the start of the current
  // transaction.
  uint32_t changeCounter() const;

  Pager* pager() { return pager_.get(); }

 private:
  friend class BtCursor;
  Btree() = default;
  std::unique_ptr<Pager> pager_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A cursor over one tree. Valid only inside a transaction of its Btree; a write cursor
// needs a write transaction. Positions: a valid entry, or eof. After insert or delete the
// cursor is positioned as documented at those calls. Several cursors may be open on one
// tree; a write through one keeps the others correct (they re-seek lazily).
class BtCursor {
 public:
  // keyInfo null: a table tree (rowid keys); otherwise an index tree compared under it
  // (the KeyInfo must outlive the cursor). A cursor in *out that close() closed is opened
  // again in place (on this or another Btree); an open one there is destroyed.
  static Status open(Btree* bt, uint32_t root, bool write, const KeyInfo* keyInfo,
                     std::unique_ptr<BtCursor>* out);
  ~BtCursor();
  // Closes the cursor as destroying it does, but keeps the object for open(): statements
  // close and open their cursors at every run. A closed cursor is used for nothing else.
  void close();

  Status first(bool* eof);
  Status last(bool* eof);
  Status next(bool* eof);
  Status prev(bool* eof);
  bool eof() const;

  // Table trees: seek to rowid. *res = 0 found; <0 the cursor is at the largest entry
  // below rowid; >0 at the smallest above (or eof when the tree is empty: *res > 0 and
  // eof()).
  Status seekRowid(int64_t rowid, int* res);
  // Index trees: seek by key[0..nKey) (a prefix of the columns). *res as above, comparing
  // the entry to the key: 0 an entry equal on the prefix (the first such entry when
  // biasRight is false, the last when true).
  Status seekKey(const Value* key, int nKey, bool biasRight, int* res);

  // Table trees: the entry's rowid. Index trees: undefined.
  int64_t rowid() const;
  // The payload (table: the record; index: the key record). *data stays valid until the
  // cursor moves or the tree changes; a payload on overflow pages is assembled into a
  // buffer owned by the cursor.
  Status payload(const uint8_t** data, uint32_t* size);
  uint32_t payloadSize() const;
  // Scans: the payloads of the entries of the current leaf from the cursor's entry on, as
  // long as each lies whole in its cell, at most max of them into data[] and size[].
  // Returns how many: 0 when the cursor's entry is not one such or the cursor is not simply
  // on an entry. The cursor then stands on the last of them, so that next() goes on from
  // there. The bytes stay valid while the cursor stays on that leaf and the tree is not
  // written.
  int leafPayloads(const uint8_t** data, uint32_t* size, int max);

  // Inserts or replaces (same rowid / equal key). appendHint: the caller believes the key
  // sorts after every key in the tree (bulk loads), so the rightmost leaf is tried first
  // without a search from the root. Afterwards the cursor is on the new entry.
  // lastWrite (table rows): the caller's statement changes nothing after this row and
  // cannot fail after it, so its savepoint is released, never rolled back, once the row is
  // in: a row that goes into its leaf in place then leaves nothing in the innermost
  // savepoint (a split saves its pages as always, since it can fail part-way).
  Status insert(int64_t rowid, const uint8_t* data, uint32_t size, bool appendHint,
                bool lastWrite = false);
  Status insertKey(const uint8_t* key, uint32_t size, bool appendHint);
  // Deletes the current entry. Afterwards next() moves to the entry that followed it and
  // prev() to the one that preceded it.
  Status deleteCurrent();

  // Number of entries (walks the tree).
  Status count(int64_t* n);

  bool isIndex() const;
  uint32_t root() const;

 private:
  friend class Btree;
  BtCursor() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel
