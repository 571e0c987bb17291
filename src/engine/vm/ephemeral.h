// ephemeral.h: temporary tables that live only while a statement runs: rowid tables
// (materialised subqueries, rows set aside by UPDATE and DELETE) and index-shaped tables
// (DISTINCT and UNION sets, IN lists, automatic indexes), held in memory in order.
//
// An EphemeralTable is shared by the cursors opened on it (OpenEphemeral, then OpenDup);
// it is freed with the last of them. Cursors mirror BtCursor's interface and positions, so
// the VM drives both the same way. Several cursors may be open at once; a delete through
// one moves every cursor that stood on the deleted entry to the entry after it, as if that
// cursor had deleted it itself.
//
// Records are the VM's own (built by MakeRecord) but are still compared through the
// bounds-checked record code; a malformed one sets a corrupt flag instead of crashing.
//
// Threads: one thread at a time, as the statement that owns them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "storage/record.h"
#include "util/status.h"
#include "util/value.h"

namespace ostrel {

class EphemeralCursor;

class EphemeralTable {
 public:
  // keyInfo null: a rowid table; otherwise an index ordered under it (copied).
  explicit EphemeralTable(const KeyInfo* keyInfo);
  bool isIndex() const { return isIndex_; }
  int64_t count() const;
  void clear();  // every cursor goes to eof
  // Bytes held by the records (for the statement's memory accounting).
  int64_t bytes() const { return bytes_; }

 private:
  friend class EphemeralCursor;
  // Probe for seeking by an unpacked key prefix: `after` finds the first entry greater
  // than the key instead of the first not less than it.
  struct KeyProbe {
    const Value* key;
    int nKey;
    bool after;
  };
  struct RecLess {
    using is_transparent = void;
    const KeyInfo* ki;
    bool* corrupt;
    bool operator()(const std::string& a, const std::string& b) const;
    bool operator()(const std::string& a, const KeyProbe& p) const;
    bool operator()(const KeyProbe& p, const std::string& a) const;
    int cmp(const std::string& a, const KeyProbe& p) const;
  };
  bool isIndex_;
  KeyInfo keyInfo_;
  bool corrupt_ = false;
  std::map<int64_t, std::string> rows_;
  // The node of the last deleted row, kept for the next insert: a table used as a queue
  // (a row in, a row out) then neither allocates nor frees per row.
  std::map<int64_t, std::string>::node_type spareRow_;
  std::set<std::string, RecLess> keys_;
  std::vector<EphemeralCursor*> cursors_;
  int64_t bytes_ = 0;
};

class EphemeralCursor {
 public:
  explicit EphemeralCursor(std::shared_ptr<EphemeralTable> table);
  ~EphemeralCursor();
  EphemeralCursor(const EphemeralCursor&) = delete;
  EphemeralCursor& operator=(const EphemeralCursor&) = delete;

  const std::shared_ptr<EphemeralTable>& table() const { return table_; }

  Status first(bool* eof);
  Status last(bool* eof);
  Status next(bool* eof);
  Status prev(bool* eof);
  bool eof() const { return eof_; }

  // As BtCursor::seekRowid / seekKey.
  Status seekRowid(int64_t rowid, int* res);
  Status seekKey(const Value* key, int nKey, bool biasRight, int* res);

  int64_t rowid() const;
  Status payload(const uint8_t** data, uint32_t* size);

  Status insert(int64_t rowid, const uint8_t* data, uint32_t size);
  Status insertKey(const uint8_t* key, uint32_t size);
  Status deleteCurrent();
  int64_t count() const { return table_->count(); }
  // The largest rowid, or 0 when the table is empty.
  int64_t maxRowid() const;

 private:
  friend class EphemeralTable;
  using RowIt = std::map<int64_t, std::string>::iterator;
  using KeyIt = std::set<std::string, EphemeralTable::RecLess>::iterator;
  Status corruptStatus() const;
  // Called by the table before it erases an entry this cursor may stand on.
  void onErase(RowIt r, KeyIt k, bool isIndex);

  std::shared_ptr<EphemeralTable> table_;
  RowIt rowIt_;
  KeyIt keyIt_;
  bool eof_ = true;
  // The entry the cursor stood on was deleted: the iterator now points at the entry that
  // followed it (or the end), so next() stays there and prev() moves back once.
  bool deleted_ = false;
};

}  // namespace ostrel
