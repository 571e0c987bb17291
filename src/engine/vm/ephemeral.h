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
// A rowid table starts as a queue: while rows arrive in rowid order and leave from either end
// (a recursive query's work list, a materialised subquery read once), they are held in a ring
// of slots in rowid order and every operation is a step of an index, without a tree node per
// row. The first insert out of order or delete from the middle moves the rows into an ordered
// map, and the table stays a map until it is cleared. Cursors see the same positions either way.
//
// Records are the VM's own (built by MakeRecord) but are still compared through the
// bounds-checked record code; a malformed one sets a corrupt flag instead of crashing.
//
// Threads: one thread at a time, as the statement that owns them.
#pragma once

#include <cstdint>
#include <cstring>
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
  // A row of the queue form. Slots keep their record's buffer when the row leaves (small ones
  // only), so that a queue that takes a row in for each row out allocates nothing per row.
  struct QueueRow {
    static constexpr uint32_t kInline = 40;
    int64_t rowid = 0;
    uint32_t size = 0;
    uint32_t cap = kInline;        // bytes the record may take without a new buffer
    std::unique_ptr<char[]> heap;  // the record when it does not fit in place
    char inl[kInline];
    const char* data() const { return heap ? heap.get() : inl; }
    void assign(const uint8_t* d, uint32_t n);
    // Gives back a large buffer (one over kKeptRecord).
    void trim() {
      if (cap > kKeptRecord) {
        heap.reset();
        cap = kInline;
      }
    }
  };
  // The queue form: rows at absolute positions [head_, tail_), in rowid order, position k in
  // slot k & (ring_.size() - 1); the ring's size is zero or a power of two.
  static constexpr size_t kKeptRecord = 256;
  bool queued_ = true;
  std::vector<QueueRow> ring_;
  uint64_t head_ = 0;
  uint64_t tail_ = 0;
  QueueRow& at(uint64_t k) { return ring_[size_t(k & (ring_.size() - 1))]; }
  const QueueRow& at(uint64_t k) const { return ring_[size_t(k & (ring_.size() - 1))]; }
  // The first position in the queue whose rowid is >= rowid (tail_ when none is).
  uint64_t queueLowerBound(int64_t rowid) const;
  // Appends a row after the last one (rowid larger than every rowid held).
  void queuePush(int64_t rowid, const uint8_t* data, uint32_t size);
  // Moves the rows into the map form, and every cursor with them.
  void toMap();
  // The map form.
  std::map<int64_t, std::string> rows_;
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

  [[gnu::always_inline]] Status first(bool* eof) {
    EphemeralTable& t = *table_;
    if (t.queued_ && !t.isIndex_) {
      // The queue form inline: a recursive query rewinds its queue for every row.
      deleted_ = false;
      eof_ = t.head_ == t.tail_;
      pos_ = eof_ ? kEnd : t.head_;
      *eof = eof_;
      return Status();
    }
    return firstSlow(eof);
  }
  Status last(bool* eof);
  Status next(bool* eof);
  Status prev(bool* eof);
  bool eof() const { return eof_; }

  // As BtCursor::seekRowid / seekKey.
  Status seekRowid(int64_t rowid, int* res);
  Status seekKey(const Value* key, int nKey, bool biasRight, int* res);

  [[gnu::always_inline]] int64_t rowid() const {
    if (eof_ || table_->isIndex_ || deleted_) return 0;
    return table_->queued_ ? table_->at(pos_).rowid : rowIt_->first;
  }
  [[gnu::always_inline]] Status payload(const uint8_t** data, uint32_t* size) {
    const EphemeralTable& t = *table_;
    if (!eof_ && !deleted_ && !t.isIndex_ && t.queued_) {
      const EphemeralTable::QueueRow& r = t.at(pos_);
      *data = reinterpret_cast<const uint8_t*>(r.data());
      *size = r.size;
      return Status();
    }
    return payloadSlow(data, size);
  }

  [[gnu::always_inline]] Status insert(int64_t rowid, const uint8_t* data, uint32_t size) {
    EphemeralTable& t = *table_;
    if (t.queued_ && !t.isIndex_ && t.tail_ - t.head_ < t.ring_.size() &&
        (t.head_ == t.tail_ || t.at(t.tail_ - 1).rowid < rowid)) {
      // Appended to the queue in a free slot whose buffer holds it: inline, as a recursive
      // query adds a row to its queue for every row it takes.
      EphemeralTable::QueueRow& slot = t.at(t.tail_);
      if (size <= slot.cap) {
        slot.rowid = rowid;
        slot.size = size;
        if (size > 0) memcpy(slot.heap ? slot.heap.get() : slot.inl, data, size);
        ++t.tail_;
        t.bytes_ += int64_t(size);
        pos_ = t.tail_ - 1;
        eof_ = false;
        deleted_ = false;
        return Status();
      }
    }
    return insertSlow(rowid, data, size);
  }
  Status insertKey(const uint8_t* key, uint32_t size);
  Status deleteCurrent() {
    EphemeralTable& t = *table_;
    if (t.queued_ && !t.isIndex_ && !eof_ && !deleted_ && pos_ == t.head_ &&
        t.cursors_.size() == 1) {
      // The head of a queue taken by its only cursor (a recursive query's next row):
      // inline. The cursor moves to the row after it, or past the end.
      EphemeralTable::QueueRow& row = t.at(pos_);
      t.bytes_ -= int64_t(row.size);
      row.trim();
      ++t.head_;
      deleted_ = true;
      if (t.head_ == t.tail_) {
        t.head_ = t.tail_ = 0;
        pos_ = kEnd;
        eof_ = true;
      } else {
        ++pos_;
      }
      return Status();
    }
    return deleteSlow();
  }
  int64_t count() const { return table_->count(); }
  // The largest rowid, or 0 when the table is empty.
  [[gnu::always_inline]] int64_t maxRowid() const {
    const EphemeralTable& t = *table_;
    if (t.isIndex_) return 0;
    if (t.queued_) return t.head_ == t.tail_ ? 0 : t.at(t.tail_ - 1).rowid;
    if (t.rows_.empty()) return 0;
    return t.rows_.rbegin()->first;
  }

 private:
  Status firstSlow(bool* eof);
  Status deleteSlow();
  Status insertSlow(int64_t rowid, const uint8_t* data, uint32_t size);
  Status payloadSlow(const uint8_t** data, uint32_t* size);
  friend class EphemeralTable;
  using RowIt = std::map<int64_t, std::string>::iterator;
  using KeyIt = std::set<std::string, EphemeralTable::RecLess>::iterator;
  Status corruptStatus() const;
  // Called by the table before it erases an entry this cursor may stand on.
  void onErase(RowIt r, KeyIt k, bool isIndex);

  // Cursor positions in the queue form: an absolute position, or kEnd past the last row.
  static constexpr uint64_t kEnd = ~uint64_t(0);

  std::shared_ptr<EphemeralTable> table_;
  uint64_t pos_ = kEnd;  // the queue form
  RowIt rowIt_;          // the map form
  KeyIt keyIt_;
  bool eof_ = true;
  // The entry the cursor stood on was deleted: the iterator now points at the entry that
  // followed it (or the end), so next() stays there and prev() moves back once.
  bool deleted_ = false;
};

}  // namespace ostrel
