// record.h: the record format (a row or an index key as bytes), collations, and the value
// order used by index trees, sorting and comparison.
//
// A record is a header (its own length, then one type code per column) followed by the
// column bodies; docs/file-format.md gives the bytes. RecordReader decodes lazily: reading
// column 7 parses the header up to column 7 and touches no body but column 7's.
//
// Value order: NULL < numbers (integers and floats compared by value) < text (by collation)
// < blob (memcmp, then length).
//
// Records come from files and are untrusted: every decode checks bounds and reports a
// malformed record by returning false / OSTREL_RC_CORRUPT; nothing reads past `size`.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "util/value.h"

namespace ostrel {

// A collation: compares two UTF-8 texts. Built-ins BINARY, NOCASE (ASCII letters folded)
// and RTRIM (trailing blanks ignored); user collations come from ostrel3_create_collation.
struct Collation {
  std::string name;
  int (*cmp)(void* arg, int n1, const void* z1, int n2, const void* z2) = nullptr;
  void* arg = nullptr;
};
const Collation* collationBinary();
const Collation* collationNocase();
const Collation* collationRtrim();
// One of the three built-ins by name (ASCII case ignored), or null.
const Collation* builtinCollation(const char* name);

// How the columns of a key compare: collation (null means BINARY) and direction per column.
// Index keys hold the indexed columns followed by the rowid; nField counts them all.
struct KeyInfo {
  int nField = 0;
  std::vector<const Collation*> coll;  // size nField (may be shorter: BINARY for the rest)
  std::vector<uint8_t> desc;           // 1 = descending; size nField (or shorter: ASC)
};

// Compares two values in the value order; coll applies when both are text (null: BINARY).
int compareValues(const Value& a, const Value& b, const Collation* coll);

// Appends the encoding of vals[0..n) to out. Returns false on NOMEM or when the record would
// exceed the 1 GB value limit.
bool encodeRecord(const Value* vals, int n, std::string& out);
// Size in bytes encodeRecord would produce.
int64_t encodedRecordSize(const Value* vals, int n);

// Lazy reader over one record's bytes (not copied: they must stay valid while in use).
class RecordReader {
 public:
  // Returns false when the header is malformed (CORRUPT).
  bool init(const uint8_t* data, uint32_t size);
  int columnCount() const { return nCol_; }
  // Decodes column i into out. A column past the end of the record reads as NULL (a table
  // that gained a column with ALTER TABLE). Text and blobs reference the record's bytes
  // (Value::kEphemeral). Returns false when the record is malformed.
  bool column(int i, Value& out);

 private:
  bool parseHeaderTo(int i);
  const uint8_t* data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t headerSize_ = 0;
  uint32_t headerPos_ = 0;  // how far the header has been parsed
  uint32_t bodyPos_ = 0;    // body offset of the next unparsed column
  int nCol_ = 0;            // columns in the header (counted at init)
  std::vector<uint64_t> types_;
  std::vector<uint32_t> offsets_;
};

// Compares record a with the unpacked key key[0..nKey) (nKey may be fewer than the record's
// columns: a prefix compare, equal when the prefix matches). Returns <0, 0, >0; on a
// malformed record sets *corrupt (if not null) and returns 0.
int compareRecordToKey(const uint8_t* a, uint32_t na, const Value* key, int nKey,
                       const KeyInfo& ki, bool* corrupt);
// Compares records against one unpacked key, with the same results as compareRecordToKey.
// The key's shape is examined once (init): its leading fields that are integers, or texts
// under the binary collation, compare against a record's bytes directly, without walking
// the record through the general code. Whatever that direct compare does not settle (a
// record field of another kind, a long header, a tie on a key field past those, a record
// that looks malformed) is left to compareRecordToKey, which also reports corruption.
class KeyComparer {
 public:
  // key and ki must stay valid while the comparer is in use.
  void init(const Value* key, int nKey, const KeyInfo& ki);
  // As compareRecordToKey(a, na, key, nKey, ki, corrupt).
  int compare(const uint8_t* a, uint32_t na, bool* corrupt) const {
    int c;
    if (nFast_ > 0 && quick(a, na, &c)) return c;
    return compareRecordToKey(a, na, key_, nKey_, *ki_, corrupt);
  }

  // The key's first field when it is an integer compared in ascending order: the shape
  // whose place among a page's keys can be guessed from the first and last of them.
  bool leadInt(int64_t* v) const {
    if (nFast_ == 0 || kind_[0] != kInt || desc_[0]) return false;
    *v = int_[0];
    return true;
  }
  // The first field of record a when it is an integer (false for another type, or for a
  // record that does not look sound: the caller then does without).
  static bool recordLeadInt(const uint8_t* a, uint32_t na, int64_t* v) {
    if (na < 2 || a[0] >= 0x80 || a[0] < 2 || a[0] > na) return false;
    const uint32_t t = a[1];
    if (t == 8 || t == 9) {
      *v = int64_t(t - 8);
      return true;
    }
    if (t < 1 || t > 6) return false;
    static constexpr uint8_t kLen[7] = {0, 1, 2, 3, 4, 6, 8};
    const uint32_t len = kLen[t];
    if (len > na - a[0]) return false;
    const uint8_t* p = a + a[0];
    uint64_t x = (p[0] & 0x80) ? ~uint64_t(0) : 0;
    for (uint32_t k = 0; k < len; ++k) x = (x << 8) | p[k];
    *v = int64_t(x);
    return true;
  }

 private:
  static constexpr int kMaxFast = 4;
  enum Kind : uint8_t { kInt, kText };
  // True with *out when the leading fields settle the comparison.
  __attribute__((always_inline)) inline bool quick(const uint8_t* a, uint32_t na, int* out) const;
  const Value* key_ = nullptr;
  int nKey_ = 0;
  const KeyInfo* ki_ = nullptr;
  int nFast_ = 0;  // leading key fields of a fast kind (at most kMaxFast)
  // Per fast field (set by init, left uninitialised past nFast_: a comparer is made per seek).
  Kind kind_[kMaxFast];
  bool desc_[kMaxFast];
  int64_t int_[kMaxFast];
  const uint8_t* text_[kMaxFast];
  uint32_t textLen_[kMaxFast];
};

__attribute__((always_inline)) inline bool KeyComparer::quick(const uint8_t* a, uint32_t na,
                                                              int* out) const {
  // A one-byte header length, within the record.
  if (na == 0) return false;
  const uint32_t hs = a[0];
  if (hs >= 0x80 || hs > na) return false;
  uint32_t hp = 1, bp = hs;
  for (int i = 0; i < nFast_; ++i) {
    if (hp >= hs) return false;  // the record ends before the key: NULLs, the general way
    uint32_t t = a[hp];
    if (t < 0x80) {
      ++hp;
    } else if (hp + 1 < hs && a[hp + 1] < 0x80) {
      t = ((t & 0x7f) << 7) | a[hp + 1];
      hp += 2;
    } else {
      return false;
    }
    int c;
    if (t == 0) {
      c = -1;  // NULL sorts before numbers and texts
    } else if (kind_[i] == kInt) {
      int64_t v;
      if (t <= 6) {
        static constexpr uint8_t kLen[7] = {0, 1, 2, 3, 4, 6, 8};
        const uint32_t len = kLen[t];
        if (len > na - bp) return false;
        const uint8_t* p = a + bp;
        uint64_t x = (p[0] & 0x80) ? ~uint64_t(0) : 0;
        for (uint32_t k = 0; k < len; ++k) x = (x << 8) | p[k];
        v = int64_t(x);
        bp += len;
      } else if (t == 8 || t == 9) {
        v = int64_t(t - 8);
      } else {
        return false;
      }
      c = v < int_[i] ? -1 : (v > int_[i] ? 1 : 0);
    } else {
      if (t < 13 || !(t & 1)) return false;
      const uint32_t len = (t - 13) / 2;
      if (len > na - bp) return false;
      const uint32_t n = len < textLen_[i] ? len : textLen_[i];
      c = n ? std::memcmp(a + bp, text_[i], n) : 0;
      if (c == 0) c = len < textLen_[i] ? -1 : (len > textLen_[i] ? 1 : 0);
      c = c < 0 ? -1 : (c > 0 ? 1 : 0);
      bp += len;
    }
    if (c) {
      *out = desc_[i] ? -c : c;
      return true;
    }
  }
  if (nFast_ < nKey_) return false;  // tied on the fast fields; the rest the general way
  *out = 0;
  return true;
}

// Compares two records column by column under ki.
int compareRecords(const uint8_t* a, uint32_t na, const uint8_t* b, uint32_t nb,
                   const KeyInfo& ki, bool* corrupt);
// Compares the first nField columns of two records under ki (a column missing from a
// record reads as NULL); equal when those columns are. Malformed records as above.
int compareRecordPrefix(const uint8_t* a, uint32_t na, const uint8_t* b, uint32_t nb, int nField,
                        const KeyInfo& ki, bool* corrupt);

}  // namespace ostrel
