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
// Compares two records column by column under ki.
int compareRecords(const uint8_t* a, uint32_t na, const uint8_t* b, uint32_t nb,
                   const KeyInfo& ki, bool* corrupt);
// Compares the first nField columns of two records under ki (a column missing from a
// record reads as NULL); equal when those columns are. Malformed records as above.
int compareRecordPrefix(const uint8_t* a, uint32_t na, const uint8_t* b, uint32_t nb, int nField,
                        const KeyInfo& ki, bool* corrupt);

}  // namespace ostrel
