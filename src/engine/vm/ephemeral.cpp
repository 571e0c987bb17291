// ephemeral.cpp: in-memory temporary tables and their cursors (see ephemeral.h).
#include "vm/ephemeral.h"

#include <algorithm>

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
  return isIndex_ ? int64_t(keys_.size()) : int64_t(rows_.size());
}

void EphemeralTable::clear() {
  rows_.clear();
  keys_.clear();
  spareRow_ = {};
  bytes_ = 0;
  for (EphemeralCursor* c : cursors_) {
    c->eof_ = true;
    c->deleted_ = false;
    c->rowIt_ = rows_.end();
    c->keyIt_ = keys_.end();
  }
}

EphemeralCursor::EphemeralCursor(std::shared_ptr<EphemeralTable> table) : table_(std::move(table)) {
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

Status EphemeralCursor::first(bool* eof) {
  deleted_ = false;
  if (table_->isIndex_) {
    keyIt_ = table_->keys_.begin();
    eof_ = keyIt_ == table_->keys_.end();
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
  auto& rows = table_->rows_;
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
  // The first entry whose prefix compares >= key (> key for biasRight).
  KeyIt it = keys.lower_bound(probe);
  eof_ = false;
  if (biasRight) {
    if (it != keys.begin() && cmp(*std::prev(it)) == 0) {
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

int64_t EphemeralCursor::rowid() const {
  if (eof_ || table_->isIndex_ || deleted_) return 0;
  return rowIt_->first;
}

Status EphemeralCursor::payload(const uint8_t** data, uint32_t* size) {
  if (eof_ || deleted_) {
    *data = nullptr;
    *size = 0;
    return Status(OSTREL_RC_INTERNAL, "temporary table cursor has no current row");
  }
  const std::string& s = table_->isIndex_ ? *keyIt_ : rowIt_->second;
  *data = reinterpret_cast<const uint8_t*>(s.data());
  *size = uint32_t(s.size());
  return Status();
}

Status EphemeralCursor::insert(int64_t rowid, const uint8_t* data, uint32_t size) {
  if (table_->isIndex_) return Status(OSTREL_RC_INTERNAL, "rowid insert into a temporary index");
  auto& rows = table_->rows_;
  // Rows mostly arrive in rowid order: then the place is the end, without a search.
  auto it = (rows.empty() || rows.rbegin()->first < rowid) ? rows.end() : rows.lower_bound(rowid);
  if (it != rows.end() && it->first == rowid) {
    table_->bytes_ -= int64_t(it->second.size());
  } else if (!table_->spareRow_.empty()) {
    table_->spareRow_.key() = rowid;
    it = rows.insert(it, std::move(table_->spareRow_));
  } else {
    it = rows.emplace_hint(it, rowid, std::string());
  }
  it->second.assign(reinterpret_cast<const char*>(data), size);
  table_->bytes_ += int64_t(size);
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
  auto it = keys.find(rec);
  if (table_->corrupt_) return corruptStatus();
  if (it != keys.end()) {
    // Equal under the key order: replace the bytes in place (the order is unchanged).
    table_->bytes_ += int64_t(size) - int64_t(it->size());
    const_cast<std::string&>(*it) = std::move(rec);
  } else {
    it = keys.insert(std::move(rec)).first;
    table_->bytes_ += int64_t(size);
    if (table_->corrupt_) return corruptStatus();
  }
  keyIt_ = it;
  eof_ = false;
  deleted_ = false;
  return Status();
}

void EphemeralCursor::onErase(RowIt r, KeyIt k, bool isIndex) {
  if (eof_ || deleted_) return;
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

Status EphemeralCursor::deleteCurrent() {
  if (eof_ || deleted_) return Status(OSTREL_RC_INTERNAL, "delete without a current row");
  EphemeralTable& t = *table_;
  // Every cursor on the entry (this one included) moves to the entry after it first.
  RowIt r = rowIt_;
  KeyIt k = keyIt_;
  for (EphemeralCursor* c : t.cursors_) c->onErase(r, k, t.isIndex_);
  if (t.isIndex_) {
    t.bytes_ -= int64_t(k->size());
    t.keys_.erase(k);
  } else {
    t.bytes_ -= int64_t(r->second.size());
    t.spareRow_ = t.rows_.extract(r);
    // A large record's buffer is not kept behind the table's back.
    if (t.spareRow_.mapped().capacity() > 4096) t.spareRow_ = {};
  }
  return Status();
}

int64_t EphemeralCursor::maxRowid() const {
  if (table_->isIndex_ || table_->rows_.empty()) return 0;
  return table_->rows_.rbegin()->first;
}

}  // namespace ostrel
