// sorter.h: the sorter behind ORDER BY, GROUP BY and index builds: records go in unordered
// and come out in KeyInfo order, records that compare equal in the order they went in.
//
// Records are held in memory up to a budget. Beyond it the sorter sorts what it holds into
// a run and writes it to a temporary file (created in $TMPDIR, else /tmp, and unlinked at
// once, so it vanishes with the process); at sort() it merges the runs, reading each through
// a small buffer, in several passes when there are too many runs to read at once. Memory is
// therefore bounded by the budget plus a fixed amount per merged run.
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
  // order agrees with the record order (see sortKey in sorter.cpp): most comparisons are
  // settled by it without decoding either record.
  struct Entry {
    uint64_t key = 0;
    uint64_t off = 0;  // in arena_
    uint32_t size = 0;
    bool keyValid = false;  // false: the record could not be read; compare decides
  };

  Status spill();
  Status writeRun();  // the records of the arena, sorted, as one run
  Status mergeRuns(std::vector<Run>& runs, size_t from, size_t to, bool toFile, Run* out);
  int compare(const uint8_t* a, uint32_t na, const uint8_t* b, uint32_t nb);
  bool keyOf(const uint8_t* rec, uint32_t size, uint64_t* key) const;
  void sortArena();
  Status advanceMerge(bool* eof);
  Status readerNext(RunReader& r, bool* eof);  // next record and its key
  bool readerAfter(int x, int y);              // reader x's record goes after reader y's

  KeyInfo keyInfo_;
  bool hasKeyInfo_ = false;
  bool corrupt_ = false;
  bool keyDesc_ = false;   // the leading key column sorts descending
  bool keyBinary_ = true;  // ... and compares text by its bytes
  int64_t budget_;

  // In-memory records: bytes in arena_, one Entry per record (in sorted order once sorted).
  std::vector<uint8_t> arena_;
  std::vector<Entry> entries_;
  size_t memPos_ = 0;  // next position in entries_ when reading from memory

  std::unique_ptr<SpillFile> file_;
  std::vector<Run> runs_;
  int runsSpilled_ = 0;

  // Merge state when reading runs back.
  std::vector<std::unique_ptr<RunReader>> readers_;
  std::vector<int> heap_;  // reader indexes, smallest record on top

  bool sorted_ = false;
  bool fromMemory_ = false;
  bool eof_ = true;
  const uint8_t* cur_ = nullptr;
  uint32_t curSize_ = 0;
};

}  // namespace ostrel
