// sorter.h: the sorter behind ORDER BY, GROUP BY and index builds: records go in unordered
// and come out in KeyInfo order, records that compare equal in the order they went in.
//
// Records are held in memory up to a budget. Beyond it the sorter sorts what it holds into
// a run and writes it to a temporary file (created in $TMPDIR, else /tmp, and unlinked at
// once, so it vanishes with the process); at sort() it merges the runs, reading each through
// a small buffer, in several passes when there are too many runs to read at once, with the
// records still in memory sorted in place as the last run of the final merge. Memory is
// therefore bounded by the budget plus a fixed amount per merged run.
//
// In memory each record is a fixed-size entry (a key caching the leading column, and where
// the record's bytes lie in one arena); the entries are radix-sorted on the key and only
// entries with equal keys are compared record by record.
//
// Errors: IOERR for a temporary file that cannot be created, written or read back; CORRUPT
// for a record the comparison cannot decode (the records are built by the VM, so this means
// a fault elsewhere). Nothing throws.
//
// Threads: one thread at a time, as the statement that owns it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/record.h"
#include "util/status.h"

namespace ostrel {

class Sorter {
 public:
  // Orders records by the keyInfo->nField leading columns under keyInfo (copied); null (or
  // nField 0) compares every column ascending, BINARY.
  explicit Sorter(const KeyInfo* keyInfo);
  ~Sorter();
  Sorter(const Sorter&) = delete;
  Sorter& operator=(const Sorter&) = delete;

  // Adds a record (copied). Fails only when a run cannot be written.
  Status insert(const uint8_t* rec, uint32_t size);
  // Ends input and moves to the first record; *eof when there is none.
  Status sort(bool* eof);
  // Moves to the next record; *eof at the end.
  Status next(bool* eof);
  bool eof() const { return eof_; }
  // The current record: valid until the next call of next(), sort() or reset().
  const uint8_t* data() const { return cur_; }
  uint32_t size() const { return curSize_; }
  // Empties the sorter for new input (the temporary file, if any, is dropped).
  void reset();

  // Runs written to the temporary file since the last reset (for tests and status).
  int runsSpilled() const { return runsSpilled_; }

  // The memory budget of every sorter created afterwards, in bytes; 0 or less restores the
  // default. For tests that need small spills.
  static void setMemoryBudgetForTesting(int64_t bytes);

 private:
  struct Run {
    int64_t start = 0, end = 0;
  };
  class RunReader;
  class SpillFile;

  // One record held in memory. key caches the leading key column in a form whose unsigned
  // order agrees with the record order (see keyOf in sorter.cpp): most comparisons are
  // settled by it without decoding either record. Records are ordered by key, then (for
  // equal keys) by the full comparison, then by off, which is the order of insertion.
  //
  // An exact key (only under a one-field KeyInfo) holds the whole first column: two records
  // with equal exact keys compare equal, and no comparison is needed between them.
  struct Entry {
    static constexpr uint32_t kExact = uint32_t(1) << 31;
    uint64_t key = 0;
    uint32_t off = 0;   // in arena_; below the budget, which is at most 1 GiB
    uint32_t bits = 0;  // the record's size, and kExact
    uint32_t size() const { return bits & ~kExact; }
    bool exact() const { return (bits & kExact) != 0; }
  };

  Status spill();
  Status writeRun();  // the records of the arena, sorted, as one run
  Status mergeRuns(std::vector<Run>& runs, size_t from, size_t to, bool toFile, Run* out);
  int compare(const uint8_t* a, uint32_t na, const uint8_t* b, uint32_t nb);
  // skip: the key of text and blobs starts that many bytes in (their length goes to
  // *bytesLen when given).
  bool keyOf(const uint8_t* rec, uint32_t size, uint64_t* key, uint32_t skip = 0,
             uint64_t* bytesLen = nullptr, bool* exact = nullptr) const;
  Status growArena(size_t need);
  void sortArena();
  void radixSort();
  void orderTies();
  void orderGroups(size_t from, size_t to, uint32_t skip);
  void orderGroup(size_t i, size_t j, uint32_t skip);
  Status advanceMerge(bool* eof);
  bool readerAfter(int x, int y);  // reader x's record goes after reader y's
  int buildTree(size_t node);
  Status advanceWinner();
  void setCurrentFromMemory();
  void setCurrentFromMerge();

  KeyInfo keyInfo_;
  bool hasKeyInfo_ = false;
  bool corrupt_ = false;
  bool keyDesc_ = false;    // the leading key column sorts descending
  bool keyBinary_ = true;   // ... and compares text by its bytes
  bool keyNocase_ = false;  // ... or by its bytes with ASCII letters folded
  bool exactKeys_ = false;  // the first column alone decides: keys can be exact
  int64_t budget_;

  // In-memory records: bytes in arena_, one Entry per record (in sorted order once sorted).
  std::unique_ptr<uint8_t[]> arena_;
  size_t arenaLen_ = 0, arenaCap_ = 0;
  std::vector<Entry> entries_;
  std::vector<Entry> scratch_;  // the radix sort's second buffer
  size_t memPos_ = 0;           // next position in entries_ when reading from memory

  std::unique_ptr<SpillFile> file_;
  std::vector<Run> runs_;
  int runsSpilled_ = 0;

  // Merge state when reading runs back. The records still in memory at sort() take part in
  // the final merge as one more reader, after the file's runs.
  std::vector<std::unique_ptr<RunReader>> readers_;
  std::vector<int> tree_;  // reader indexes: a tree of losers (see buildTree)
  bool mergeEof_ = true;

  bool sorted_ = false;
  bool fromMemory_ = false;
  bool eof_ = true;
  const uint8_t* cur_ = nullptr;
  uint32_t curSize_ = 0;
};

}  // namespace ostrel
