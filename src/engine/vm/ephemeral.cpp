// ephemeral.cpp: in-memory temporary tables and their cursors (see ephemeral.h).
#include "vm/ephemeral.h"

#include <algorithm>
#include <cstring>

namespace ostrel {

bool EphemeralTable::RecLess::operator()(const std::string& a, const std::string& b) const {
  return compareRecords(reinterpret_cast<const uint8_t*>(a.data()), uint32_t(a.size()),
                        reinterpret_cast<const uint8_t*>(b.data()), uint32_t(b.size()), *ki,
                        corrupt) < 0;
}

int EphemeralTable::RecLess::cmp(const std::string& a, const KeyProbe& p) const {
  return compareRecordToKey(reinterpret_cast<const uint8_t*>(a.data()), uint32_t(a.size()), p.key,
                            p.nKey, *ki, corrupt);
}

bool EphemeralTable::RecLess::operator()(const std::string& a, const KeyProbe& p) const {
  int c = cmp(a, p);
  return p.after ? c <= 0 : c < 0;
}

bool EphemeralTable::RecLess::operator()(const KeyProbe& p, const std::string& a) const {
  int c = cmp(a, p);
  return p.after ? c > 0 : c >= 0;
}

EphemeralTable::EphemeralTable(const KeyInfo* keyInfo)
    : isIndex_(keyInfo != nullptr),
      keyInfo_(keyInfo ? *keyInfo : KeyInfo()),
      keys_(RecLess{&keyInfo_, &corrupt_}) {}

int64_t EphemeralTable::count() const {
  if (isIndex_) return int64_t(keys_.size());
  return queued_ ? int64_t(tail_ - head_) : int64_t(rows_.size());
}

void EphemeralTable::clear() {
  rows_.clear();
  keys_.clear();
  for (uint64_t k = head_; k < tail_; ++k) {
    // Slots keep small buffers for the rows to come; large ones are given back.
    at(k).trim();
  }
  queued_ = true;
  head_ = tail_ = 0;
  bytes_ = 0;
  for (EphemeralCursor* c : cursors_) {
    c->eof_ = true;
    c->deleted_ = false;
    c->pos_ = EphemeralCursor::kEnd;
    c->rowIt_ = rows_.end();
    c->keyIt_ = keys_.end();
  }
}

void EphemeralTable::QueueRow::assign(const uint8_t* d, uint32_t n) {
  if (n > cap) {
    heap.reset(new char[n]);
    cap = n;
  }
  if (n > 0) memcpy(heap ? heap.get() : inl, d, n);
  size = n;
}

uint64_t EphemeralTable::queueLowerBound(int64_t rowid) const {
  uint64_t lo = head_;
  uint64_t hi = tail_;
  while (lo < hi) {
    uint64_t mid = lo + (hi - lo) / 2;
    if (at(mid).rowid < rowid) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

void EphemeralTable::queuePush(int64_t rowid, const uint8_t* data, uint32_t size) {
  const uint64_t n = tail_ - head_;
  if (n == ring_.size()) {
    // Full: a ring twice the size, each row in its slot for the new size.
    std::vector<QueueRow> bigger(ring_.empty() ? 16 : ring_.size() * 2);
    const uint64_t mask = bigger.size() - 1;
    for (uint64_t k = head_; k < tail_; ++k) bigger[size_t(k & mask)] = std::move(at(k));
    ring_.swap(bigger);
  }
  QueueRow& slot = at(tail_);
  slot.rowid = rowid;
  slot.assign(data, size);
  ++tail_;
}

void EphemeralTable::toMap() {
  if (!queued_) return;
  // The map iterator of each queued row, by its place in the queue, for the cursors.
  std::vector<std::map<int64_t, std::string>::iterator> its;
  its.reserve(size_t(tail_ - head_));
  for (uint64_t k = head_; k < tail_; ++k) {
    QueueRow& r = at(k);
    its.push_back(rows_.emplace_hint(rows_.end(), r.rowid, std::string(r.data(), r.size)));
  }
  for (EphemeralCursor* c : cursors_) {
    if (c->pos_ == EphemeralCursor::kEnd || c->pos_ < head_ || c->pos_ >= tail_) {
      c->rowIt_ = rows_.end();
    } else {
      c->rowIt_ = its[size_t(c->pos_ - head_)];
    }
    c->pos_ = EphemeralCursor::kEnd;
  }
  std::vector<QueueRow>().swap(ring_);
  head_ = tail_ = 0;
  queued_ = false;
}

EphemeralCursor::EphemeralCursor(std::shared_ptr<EphemeralTable> table) : table_(std::move(table)) {
  pos_ = kEnd;
  rowIt_ = table_->rows_.end();
  keyIt_ = table_->keys_.end();
  table_->cursors_.push_back(this);
}

EphemeralCursor::~EphemeralCursor() {
  auto& v = table_->cursors_;
  v.erase(std::remove(v.begin(), v.end(), this), v.end());
}

Status EphemeralCursor::corruptStatus() const {
  return Status(OSTREL_RC_CORRUPT, "malformed record in a temporary table");
}

Status EphemeralCursor::firstSlow(bool* eof) {
  deleted_ = false;
  if (table_->isIndex_) {
    keyIt_ = table_->keys_.begin();
    eof_ = keyIt_ == table_->keys_.end();
  } else if (table_->queued_) {
    eof_ = table_->head_ == table_->tail_;
    pos_ = eof_ ? kEnd : table_->head_;
  } else {
    rowIt_ = table_->rows_.begin();
    eof_ = rowIt_ == table_->rows_.end();
  }
  *eof = eof_;
  return Status();
}

Status EphemeralCursor::last(bool* eof) {
  deleted_ = false;
  if (table_->isIndex_) {
    eof_ = table_->keys_.empty();
    if (!eof_) keyIt_ = std::prev(table_->keys_.end());
  } else if (table_->queued_) {
    eof_ = table_->head_ == table_->tail_;
    pos_ = eof_ ? kEnd : table_->tail_ - 1;
  } else {
    eof_ = table_->rows_.empty();
    if (!eof_) rowIt_ = std::prev(table_->rows_.end());
  }
  *eof = eof_;
  return Status();
}

Status EphemeralCursor::next(bool* eof) {
  if (deleted_) {
    deleted_ = false;
    // Already on the entry that followed the deleted one.
    *eof = eof_;
    return Status();
  }
  if (eof_) {
    *eof = true;
    return Status();
  }
  if (table_->isIndex_) {
    ++keyIt_;
    eof_ = keyIt_ == table_->keys_.end();
  } else if (table_->queued_) {
    ++pos_;
    eof_ = pos_ >= table_->tail_;
    if (eof_) pos_ = kEnd;
  } else {
    ++rowIt_;
    eof_ = rowIt_ == table_->rows_.end();
  }
  *eof = eof_;
  return Status();
}

Status EphemeralCursor::prev(bool* eof) {
  bool fromFollower = deleted_;
  deleted_ = false;
  if (eof_ && !fromFollower) {
    *eof = true;
    return Status();
  }
  if (table_->isIndex_) {
    if (keyIt_ == table_->keys_.begin()) {
      eof_ = true;
    } else {
      --keyIt_;
      eof_ = false;
    }
  } else if (table_->queued_) {
    // From past the end (a deleted last row) the step back is onto the last row.
    const EphemeralTable& t = *table_;
    uint64_t from = pos_ == kEnd ? t.tail_ : pos_;
    if (from <= t.head_) {
      eof_ = true;
      pos_ = kEnd;
    } else {
      pos_ = from - 1;
      eof_ = false;
    }
  } else {
    if (rowIt_ == table_->rows_.begin()) {
      eof_ = true;
    } else {
      --rowIt_;
      eof_ = false;
    }
  }
  *eof = eof_;
  return Status();
}

Status EphemeralCursor::seekRowid(int64_t rowid, int* res) {
  deleted_ = false;
  EphemeralTable& t = *table_;
  if (t.queued_) {
    if (t.head_ == t.tail_) {
      eof_ = true;
      pos_ = kEnd;
      *res = 1;
      return Status();
    }
    pos_ = t.queueLowerBound(rowid);
    eof_ = false;
    if (pos_ != t.tail_ && t.at(pos_).rowid == rowid) {
      *res = 0;
    } else if (pos_ != t.tail_) {
      *res = 1;
    } else {
      --pos_;
      *res = -1;
    }
    return Status();
  }
  auto& rows = t.rows_;
  if (rows.empty()) {
    eof_ = true;
    *res = 1;
    return Status();
  }
  rowIt_ = rows.lower_bound(rowid);
  eof_ = false;
  if (rowIt_ != rows.end() && rowIt_->first == rowid) {
    *res = 0;
  } else if (rowIt_ != rows.end()) {
    *res = 1;
  } else {
    --rowIt_;
    *res = -1;
  }
  return Status();
}

Status EphemeralCursor::seekKey(const Value* key, int nKey, bool biasRight, int* res) {
  deleted_ = false;
  auto& keys = table_->keys_;
  if (keys.empty()) {
    eof_ = true;
    *res = 1;
    return Status();
  }
  EphemeralTable& t = *table_;
  t.corrupt_ = false;
  EphemeralTable::KeyProbe probe{key, nKey, biasRight};
  auto cmp = [&](const std::string& rec) { return t.keys_.key_comp().cmp(rec, probe); };
  // The first entry whose prefix compares >= key (> key for biasRight). A key past the last
  // entry (keys that arrive in order, as a UNION's new rows mostly do) is settled by one
  // comparison with the last entry instead of a search.
  const KeyIt lastIt = std::prev(keys.end());
  const int lastCmp = cmp(*lastIt);
  KeyIt it = (biasRight ? lastCmp <= 0 : lastCmp < 0) ? keys.end() : keys.lower_bound(probe);
  eof_ = false;
  if (biasRight) {
    if (it != keys.begin() && (std::prev(it) == lastIt ? lastCmp : cmp(*std::prev(it))) == 0) {
      keyIt_ = std::prev(it);
      *res = 0;
    } else if (it != keys.end()) {
      keyIt_ = it;
      *res = 1;
    } else {
      keyIt_ = std::prev(it);
      *res = -1;
    }
  } else {
    if (it != keys.end() && cmp(*it) == 0) {
      keyIt_ = it;
      *res = 0;
    } else if (it != keys.end()) {
      keyIt_ = it;
      *res = 1;
    } else {
      keyIt_ = std::prev(it);
      *res = -1;
    }
  }
  if (t.corrupt_) return corruptStatus();
  return Status();
}

Status EphemeralCursor::payloadSlow(const uint8_t** data, uint32_t* size) {
  if (eof_ || deleted_) {
    *data = nullptr;
    *size = 0;
    return Status(OSTREL_RC_INTERNAL, "temporary table cursor has no current row");
  }
  const EphemeralTable& t = *table_;
  if (!t.isIndex_ && t.queued_) {
    const EphemeralTable::QueueRow& r = t.at(pos_);
    *data = reinterpret_cast<const uint8_t*>(r.data());
    *size = r.size;
    return Status();
  }
  const std::string& s = t.isIndex_ ? *keyIt_ : rowIt_->second;
  *data = reinterpret_cast<const uint8_t*>(s.data());
  *size = uint32_t(s.size());
  return Status();
}

Status EphemeralCursor::insertSlow(int64_t rowid, const uint8_t* data, uint32_t size) {
  EphemeralTable& t = *table_;
  if (t.isIndex_) return Status(OSTREL_RC_INTERNAL, "rowid insert into a temporary index");
  if (t.queued_) {
    if (t.head_ == t.tail_ || t.at(t.tail_ - 1).rowid < rowid) {
      t.queuePush(rowid, data, size);
      t.bytes_ += int64_t(size);
      pos_ = t.tail_ - 1;
      eof_ = false;
      deleted_ = false;
      return Status();
    }
    uint64_t k = t.queueLowerBound(rowid);
    if (t.at(k).rowid == rowid) {
      // The same rowid again: the record is replaced in place.
      EphemeralTable::QueueRow& row = t.at(k);
      t.bytes_ += int64_t(size) - int64_t(row.size);
      row.assign(data, size);
      pos_ = k;
      eof_ = false;
      deleted_ = false;
      return Status();
    }
    // Out of order: from here on an ordered map.
    t.toMap();
  }
  auto& rows = t.rows_;
  // Rows mostly arrive in rowid order: then the place is the end, without a search.
  auto it = (rows.empty() || rows.rbegin()->first < rowid) ? rows.end() : rows.lower_bound(rowid);
  if (it != rows.end() && it->first == rowid) {
    t.bytes_ -= int64_t(it->second.size());
  } else {
    it = rows.emplace_hint(it, rowid, std::string());
  }
  it->second.assign(reinterpret_cast<const char*>(data), size);
  t.bytes_ += int64_t(size);
  rowIt_ = it;
  eof_ = false;
  deleted_ = false;
  return Status();
}

Status EphemeralCursor::insertKey(const uint8_t* key, uint32_t size) {
  if (!table_->isIndex_) return Status(OSTREL_RC_INTERNAL, "key insert into a temporary table");
  auto& keys = table_->keys_;
  table_->corrupt_ = false;
  std::string rec(reinterpret_cast<const char*>(key), size);
  // One search for the place: after the last entry (keys that arrive in order) by one
  // comparison, otherwise the first entry not less than the key, which is the key itself
  // when it is there already, and the hint for inserting it when it is not.
  const auto& less = keys.key_comp();
  auto it = keys.end();
  bool found = false;
  if (!keys.empty() && !less(*keys.rbegin(), rec)) {
    it = keys.lower_bound(rec);
    found = it != keys.end() && !less(rec, *it);
  }
  if (table_->corrupt_) return corruptStatus();
  if (found) {
    // Equal under the key order: replace the bytes in place (the order is unchanged).
    table_->bytes_ += int64_t(size) - int64_t(it->size());
    const_cast<std::string&>(*it) = std::move(rec);
  } else {
    it = keys.emplace_hint(it, std::move(rec));
    table_->bytes_ += int64_t(size);
    if (table_->corrupt_) return corruptStatus();
  }
  keyIt_ = it;
  eof_ = false;
  deleted_ = false;
  return Status();
}

void EphemeralCursor::onErase(RowIt r, KeyIt k, bool isIndex) {
  // A cursor already moved by an earlier delete moves on again when its new entry goes.
  if (eof_) return;
  if (isIndex ? keyIt_ == k : rowIt_ == r) {
    if (isIndex) {
      keyIt_ = std::next(k);
      eof_ = keyIt_ == table_->keys_.end();
    } else {
      rowIt_ = std::next(r);
      eof_ = rowIt_ == table_->rows_.end();
    }
    deleted_ = true;
  }
}

Status EphemeralCursor::deleteSlow() {
  if (eof_ || deleted_) return Status(OSTREL_RC_INTERNAL, "delete without a current row");
  EphemeralTable& t = *table_;
  if (t.queued_ && !t.isIndex_) {
    const uint64_t k = pos_;
    if (k == t.head_ || k + 1 == t.tail_) {
      // From either end of the queue: every cursor on the row (this one included, and one
      // already moved onto it by an earlier delete) moves to the row after it, or past the end.
      const uint64_t follower = k + 1 < t.tail_ ? k + 1 : kEnd;
      for (EphemeralCursor* c : t.cursors_) {
        if (c->pos_ != k) continue;
        c->pos_ = follower;
        c->eof_ = follower == kEnd;
        c->deleted_ = true;
      }
      EphemeralTable::QueueRow& row = t.at(k);
      t.bytes_ -= int64_t(row.size);
      // A large record's buffer is not kept behind the table's back.
      row.trim();
      if (k == t.head_) {
        ++t.head_;
      } else {
        --t.tail_;
      }
      if (t.head_ == t.tail_) t.head_ = t.tail_ = 0;
      return Status();
    }
    // From the middle: from here on an ordered map.
    t.toMap();
  }
  // Every cursor on the entry (this one included) moves to the entry after it first.
  RowIt r = rowIt_;
  KeyIt k = keyIt_;
  for (EphemeralCursor* c : t.cursors_) c->onErase(r, k, t.isIndex_);
  if (t.isIndex_) {
    t.bytes_ -= int64_t(k->size());
    t.keys_.erase(k);
  } else {
    t.bytes_ -= int64_t(r->second.size());
    t.rows_.erase(r);
  }
  return Status();
}

}  // namespace ostrel
