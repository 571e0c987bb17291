// record.cpp: the record format, the value order and the built-in collations.
//
// Layout (docs/file-format.md, "Records"): varint header length (counting itself), one
// varint type code per column, then the bodies in column order. Type codes: 0 NULL; 1..6
// big-endian two's-complement integers of 1, 2, 3, 4, 6, 8 bytes; 7 a big-endian IEEE
// double; 8 the integer 0; 9 the integer 1; 10 and 11 unused (malformed); N >= 12 even a
// blob of (N-12)/2 bytes; N >= 13 odd a text of (N-13)/2 bytes.
//
// Decode and compare run once per row: they allocate nothing, build no strings and check
// every length against the record's size before touching a byte.
#include "storage/record.h"

#include <cstring>
#include <new>

#include "util/varint.h"

namespace ostrel {

namespace {

constexpr uint64_t kIntSizes[7] = {0, 1, 2, 3, 4, 6, 8};

// Body length of a type code, or UINT64_MAX for the unused codes 10 and 11 and for lengths
// beyond the value limit.
inline uint64_t serialSize(uint64_t t) {
  if (t >= 12) {
    uint64_t len = (t - 12) / 2;
    return len > uint64_t(kMaxValueLength) ? UINT64_MAX : len;
  }
  if (t <= 6) return kIntSizes[t];
  if (t == 7) return 8;
  if (t <= 9) return 0;
  return UINT64_MAX;
}

inline uint64_t serialTypeOf(const Value& v, uint64_t* bodyLen) {
  switch (v.type()) {
    case OSTREL_TYPE_INTEGER: {
      int64_t i = v.i();
      if (i == 0) return *bodyLen = 0, 8;
      if (i == 1) return *bodyLen = 0, 9;
      uint64_t u = i < 0 ? ~uint64_t(i) : uint64_t(i);  // magnitude bits below the sign
      if (u <= 0x7f) return *bodyLen = 1, 1;
      if (u <= 0x7fff) return *bodyLen = 2, 2;
      if (u <= 0x7fffff) return *bodyLen = 3, 3;
      if (u <= 0x7fffffff) return *bodyLen = 4, 4;
      if (u <= 0x7fffffffffffULL) return *bodyLen = 6, 5;
      return *bodyLen = 8, 6;
    }
    case OSTREL_TYPE_FLOAT:
      return *bodyLen = 8, 7;
    case OSTREL_TYPE_TEXT:
      *bodyLen = uint64_t(v.n());
      return 13 + 2 * uint64_t(v.n());
    case OSTREL_TYPE_BLOB:
      *bodyLen = uint64_t(v.n());
      return 12 + 2 * uint64_t(v.n());
    default:
      return *bodyLen = 0, 0;
  }
}

// Decodes one column body (already bounds-checked: len bytes at p exist).
inline void decodeBody(uint64_t t, const uint8_t* p, Value& out) {
  if (t == 0) {
    out.setNull();
  } else if (t <= 6) {
    uint64_t len = kIntSizes[t];
    uint64_t x = (p[0] & 0x80) ? ~uint64_t(0) : 0;  // sign extension
    for (uint64_t k = 0; k < len; ++k) x = (x << 8) | p[k];
    out.setInt(int64_t(x));
  } else if (t == 7) {
    uint64_t x = 0;
    for (int k = 0; k < 8; ++k) x = (x << 8) | p[k];
    double d;
    std::memcpy(&d, &x, sizeof d);
    out.setDouble(d);  // a NaN from the file reads as NULL
  } else if (t == 8 || t == 9) {
    out.setInt(int64_t(t - 8));
  } else if (t & 1) {
    out.setText(reinterpret_cast<const char*>(p), int((t - 13) / 2), Value::kEphemeral);
  } else {
    out.setBlob(p, int((t - 12) / 2), Value::kEphemeral);
  }
}

int binaryCompare(const void* z1, int n1, const void* z2, int n2) {
  int n = n1 < n2 ? n1 : n2;
  int c = n > 0 ? std::memcmp(z1, z2, size_t(n)) : 0;
  if (c) return c;
  return n1 < n2 ? -1 : (n1 > n2 ? 1 : 0);
}

int binaryColl(void*, int n1, const void* z1, int n2, const void* z2) {
  return binaryCompare(z1, n1, z2, n2);
}

int nocaseColl(void*, int n1, const void* z1, int n2, const void* z2) {
  const unsigned char* a = static_cast<const unsigned char*>(z1);
  const unsigned char* b = static_cast<const unsigned char*>(z2);
  int n = n1 < n2 ? n1 : n2;
  for (int i = 0; i < n; ++i) {
    int ca = a[i], cb = b[i];
    if (ca >= 'A' && ca <= 'Z') ca += 'a' - 'A';
    if (cb >= 'A' && cb <= 'Z') cb += 'a' - 'A';
    if (ca != cb) return ca - cb;
  }
  return n1 < n2 ? -1 : (n1 > n2 ? 1 : 0);
}

int rtrimColl(void*, int n1, const void* z1, int n2, const void* z2) {
  const char* a = static_cast<const char*>(z1);
  const char* b = static_cast<const char*>(z2);
  while (n1 > 0 && a[n1 - 1] == ' ') --n1;
  while (n2 > 0 && b[n2 - 1] == ' ') --n2;
  return binaryCompare(a, n1, b, n2);
}

const Collation kBinary{"BINARY", binaryColl, nullptr};
const Collation kNocase{"NOCASE", nocaseColl, nullptr};
const Collation kRtrim{"RTRIM", rtrimColl, nullptr};

inline int typeClass(int t) {
  switch (t) {
    case OSTREL_TYPE_NULL:
      return 0;
    case OSTREL_TYPE_INTEGER:
    case OSTREL_TYPE_FLOAT:
      return 1;
    case OSTREL_TYPE_TEXT:
      return 2;
    default:
      return 3;
  }
}

// Walks a record's header and body column by column, checking bounds; shared by the two
// record comparisons.
struct RecordCursor {
  const uint8_t* data;
  uint32_t size;
  uint32_t headerSize = 0;
  uint32_t hpos = 0;
  uint64_t bpos = 0;
  bool ok = true;

  RecordCursor(const uint8_t* d, uint32_t n) : data(d), size(n) {
    uint64_t hs;
    int k = getVarint(d, n, &hs);
    if (!k || hs < uint64_t(k) || hs > n) {
      ok = false;
      return;
    }
    headerSize = uint32_t(hs);
    hpos = uint32_t(k);
    bpos = hs;
  }
  bool atEnd() const { return hpos >= headerSize; }
  // The next column's type code and body (bounds checked), without decoding it; false at
  // the end or when malformed (ok says which).
  bool nextField(uint64_t* t, const uint8_t** body) {
    if (!ok || hpos >= headerSize) return false;
    int k;
    if (data[hpos] < 0x80) {
      *t = data[hpos];
      k = 1;
    } else {
      k = getVarint(data + hpos, headerSize - hpos, t);
    }
    uint64_t len = k ? serialSize(*t) : UINT64_MAX;
    if (len == UINT64_MAX || len > size - bpos) {
      ok = false;
      return false;
    }
    hpos += uint32_t(k);
    *body = data + bpos;
    bpos += len;
    return true;
  }
  // Decodes the next column into out; false at the end or when malformed (ok says which).
  bool next(Value& out) {
    if (!ok || hpos >= headerSize) return false;
    uint64_t t;
    int k = getVarint(data + hpos, headerSize - hpos, &t);
    uint64_t len = k ? serialSize(t) : UINT64_MAX;
    if (len == UINT64_MAX || len > size - bpos) {
      ok = false;
      return false;
    }
    hpos += uint32_t(k);
    decodeBody(t, data + bpos, out);
    bpos += len;
    return true;
  }
};

// Comparison of column bodies in place, without decoding them into values first: the
// record comparisons run for every key of every index seek, insert and sort.

// The value-order class of a type code: 0 NULL, 1 number, 2 text, 3 blob. A NaN float in a
// record reads as NULL, as decodeBody makes it.
inline int fieldClass(uint64_t t, const uint8_t* p) {
  if (t == 0) return 0;
  if (t == 7) {
    uint64_t x = 0;
    for (int k = 0; k < 8; ++k) x = (x << 8) | p[k];
    double d;
    std::memcpy(&d, &x, sizeof d);
    return d != d ? 0 : 1;
  }
  if (t <= 9) return 1;
  return (t & 1) ? 2 : 3;
}

inline int64_t fieldInt(uint64_t t, const uint8_t* p) {
  if (t >= 8) return int64_t(t - 8);
  uint64_t len = kIntSizes[t];
  uint64_t x = (p[0] & 0x80) ? ~uint64_t(0) : 0;
  for (uint64_t k = 0; k < len; ++k) x = (x << 8) | p[k];
  return int64_t(x);
}

inline double fieldDouble(const uint8_t* p) {
  uint64_t x = 0;
  for (int k = 0; k < 8; ++k) x = (x << 8) | p[k];
  double d;
  std::memcpy(&d, &x, sizeof d);
  return d;
}

inline int compareNumbers(bool aInt, int64_t ai, double ar, bool bInt, int64_t bi, double br) {
  if (aInt) {
    if (bInt) return ai < bi ? -1 : (ai > bi ? 1 : 0);
    return compareIntDouble(ai, br);
  }
  if (bInt) return -compareIntDouble(bi, ar);
  return ar < br ? -1 : (ar > br ? 1 : 0);
}

inline int compareTexts(const void* za, int na, const void* zb, int nb, const Collation* coll) {
  if (coll && coll->cmp && coll != &kBinary) {
    int c = coll->cmp(coll->arg, na, za, nb, zb);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return binaryCompare(za, na, zb, nb);
}

// Record body (ta, pa) against body (tb, pb), as compareValues orders their values.
int compareFields(uint64_t ta, const uint8_t* pa, uint64_t tb, const uint8_t* pb,
                  const Collation* coll) {
  int ca = fieldClass(ta, pa), cb = fieldClass(tb, pb);
  if (ca != cb) return ca < cb ? -1 : 1;
  switch (ca) {
    case 0:
      return 0;
    case 1: {
      bool ai = ta != 7, bi = tb != 7;
      return compareNumbers(ai, ai ? fieldInt(ta, pa) : 0, ai ? 0 : fieldDouble(pa), bi,
                            bi ? fieldInt(tb, pb) : 0, bi ? 0 : fieldDouble(pb));
    }
    case 2:
      return compareTexts(pa, int((ta - 13) / 2), pb, int((tb - 13) / 2), coll);
    default:
      return binaryCompare(pa, int((ta - 12) / 2), pb, int((tb - 12) / 2));
  }
}

// Record body (ta, pa) against the value v.
int compareFieldToValue(uint64_t ta, const uint8_t* pa, const Value& v, const Collation* coll) {
  int ca = fieldClass(ta, pa), cb = typeClass(v.type());
  if (ca != cb) return ca < cb ? -1 : 1;
  switch (ca) {
    case 0:
      return 0;
    case 1: {
      bool ai = ta != 7, bi = v.type() == OSTREL_TYPE_INTEGER;
      return compareNumbers(ai, ai ? fieldInt(ta, pa) : 0, ai ? 0 : fieldDouble(pa), bi,
                            bi ? v.i() : 0, bi ? 0 : v.r());
    }
    case 2:
      return compareTexts(pa, int((ta - 13) / 2), v.z(), v.n(), coll);
    default:
      return binaryCompare(pa, int((ta - 12) / 2), v.z(), v.n());
  }
}

}  // namespace

const Collation* collationBinary() {
  return &kBinary;
}
const Collation* collationNocase() {
  return &kNocase;
}
const Collation* collationRtrim() {
  return &kRtrim;
}

const Collation* builtinCollation(const char* name) {
  if (!name) return nullptr;
  for (const Collation* c : {&kBinary, &kNocase, &kRtrim}) {
    const char* a = c->name.c_str();
    const char* b = name;
    while (*a && *b) {
      char cb = *b;
      if (cb >= 'a' && cb <= 'z') cb = char(cb - 'a' + 'A');
      if (*a != cb) break;
      ++a, ++b;
    }
    if (!*a && !*b) return c;
  }
  return nullptr;
}

int compareValues(const Value& a, const Value& b, const Collation* coll) {
  int ca = typeClass(a.type()), cb = typeClass(b.type());
  if (ca != cb) return ca < cb ? -1 : 1;
  switch (ca) {
    case 0:
      return 0;
    case 1:
      if (a.type() == OSTREL_TYPE_INTEGER) {
        if (b.type() == OSTREL_TYPE_INTEGER) return a.i() < b.i() ? -1 : (a.i() > b.i() ? 1 : 0);
        return compareIntDouble(a.i(), b.r());
      }
      if (b.type() == OSTREL_TYPE_INTEGER) return -compareIntDouble(b.i(), a.r());
      return a.r() < b.r() ? -1 : (a.r() > b.r() ? 1 : 0);
    case 2:
      if (coll && coll->cmp && coll != &kBinary) {
        int c = coll->cmp(coll->arg, a.n(), a.z(), b.n(), b.z());
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
      }
      return binaryCompare(a.z(), a.n(), b.z(), b.n());
    default:
      return binaryCompare(a.z(), a.n(), b.z(), b.n());
  }
}

int64_t encodedRecordSize(const Value* vals, int n) {
  uint64_t header = 0, body = 0;
  for (int i = 0; i < n; ++i) {
    uint64_t len;
    uint64_t t = serialTypeOf(vals[i], &len);
    header += uint64_t(varintLen(t));
    body += len;
  }
  // The header length counts its own varint, whose size depends on the total.
  uint64_t hs = header + 1;
  while (uint64_t(varintLen(hs)) + header != hs) hs = header + uint64_t(varintLen(hs));
  return int64_t(hs + body);
}

bool encodeRecord(const Value* vals, int n, std::string& out) {
  int64_t total = encodedRecordSize(vals, n);
  if (total > kMaxValueLength) return false;
  uint64_t header = 0;
  for (int i = 0; i < n; ++i) {
    uint64_t len;
    header += uint64_t(varintLen(serialTypeOf(vals[i], &len)));
  }
  uint64_t hs = header + 1;
  while (uint64_t(varintLen(hs)) + header != hs) hs = header + uint64_t(varintLen(hs));
  size_t start = out.size();
  try {
    out.resize(start + size_t(total));
  } catch (...) {
    return false;
  }
  uint8_t* base = reinterpret_cast<uint8_t*>(&out[start]);
  uint8_t* h = base;
  uint8_t* b = base + hs;
  h += putVarint(h, hs);
  for (int i = 0; i < n; ++i) {
    const Value& v = vals[i];
    uint64_t len;
    uint64_t t = serialTypeOf(v, &len);
    h += putVarint(h, t);
    if (t >= 1 && t <= 6) {
      uint64_t x = uint64_t(v.i());
      for (uint64_t k = len; k > 0; --k) {
        b[k - 1] = uint8_t(x);
        x >>= 8;
      }
    } else if (t == 7) {
      double d = v.r();
      uint64_t x;
      std::memcpy(&x, &d, sizeof x);
      for (int k = 7; k >= 0; --k) {
        b[k] = uint8_t(x);
        x >>= 8;
      }
    } else if (t >= 12 && len) {
      std::memcpy(b, v.z(), size_t(len));
    }
    b += len;
  }
  return true;
}

// Marks, in types_, a column at or past the first one whose body does not fit in the
// record (the unused type code 10, never stored otherwise).
constexpr uint64_t kBadColumn = 10;

// The whole header is parsed here, once per row: every type code and body offset, so that
// column() is an index and a decode. The header is walked anyway to count the columns, and
// parsing touches no body. A column whose body would run past the record stops the parse:
// that column and every later one report a malformed record, the ones before it still
// read.
bool RecordReader::init(const uint8_t* data, uint32_t size) {
  data_ = data;
  size_ = size;
  nCol_ = 0;
  headerSize_ = headerPos_ = bodyPos_ = 0;
  if (!data || size == 0) return false;
  uint64_t hs;
  int k;
  if (data[0] < 0x80) {
    hs = data[0];
    k = 1;
  } else {
    k = getVarint(data, size, &hs);
  }
  if (!k || hs < uint64_t(k) || hs > size) return false;
  headerSize_ = uint32_t(hs);
  // Each type code takes at least one byte: the header bounds the column count.
  size_t maxCols = size_t(headerSize_) - size_t(k);
  // The arrays only grow (a reader reused row after row settles at once); entries past
  // nCol_ are stale.
  if (types_.size() < maxCols) {
    try {
      types_.resize(maxCols);
      offsets_.resize(maxCols);
    } catch (...) {
      return false;
    }
  }
  uint64_t* types = types_.data();
  uint32_t* offsets = offsets_.data();
  uint32_t p = uint32_t(k);
  uint32_t body = headerSize_;
  bool bad = false;
  int n = 0;
  while (p < headerSize_) {
    uint64_t t;
    uint8_t b = data[p];
    if (b < 0x80) {
      t = b;
      ++p;
    } else {
      int m = getVarint(data + p, headerSize_ - p, &t);
      if (!m) return false;
      p += uint32_t(m);
    }
    if (!bad) {
      uint64_t len = serialSize(t);
      if (len == UINT64_MAX || len > uint64_t(size) - body) bad = true;
      offsets[n] = body;
      if (!bad) body += uint32_t(len);
    }
    types[n] = bad ? kBadColumn : t;
    ++n;
  }
  headerPos_ = p;
  bodyPos_ = body;
  nCol_ = n;
  return true;
}

bool RecordReader::parseHeaderTo(int i) {
  return i >= 0 && i < nCol_ && types_[size_t(i)] != kBadColumn;
}

bool RecordReader::column(int i, Value& out) {
  if (unsigned(i) >= unsigned(nCol_)) {
    out.setNull();
    return i >= 0;
  }
  const uint64_t t = types_[size_t(i)];
  const uint8_t* p = data_ + offsets_[size_t(i)];
  switch (t) {
    case 0:
      out.setNull();
      return true;
    case 1:
      out.setInt(int8_t(p[0]));
      return true;
    case 2:
      out.setInt(int16_t(uint16_t(p[0] << 8 | p[1])));
      return true;
    case 4: {
      uint32_t x = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
      out.setInt(int32_t(x));
      return true;
    }
    case 6:
    case 7: {
      uint64_t x;
#if defined(__GNUC__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      std::memcpy(&x, p, 8);
      x = __builtin_bswap64(x);
#else
      x = 0;
      for (int k = 0; k < 8; ++k) x = (x << 8) | p[k];
#endif
      if (t == 6) {
        out.setInt(int64_t(x));
      } else {
        double d;
        std::memcpy(&d, &x, sizeof d);
        out.setDouble(d);  // a NaN from the file reads as NULL
      }
      return true;
    }
    case 8:
      out.setInt(0);
      return true;
    case 9:
      out.setInt(1);
      return true;
    case kBadColumn:  // at or past a column whose body does not fit
      out.setNull();
      return false;
    default:
      break;
  }
  if (t >= 12) {
    // Short texts and blobs reference the record; the length was checked at init.
    if (t & 1) {
      out.setText(reinterpret_cast<const char*>(p), int((t - 13) / 2), Value::kEphemeral);
    } else {
      out.setBlob(p, int((t - 12) / 2), Value::kEphemeral);
    }
    return true;
  }
  decodeBody(t, p, out);  // 3- and 6-byte integers
  return true;
}

int compareRecordToKey(const uint8_t* a, uint32_t na, const Value* key, int nKey, const KeyInfo& ki,
                       bool* corrupt) {
  RecordCursor rc(a, na);
  for (int i = 0; i < nKey; ++i) {
    uint64_t t = 0;
    const uint8_t* body = nullptr;
    if (!rc.nextField(&t, &body)) {
      if (!rc.ok) break;
      t = 0;  // a column past the record's end reads as NULL
    }
    const Collation* coll = i < int(ki.coll.size()) ? ki.coll[size_t(i)] : nullptr;
    int c = compareFieldToValue(t, body, key[i], coll);
    if (c) return (i < int(ki.desc.size()) && ki.desc[size_t(i)]) ? -c : c;
  }
  if (!rc.ok) {
    if (corrupt) *corrupt = true;
    return 0;
  }
  return 0;
}

void KeyComparer::init(const Value* key, int nKey, const KeyInfo& ki) {
  key_ = key;
  nKey_ = nKey;
  ki_ = &ki;
  nFast_ = 0;
  for (int i = 0; i < nKey && i < kMaxFast; ++i) {
    const Value& v = key[i];
    const Collation* coll = i < int(ki.coll.size()) ? ki.coll[size_t(i)] : nullptr;
    if (v.type() == OSTREL_TYPE_INTEGER) {
      kind_[i] = kInt;
      int_[i] = v.i();
    } else if (v.type() == OSTREL_TYPE_TEXT && (!coll || !coll->cmp || coll == &kBinary)) {
      kind_[i] = kText;
      text_[i] = reinterpret_cast<const uint8_t*>(v.z());
      textLen_[i] = uint32_t(v.n());
    } else {
      break;
    }
    desc_[i] = i < int(ki.desc.size()) && ki.desc[size_t(i)];
    nFast_ = i + 1;
  }
}

int compareRecords(const uint8_t* a, uint32_t na, const uint8_t* b, uint32_t nb, const KeyInfo& ki,
                   bool* corrupt) {
  RecordCursor ra(a, na), rb(b, nb);
  for (int i = 0;; ++i) {
    uint64_t ta = 0, tb = 0;
    const uint8_t *pa = nullptr, *pb = nullptr;
    bool ha = ra.nextField(&ta, &pa);
    bool hb = rb.nextField(&tb, &pb);
    if (!ra.ok || !rb.ok) {
      if (corrupt) *corrupt = true;
      return 0;
    }
    if (!ha || !hb) {
      // Equal on the common columns: the record with fewer columns sorts first.
      return ha == hb ? 0 : (ha ? 1 : -1);
    }
    const Collation* coll = i < int(ki.coll.size()) ? ki.coll[size_t(i)] : nullptr;
    int c = compareFields(ta, pa, tb, pb, coll);
    if (c) return (i < int(ki.desc.size()) && ki.desc[size_t(i)]) ? -c : c;
  }
}

int compareRecordPrefix(const uint8_t* a, uint32_t na, const uint8_t* b, uint32_t nb, int nField,
                        const KeyInfo& ki, bool* corrupt) {
  RecordCursor ra(a, na), rb(b, nb);
  for (int i = 0; i < nField; ++i) {
    uint64_t ta = 0, tb = 0;
    const uint8_t *pa = nullptr, *pb = nullptr;
    if (!ra.nextField(&ta, &pa)) ta = 0;
    if (!rb.nextField(&tb, &pb)) tb = 0;
    if (!ra.ok || !rb.ok) {
      if (corrupt) *corrupt = true;
      return 0;
    }
    const Collation* coll = i < int(ki.coll.size()) ? ki.coll[size_t(i)] : nullptr;
    int c = compareFields(ta, pa, tb, pb, coll);
    if (c) return (i < int(ki.desc.size()) && ki.desc[size_t(i)]) ? -c : c;
  }
  if (!ra.ok || !rb.ok) {
    if (corrupt) *corrupt = true;
  }
  return 0;
}

}  // namespace ostrel
