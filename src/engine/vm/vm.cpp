// vm.cpp: the register machine (see vm.h), its cursors and the statement's part in the
// connection's transactions.
//
// Statement life: the first step marks the statement active on its connection; Transaction
// instructions begin what the program needs and open a statement savepoint on each
// database it writes; Halt (or a failure, or reset) ends the statement: the savepoint is
// released, or rolled back for a failure, or the whole transaction is rolled back when the
// failure demands it (see api/connection.h); then, in autocommit mode with no other
// statement active, the transaction is committed (or rolled back after a failure).
//
// Rows: Column hands out text and blobs that point into the cursor's current payload
// (Value::kEphemeral); they stay valid while the cursor stays on the row and the tree is not
// written. Cursors that write (OpenWrite, ephemeral tables) copy instead, since the program
// may change the page under the values it still holds.
#include "vm/vm.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "api/connection.h"
#include "api/statement.h"
#include "sql/ast.h"
#include "sql/catalog.h"
#include "storage/btree.h"
#include "storage/record.h"
#include "util/random.h"
#include "util/strings.h"
#include "util/varint.h"
#include "vm/ephemeral.h"
#include "vm/func.h"
#include "vm/sorter.h"
#include "vm/vmvalue.h"

namespace ostrel {

// The decoder of the record a cursor stands on: the header is read once per row, into a
// type code and body offset per column, so that each Column is an index and a decode. The
// outcome is that of RecordReader (storage/record.h) in every case: a header whose size is
// out of range, or whose last type code runs past the header, makes the whole row
// malformed; a column whose body does not fit makes it and every later column malformed;
// a column past the last type code does not exist (the caller uses the column's default).
class RowReader {
 public:
  __attribute__((always_inline)) bool init(const uint8_t* data, uint32_t size) {
    // The common cases inline: a one-byte header size and the same header as the last row,
    // or as the one kept before it (rows of two kinds that alternate).
    if (data && size != 0 && data[0] < 0x80 && data[0] != 0) {
      if (curHdr().matches(data, size, data[0])) {
        data_ = data;
        n_ = curHdr().nHdr;
        return true;
      }
      if (prevHdr().matches(data, size, data[0])) {
        ci_ ^= 1;
        cols_.swap(prevCols_);
        data_ = data;
        n_ = curHdr().nHdr;
        return true;
      }
    }
    return initSlow(data, size);
  }

  [[gnu::noinline]] bool initSlow(const uint8_t* data, uint32_t size) {
    data_ = data;
    n_ = 0;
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
    // Rows of a table often share their header bytes (the same types, texts of the same
    // length): the column offsets of the last row then hold for this one as well, when its
    // bodies fit in this record too.
    if (curHdr().matches(data, size, hs)) {
      n_ = curHdr().nHdr;
      return true;
    }
    // Two kinds of row that alternate (a column whose values change storage class or width
    // from row to row) are served by the header kept before the last one.
    if (prevHdr().matches(data, size, hs)) {
      ci_ ^= 1;
      cols_.swap(prevCols_);
      n_ = curHdr().nHdr;
      return true;
    }
    if (curHdr().len != 0) {
      // The last kept header moves aside; its column array goes with it.
      ci_ ^= 1;
      cols_.swap(prevCols_);
    }
    curHdr().len = 0;
    // Each type code takes at least one byte: the header bounds the column count. The
    // array only grows, so a reader reused row after row settles at once.
    size_t maxCols = size_t(hs) - size_t(k);
    if (cols_.size() < maxCols) cols_.resize(maxCols);
    uint64_t* cols = cols_.data();
    const uint32_t hsz = uint32_t(hs);
    uint32_t hp = uint32_t(k);
    uint64_t body = hsz;
    int n = 0;
    while (hp < hsz) {
      uint64_t t = data[hp];
      if (t < 0x80) {
        ++hp;
      } else {
        int m = getVarint(data + hp, hsz - hp, &t);
        if (!m) return false;
        hp += uint32_t(m);
      }
      uint64_t len;
      if (t < 12) {
        static constexpr uint8_t kSizes[12] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0, 255, 255};
        len = kSizes[t];
        if (len == 255) len = UINT64_MAX;
      } else {
        len = (t - 12) / 2;
        if (len > uint64_t(kMaxValueLength)) len = UINT64_MAX;
      }
      if (len > uint64_t(size) - body) {
        // This body does not fit: it and every later column are malformed.
        cols[n++] = kBad;
        while (hp < hsz) {
          if (data[hp] < 0x80) {
            ++hp;
          } else {
            int m = getVarint(data + hp, hsz - hp, &t);
            if (!m) return false;
            hp += uint32_t(m);
          }
          cols[n++] = kBad;
        }
        n_ = n;
        return true;  // not kept for reuse
      }
      cols[n++] = body << 32 | uint32_t(t);
      body += len;
    }
    n_ = n;
    // Every column fits: later rows with the same header may reuse the offsets.
    if (hs <= kMaxKeptHeader) {
      std::memcpy(curHdr().hdr, data, size_t(hs));
      curHdr().len = hs;
      curHdr().word = 0;
      std::memcpy(&curHdr().word, data, size_t(hs < 8 ? hs : 8));
      curHdr().mask = hs >= 8 ? ~uint64_t(0) : 0;
      if (hs < 8) std::memset(&curHdr().mask, 0xff, size_t(hs));
      curHdr().nHdr = n;
      curHdr().bodyEnd = body;
    }
    return true;
  }

  // Column i: 1 decoded into out, 0 the record has no such column (out unchanged), -1 the
  // record is malformed.
  __attribute__((always_inline)) int column(int i, Value& out) {
    if (i >= n_) return 0;
    uint64_t e = cols_[size_t(i)];
    uint32_t t = uint32_t(e);
    const uint8_t* p = data_ + (e >> 32);
    switch (t) {
      case 0:
        out.setNull();
        return 1;
      case 1:
        out.setInt(int8_t(p[0]));
        return 1;
      case 2:
        out.setInt(int16_t(uint16_t(p[0] << 8 | p[1])));
        return 1;
      case 3: {
        int32_t x = int32_t(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8);
        out.setInt(x >> 8);
        return 1;
      }
      case 4:
        out.setInt(int32_t(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 |
                           uint32_t(p[3])));
        return 1;
      case 5: {
        uint64_t x = 0;
        for (int k = 0; k < 6; ++k) x = (x << 8) | p[k];
        out.setInt(int64_t(x << 16) >> 16);
        return 1;
      }
      case 6:
      case 7: {
        uint64_t x;
        std::memcpy(&x, p, 8);
        x = __builtin_bswap64(x);
        if (t == 6) {
          out.setInt(int64_t(x));
        } else {
          double d;
          std::memcpy(&d, &x, sizeof d);
          out.setDouble(d);  // a NaN from the file reads as NULL
        }
        return 1;
      }
      case 8:
        out.setInt(0);
        return 1;
      case 9:
        out.setInt(1);
        return 1;
      case kBad:
        return -1;
      default:
        if (t & 1) {
          out.setText(reinterpret_cast<const char*>(p), int((t - 13) / 2), Value::kEphemeral);
        } else {
          out.setBlob(p, int((t - 12) / 2), Value::kEphemeral);
        }
        return 1;
    }
  }

  // The number of type codes in the header.
  int columnCount() const { return n_; }

  // Column i as stored, for a caller that decodes it itself: false when the record has no
  // such column; else *type is its type code (kBadType: malformed) and *p its body.
  __attribute__((always_inline)) bool raw(int i, uint32_t* type, const uint8_t** p,
                                          uint32_t* offset) const {
    if (unsigned(i) >= unsigned(n_)) return false;
    uint64_t e = cols_[size_t(i)];
    *type = uint32_t(e);
    *offset = uint32_t(e >> 32);
    *p = data_ + (e >> 32);
    return true;
  }
  static constexpr uint32_t kBadType = 10;

 private:
  // Marks a column at or past the first one whose body does not fit (10 is never stored).
  static constexpr uint64_t kBad = 10;

  // Headers longer than this are not kept for reuse (the comparison would cost more than
  // it saves).
  static constexpr uint64_t kMaxKeptHeader = 64;

  // A fully valid header read earlier, whose column offsets hold for any record with the
  // same header bytes and room for the bodies.
  struct KeptHeader {
    uint8_t hdr[kMaxKeptHeader];
    uint64_t len = 0;      // its length (0: none kept)
    uint64_t word = 0;     // its first 8 bytes (fewer: zero-padded)
    uint64_t mask = 0;     // the bytes of word that belong to it
    int nHdr = 0;          // its column count
    uint64_t bodyEnd = 0;  // where its last body ends

    bool matches(const uint8_t* data, uint32_t size, uint64_t hs) const {
      if (hs != len || bodyEnd > size) return false;
      if (hs <= 8 && size >= 8) {
        // A short header compares as one word (the record has the bytes to load).
        uint64_t w;
        std::memcpy(&w, data, 8);
        return ((w ^ word) & mask) == 0;
      }
      return std::memcmp(hdr, data, hs) == 0;
    }
  };

  const uint8_t* data_ = nullptr;
  int n_ = 0;
  std::vector<uint64_t> cols_;  // per column: body offset << 32 | type code
  // The header cols_ was decoded from, and the one kept before it: they trade places by
  // the index alone, which is cheap when rows of two kinds alternate.
  KeptHeader kept_[2];
  int ci_ = 0;
  KeptHeader& curHdr() { return kept_[ci_]; }
  KeptHeader& prevHdr() { return kept_[ci_ ^ 1]; }
  std::vector<uint64_t> prevCols_;  // prevHdr()'s column offsets
};

struct VmCursor {
  enum Kind : uint8_t { kBtree, kEphemeral, kSorter, kPseudo, kVtab };
  Kind kind = kBtree;
  bool isIndex = false;
  bool copyColumns = false;  // Column copies text/blobs (writable trees)
  bool nullRow = false;
  int iDb = 0;
  uint32_t root = 0;
  const KeyInfo* keyInfo = nullptr;  // index cursors: the program's KeyInfo
  std::unique_ptr<BtCursor> bt;
  std::unique_ptr<EphemeralCursor> eph;
  std::unique_ptr<Sorter> sorter;
  int pseudoReg = 0;
  ostrel3_vtab_cursor* vcur = nullptr;
  const ostrel3_module* module = nullptr;
  bool vEof = true;
  int64_t seq = 0;

  // The decoded header of the current row, valid while cacheValid and the VM's write
  // generation is unchanged.
  bool cacheValid = false;
  uint64_t cacheGen = 0;
  uint64_t cacheStep = 0;  // pseudo cursors: the VM step that last decoded
  RowReader reader;

  ~VmCursor() { clear(); }

  // Closes whatever the cursor reads and returns it to the state of a new cursor, keeping
  // the record reader's buffers so that a reused cursor decodes rows without allocating.
  void clear() {
    if (vcur && module && module->xClose) module->xClose(vcur);
    vcur = nullptr;
    module = nullptr;
    vEof = true;
    sorter.reset();
    eph.reset();
    if (bt) bt->close();  // kept closed: the next open of a tree cursor reuses it
    kind = kBtree;
    isIndex = false;
    copyColumns = false;
    nullRow = false;
    iDb = 0;
    root = 0;
    keyInfo = nullptr;
    pseudoReg = 0;
    seq = 0;
    cacheValid = false;
    cacheGen = 0;
    cacheStep = 0;
  }

  void moved() {
    cacheValid = false;
    nullRow = false;
  }

  bool eof() const {
    switch (kind) {
      case kBtree:
        return bt->eof();
      case kEphemeral:
        return eph->eof();
      case kSorter:
        return sorter->eof();
      case kVtab:
        return vEof;
      default:
        return false;
    }
  }
};

namespace {

Status corruptRow(const VmCursor& c) {
  char buf[96];
  if (c.kind == VmCursor::kBtree) {
    std::snprintf(buf, sizeof buf, "malformed record in the tree rooted at page %u", c.root);
  } else {
    std::snprintf(buf, sizeof buf, "malformed record in a temporary structure");
  }
  return Status(OSTREL_RC_CORRUPT, buf);
}

const char* defaultMessage(int code) {
  switch (code & 0xff) {
    case OSTREL_RC_CONSTRAINT:
      return "constraint failed";
    case OSTREL_RC_ABORT:
      return "query aborted";
    case OSTREL_RC_MISMATCH:
      return "datatype mismatch";
    case OSTREL_RC_FULL:
      return "database or disk is full";
    case OSTREL_RC_TOOBIG:
      return "string or blob too big";
    default:
      return "SQL logic error";
  }
}

// A shallow copy: text and blobs reference src's bytes (valid while src is unchanged).
void shallowCopy(Value& dst, const Value& src) {
  switch (src.type()) {
    case OSTREL_TYPE_NULL:
      dst.setNull();
      break;
    case OSTREL_TYPE_INTEGER:
      dst.setInt(src.i());
      break;
    case OSTREL_TYPE_FLOAT:
      dst.setDouble(src.r());
      break;
    case OSTREL_TYPE_TEXT:
      dst.setText(src.z(), src.n(), Value::kEphemeral);
      break;
    default:
      dst.setBlob(src.z(), src.n(), Value::kEphemeral);
      break;
  }
}

// Field col of the row the reader holds into out, as the Column op reads it: past the end of
// a shorter record, the column's default (dflt, else NULL), referenced rather than copied.
// Returns 1 for a value read from the record, 0 for the default, -1 for a damaged record
// (out NULL).
__attribute__((always_inline)) inline int readField(RowReader& r, int col, const Value* dflt,
                                                    Value& out) {
  int got = col < 0 ? 0 : r.column(col, out);
  if (got > 0) [[likely]]
    return 1;
  if (got < 0) {
    out.setNull();
    return -1;
  }
  if (dflt) {
    shallowCopy(out, *dflt);
  } else {
    out.setNull();
  }
  return 0;
}

// The default a Column instruction names for a field past the end of a shorter record.
inline const Value* columnDefault(const Instr& in) {
  return in.p4.kind == P4::kValue ? in.p4.value.get() : nullptr;
}

// Savepoint names compare without regard to ASCII case.
bool sameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(static_cast<unsigned char>(a[i])) !=
        asciiLower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool isErrorSevere(int code) {
  int p = code & 0xff;
  return p == OSTREL_RC_FULL || p == OSTREL_RC_IOERR || p == OSTREL_RC_NOMEM;
}

}  // namespace

// Built-in aggregates the VM steps itself, with their state kept beside the accumulators:
// no call context, no argument array and no allocated block per group. The results are
// those of the built-in functions (func_builtin.cpp), including the integer overflow error
// of sum(). A user function registered under the same name is not built-in and takes the
// general path.
enum AggFast : uint8_t { kAggGeneric, kAggCountStar, kAggCount, kAggSum, kAggAvg, kAggTotal };

struct FastAggState {
  int64_t isum = 0;
  double rsum = 0;
  double rcomp = 0;  // compensation term of the float sum (Neumaier)
  int64_t cnt = 0;
  bool approx = false;    // some input was not an integer
  bool overflow = false;  // the integer sum overflowed
  // rsum and rcomp still lack the integers added so far: each of them and every partial
  // sum lay inside +-2^53, where each float addition is exact, so the float sum would be
  // double(isum) with no compensation. They are filled in before any other addition.
  bool lazy = true;
};

// Integers of at most this magnitude, and sums of them, convert to double exactly.
constexpr int64_t kExactInDouble = int64_t(1) << 53;

AggFast fastKindOf(const FuncDef* def) {
  struct Known {
    const char* name;
    int nArg;
    AggFast kind;
    const FuncDef* def;
  };
  static const std::vector<Known> known = [] {
    std::vector<Known> k = {{"count", 0, kAggCountStar, nullptr},
                            {"count", 1, kAggCount, nullptr},
                            {"sum", 1, kAggSum, nullptr},
                            {"avg", 1, kAggAvg, nullptr},
                            {"total", 1, kAggTotal, nullptr}};
    for (Known& e : k) {
      for (const FuncDef& d : builtinFunctions()) {
        if (d.nArg == e.nArg && d.isAggregate() && sameName(d.name, e.name)) e.def = &d;
      }
    }
    return k;
  }();
  if (!def || !(def->flags & kFuncBuiltin)) return kAggGeneric;
  for (const Known& e : known) {
    if (e.def && def->xStep == e.def->xStep && def->xFinal == e.def->xFinal &&
        def->nArg == e.nArg && sameName(def->name, e.name)) {
      return e.kind;
    }
  }
  return kAggGeneric;
}

// Gives rsum and rcomp the integers the lazy state left out.
inline void fastFillFloat(FastAggState* s) {
  if (s->lazy) {
    s->rsum = double(s->isum);
    s->rcomp = 0;
    s->lazy = false;
  }
}

inline void fastAddFloat(FastAggState* s, double x) {
  double t = s->rsum + x;
  if (std::fabs(s->rsum) >= std::fabs(x)) {
    s->rcomp += (s->rsum - t) + x;
  } else {
    s->rcomp += (x - t) + s->rsum;
  }
  s->rsum = t;
}

[[gnu::noinline]] void fastSumIntSlow(FastAggState* s, int64_t iv) {
  fastFillFloat(s);
  if (!s->overflow && __builtin_add_overflow(s->isum, iv, &s->isum)) s->overflow = true;
  fastAddFloat(s, double(iv));
}

// An integer input (counted already).
__attribute__((always_inline)) inline void fastSumInt(FastAggState* s, int64_t iv) {
  int64_t t;
  if (s->lazy && !__builtin_add_overflow(s->isum, iv, &t) && t < kExactInDouble &&
      t > -kExactInDouble && iv < kExactInDouble && iv > -kExactInDouble) [[likely]] {
    s->isum = t;
    return;
  }
  fastSumIntSlow(s, iv);
}

// A non-integer input (counted already).
inline void fastSumReal(FastAggState* s, double x) {
  fastFillFloat(s);
  s->approx = true;
  fastAddFloat(s, x);
}

[[gnu::noinline]] void fastSumOther(FastAggState* s, const Value& v) {
  int64_t iv = 0;
  double rv = 0;
  if (v.type() == OSTREL_TYPE_TEXT && parseNumber(v.z(), v.n(), &iv, &rv) == OSTREL_TYPE_INTEGER) {
    fastSumInt(s, iv);
  } else {
    fastSumReal(s, v.asDouble());
  }
}

__attribute__((always_inline)) inline void fastSumStep(FastAggState* s, const Value& v) {
  int t = v.type();
  if (t == OSTREL_TYPE_NULL) return;
  ++s->cnt;
  if (t == OSTREL_TYPE_INTEGER) [[likely]] {
    fastSumInt(s, v.i());
  } else if (t == OSTREL_TYPE_FLOAT) {
    fastSumReal(s, v.r());
  } else {
    fastSumOther(s, v);
  }
}

// The final value of a fast aggregate into out; the state is reset for the next group.
Status fastAggFinal(AggFast kind, FastAggState* s, Value* out) {
  Status st;
  out->setNull();
  fastFillFloat(s);
  const double floatSum = compensatedSum(s->rsum, s->rcomp);
  switch (kind) {
    case kAggCountStar:
    case kAggCount:
      out->setInt(s->cnt);
      break;
    case kAggSum:
      if (s->cnt == 0) break;
      if (!s->approx) {
        if (s->overflow) {
          st = Status(OSTREL_RC_ERROR, "integer overflow");
        } else {
          out->setInt(s->isum);
        }
      } else {
        out->setDouble(floatSum);
      }
      break;
    case kAggAvg:
      if (s->cnt == 0) break;
      out->setDouble(((!s->approx && !s->overflow) ? double(s->isum) : floatSum) / double(s->cnt));
      break;
    case kAggTotal:
      if (s->cnt == 0) {
        out->setDouble(0.0);
      } else if (!s->approx && !s->overflow) {
        out->setDouble(double(s->isum));
      } else {
        out->setDouble(floatSum);
      }
      break;
    case kAggGeneric:
      break;
  }
  *s = FastAggState();
  return st;
}

namespace {

// How many finished VMs' working states a connection keeps, and the most bytes of buffers
// one of them may hold to be kept.
constexpr size_t kMaxSpareVms = 2;
constexpr size_t kMaxSpareVmBytes = 256 * 1024;

// Records of at most this many bytes may be built by encodeSmallRecord.
constexpr int kSmallRecord = 128;

// Encodes the record of vals[0..n) into out (kSmallRecord bytes) in the record format of
// storage/record.h when every column's type code, and the header size, take one byte and
// the whole record fits; returns its size, or 0 when it does not qualify (the caller then
// uses encodeRecord, which gives the same bytes for the records taken here).
int encodeSmallRecord(const Value* vals, int n, uint8_t* out) {
  if (n <= 0 || n >= kSmallRecord / 2) return 0;
  int hs = n + 1;  // header: its own size byte and one type byte per column
  uint8_t* h = out + 1;
  uint8_t* b = out + hs;
  const uint8_t* end = out + kSmallRecord;
  out[0] = uint8_t(hs);
  for (int k = 0; k < n; ++k) {
    const Value& v = vals[k];
    switch (v.type()) {
      case OSTREL_TYPE_INTEGER: {
        int64_t i = v.i();
        if (i == 0 || i == 1) {
          *h++ = uint8_t(8 + i);
          break;
        }
        uint64_t u = i < 0 ? ~uint64_t(i) : uint64_t(i);
        int t, len;
        if (u <= 0x7f) {
          t = 1, len = 1;
        } else if (u <= 0x7fff) {
          t = 2, len = 2;
        } else if (u <= 0x7fffff) {
          t = 3, len = 3;
        } else if (u <= 0x7fffffff) {
          t = 4, len = 4;
        } else if (u <= 0x7fffffffffffULL) {
          t = 5, len = 6;
        } else {
          t = 6, len = 8;
        }
        // The low len bytes, most significant first: one 8-byte store, of which the bytes
        // past len are overwritten by what follows (or lie past the record's end).
        if (end - b < 8) return 0;
        *h++ = uint8_t(t);
        uint64_t be = __builtin_bswap64(uint64_t(i) << (64 - 8 * len));
        std::memcpy(b, &be, 8);
        b += len;
        break;
      }
      case OSTREL_TYPE_FLOAT: {
        if (end - b < 8) return 0;
        *h++ = 7;
        double d = v.r();
        uint64_t x;
        std::memcpy(&x, &d, sizeof x);
        x = __builtin_bswap64(x);
        std::memcpy(b, &x, 8);
        b += 8;
        break;
      }
      case OSTREL_TYPE_TEXT:
      case OSTREL_TYPE_BLOB: {
        int len = v.n();
        // The type code 12/13 + 2*len must stay below 128 to take one byte.
        if (len < 0 || len > 57 || end - b < len) return 0;
        *h++ = uint8_t((v.type() == OSTREL_TYPE_TEXT ? 13 : 12) + 2 * len);
        if (len) std::memcpy(b, v.z(), size_t(len));
        b += len;
        break;
      }
      default:
        *h++ = 0;
        break;
    }
  }
  return int(b - out);
}

}  // namespace

struct Vm::Impl {
  explicit Impl(Vm* vm) : vm(vm) {}

  Vm* vm;
  std::vector<Value> regs;
  std::vector<Value> params;  // 1..nVar
  std::vector<std::unique_ptr<VmCursor>> cursors;
  bool cursorsOpen = false;  // a cursor was placed since the slots were last all dropped
  // Closed cursors kept for reuse: a statement run again (reset and stepped, row after row
  // of lookups) opens its cursors without allocating them anew.
  std::vector<std::unique_ptr<VmCursor>> spareCursors;
  std::unique_ptr<AggAccumulator[]> accs;
  int nAcc = 0;
  std::vector<FastAggState> fastAccs;  // per accumulator, for the built-ins the VM steps
  std::vector<uint8_t> aggKind;        // per instruction: the AggFast of AggStep / AggFinal
  // Aggregate scan loops found in the program: Rewind c / a body of Column on c and
  // AggStep of the built-ins the VM steps itself / Next c back to the body. runScanLoop
  // runs such a body row after row without going through the dispatch of each op.
  struct ScanStep {
    bool isColumn;      // Column (else AggStep)
    uint8_t kind;       // AggStep: the AggFast
    int col;            // Column: the column (p2)
    int reg;            // Column: the target register; AggStep: the argument
    int acc;            // AggStep: the accumulator
    const Value* dflt;  // Column: the value of a column the record lacks (null: NULL)
    bool fused;         // Column: the next step is an AggStep (not count(*)) of its register
  };
  struct ScanLoop {
    int cursor = 0;
    int body = 0;    // the body's first instruction (Next jumps back here)
    int nextPc = 0;  // the Next
    bool hasColumn = false;
    std::vector<ScanStep> steps;
  };
  std::vector<ScanLoop> scanLoops;
  std::vector<int16_t> scanLoopAt;  // per instruction: the loop whose body starts here, or -1
  std::vector<uint8_t> onceDone;
  bool hasOnce = false;  // the program has Once instructions (onceDone is then in use)
  std::vector<Value*> argv;
  std::vector<Value> keyVals;  // unpacked keys of Found / NotFound on a whole record
  std::string scratch;
  int resumePc = 0;  // where the next step resumes the program
  int cmpResult = 0;
  uint64_t writeGen = 1;
  // Per cursor number: the largest rowid of the table that cursor last wrote, as NewRowid
  // found it (or an Insert through that cursor number raised it). Kept across runs of the
  // statement, so that a statement reset and run again row after row does not look the
  // figure up each time; good only while the connection's writeCounter still equals
  // `stamp` (nothing else wrote, no transaction ended or began) and the cursor is open on
  // the same tree.
  struct RowidMemo {
    const Btree* bt = nullptr;
    uint32_t root = 0;
    int64_t maxRowid = 0;
    uint64_t stamp = 0;    // 0: nothing kept
    bool writing = false;  // bt was in a write transaction when the memo was set up
  };
  std::vector<RowidMemo> rowidMemo;
  RowidMemo* memoFor(int cursorNo, const VmCursor* cur) {
    // The common case inline: a figure kept for this cursor number and still good. It is
    // kept only from inside a write transaction (see newRowid); while the writeCounter has
    // not moved since, that transaction has not ended.
    if (cursorNo >= 0 && size_t(cursorNo) < rowidMemo.size() && cur->kind == VmCursor::kBtree &&
        !cur->isIndex) {
      RowidMemo* m = &rowidMemo[size_t(cursorNo)];
      const ostrel3_conn* c = db();
      if (m->stamp == c->writeCounter && m->root == cur->root && cur->iDb >= 0 &&
          size_t(cur->iDb) < c->dbs.size() && m->bt == c->dbs[size_t(cur->iDb)].bt.get()) {
        return m;
      }
    }
    return setUpMemo(cursorNo, cur);
  }
  RowidMemo* setUpMemo(int cursorNo, const VmCursor* cur);
  // The write cursor of a one-cursor program that ended well (a prepared INSERT run row
  // after row), left open on its last row for the next run, which takes it as it is
  // instead of opening a new one and finding the end of the tree again. Good under the
  // same rule as the rowid memo: the connection's writeCounter still equals parkedStamp
  // and the next run opens the same tree of the same Btree for writing. While parked it is
  // an open cursor of its Btree like any other (a write elsewhere saves it, a transaction
  // end or rollback invalidates it); it pins the pages of its path until then.
  std::unique_ptr<VmCursor> parked;
  int parkedNo = -1;
  const Btree* parkedBt = nullptr;
  uint64_t parkedStamp = 0;
  void parkCursor();
  uint64_t stepNo = 0;

  // Action rows being handed out.
  std::vector<std::vector<Value>> actionRows;
  size_t actionNext = 0;
  bool actionRan = false;

  // Statement transaction state.
  std::vector<int> stmtLevel;  // per database: savepoint level, -1: the statement began the
                               // write transaction itself, 0: none
  bool anyLevel = false;       // stmtLevel may hold a level other than 0
  bool wrote = false;          // counted in db->writingStatements
  bool active = false;         // counted in db->activeStatements
  bool countsChanges = false;  // the program counts changes (INSERT, UPDATE, DELETE)
  int64_t nChange = 0;

  // EXPLAIN listing.
  std::vector<Value> explainRow;
  size_t explainNext = 0;

  ostrel3_conn* db() const { return vm->db_; }
  const Program& prog() const { return *vm->prog_; }

  void prepareProgram();
  void findScanLoops();
  int runScanLoop(const ScanLoop& L, VmCursor* cur, int* pc);
  // Makes a finished statement's state ready for the new Vm v: no cursors, no bindings,
  // no accumulators; buffers, spare cursors and the rowid memo stay (the memo checks its
  // own validity).
  void recycle(Vm* v);
  // Bytes held in buffers that recycling would keep.
  size_t keptBytes() const;
  void releaseValues();
  void startRun();
  void closeCursors() {
    if (cursorsOpen) dropAllCursors();
    for (int i = 0; i < nAcc; ++i) accs[size_t(i)].reset();
  }
  void dropAllCursors();
  std::unique_ptr<VmCursor> newCursor();
  void dropCursor(std::unique_ptr<VmCursor>& slot) {
    if (slot) dropOpenCursor(slot);
  }
  void dropOpenCursor(std::unique_ptr<VmCursor>& slot);
  void placeCursor(int i, std::unique_ptr<VmCursor> cur);
  int explainStep();
  int run();
  int fail(Status st, ConflictAction action = ConflictAction::kAbort);
  Status endStatement(const Status& st, ConflictAction action);
  Status commitAll();
  void rollbackAll();
  void markSchemasStale();

  // Cursor helpers.
  Status openTreeCursor(const Instr& in, bool write);
  Status loadRow(VmCursor* c);
  Status cursorFirst(VmCursor* c, bool* eof);
  Status cursorLast(VmCursor* c, bool* eof);
  Status cursorNext(VmCursor* c, bool* eof);
  Status cursorPrev(VmCursor* c, bool* eof);
  Status cursorSeekRowid(VmCursor* c, int64_t rowid, int* res);
  Status cursorSeekKey(VmCursor* c, const Value* key, int n, bool biasRight, int* res);
  Status cursorPayload(VmCursor* c, const uint8_t** data, uint32_t* size);
  int64_t cursorRowid(VmCursor* c);
  Status seekOp(const Instr& in, VmCursor* c, bool* jump);
  Status tableSeek(const Instr& in, VmCursor* c, bool* jump);
  Status idxCompare(const Instr& in, VmCursor* c, bool* jump);
  Status foundOp(const Instr& in, VmCursor* c, bool* found, bool* hasNull);
  Status newRowid(const Instr& in, VmCursor* c);
  Status idxRowid(VmCursor* c, int64_t* rowid);
  Status beginTransaction(const Instr& in);
  Status autoCommit(const Instr& in);
  Status savepoint(const Instr& in);
  Btree* btreeOf(int iDb, Status* st) {
    // The common case inline: the database is open.
    ostrel3_conn* c = db();
    if (iDb >= 0 && size_t(iDb) < c->dbs.size()) {
      if (Btree* bt = c->dbs[size_t(iDb)].bt.get()) return bt;
    }
    return openBtreeOf(iDb, st);
  }
  Btree* openBtreeOf(int iDb, Status* st);
};

// ---------------------------------------------------------------------------------------
// Set-up.

void Vm::Impl::prepareProgram() {
  const Program& p = prog();
  countsChanges = false;
  hasOnce = false;
  // One pass over the program; the per-instruction aggregate kinds are filled in only for
  // programs that aggregate (AggStep and AggFinal are the only readers).
  aggKind.clear();
  const size_t nOps = p.ops.size();
  for (size_t i = 0; i < nOps; ++i) {
    const Instr& in = p.ops[i];
    switch (in.op) {
      case Op::kAggStep:
      case Op::kAggFinal: {
        AggFast k = in.p4.kind == P4::kFunc ? fastKindOf(in.p4.func) : kAggGeneric;
        // Steps must pass the argument count the function takes.
        if (in.op == Op::kAggStep && k != kAggGeneric &&
            int(in.p5) != (k == kAggCountStar ? 0 : 1)) {
          k = kAggGeneric;
        }
        if (aggKind.empty()) aggKind.assign(nOps, kAggGeneric);
        aggKind[i] = k;
        break;
      }
      case Op::kOnce:
        hasOnce = true;
        break;
      case Op::kInsert:
      case Op::kDelete:
        if (in.p5 & kInsertCount) countsChanges = true;
        break;
      case Op::kClear:
        if (in.p3 != 0) countsChanges = true;
        break;
      default:
        break;
    }
  }
  if (int(params.size()) < p.nVar + 1) params.resize(size_t(p.nVar) + 1);
  findScanLoops();
}

void Vm::Impl::findScanLoops() {
  scanLoops.clear();
  scanLoopAt.clear();
  if (aggKind.empty()) return;  // no aggregates the VM steps itself
  const Program& p = prog();
  const int nOps = int(p.ops.size());
  for (int n = 0; n < nOps; ++n) {
    const Instr& nx = p.ops[size_t(n)];
    if (nx.op != Op::kNext || nx.p2 <= 0 || nx.p2 >= n) continue;
    const int b = nx.p2;
    const Instr& rw = p.ops[size_t(b - 1)];
    // The loop's only entries: the Rewind just before the body, and the Next.
    if (rw.op != Op::kRewind || rw.p1 != nx.p1 || rw.p2 != n + 1) continue;
    ScanLoop L;
    L.cursor = nx.p1;
    L.body = b;
    L.nextPc = n;
    bool ok = true;
    for (int i = b; i < n && ok; ++i) {
      const Instr& in = p.ops[size_t(i)];
      ScanStep s{};
      if (in.op == Op::kColumn && in.p1 == nx.p1 && in.p3 >= 0 && in.p3 <= p.nMem) {
        s.isColumn = true;
        s.col = in.p2;
        s.reg = in.p3;
        s.dflt = columnDefault(in);
        L.hasColumn = true;
      } else if (in.op == Op::kAggStep && aggKind[size_t(i)] != kAggGeneric && in.p3 >= 0 &&
                 in.p3 < p.nAcc && in.p2 >= 0 && in.p2 <= p.nMem) {
        s.isColumn = false;
        s.kind = aggKind[size_t(i)];
        s.reg = in.p2;
        s.acc = in.p3;
      } else {
        ok = false;
      }
      L.steps.push_back(s);
    }
    if (!ok || L.steps.empty() || scanLoops.size() >= 0x7fff) continue;
    for (size_t i = 0; i + 1 < L.steps.size(); ++i) {
      ScanStep& s = L.steps[i];
      const ScanStep& t = L.steps[i + 1];
      s.fused =
          s.isColumn && s.col >= 0 && !t.isColumn && t.kind != kAggCountStar && t.reg == s.reg;
    }
    if (scanLoopAt.empty()) scanLoopAt.assign(size_t(nOps), -1);
    scanLoopAt[size_t(b)] = int16_t(scanLoops.size());
    scanLoops.push_back(std::move(L));
  }
}

void Vm::Impl::recycle(Vm* v) {
  vm = v;
  closeCursors();
  cursors.clear();
  accs.reset();
  nAcc = 0;
  fastAccs.clear();
  onceDone.clear();
  hasOnce = false;
  for (Value& p : params) p.setNull();
  argv.clear();
  resumePc = 0;
  cmpResult = 0;
  actionRows.clear();
  actionNext = 0;
  actionRan = false;
  stmtLevel.clear();
  anyLevel = false;
  wrote = false;
  active = false;
  countsChanges = false;
  nChange = 0;
  explainRow.clear();
  explainNext = 0;
}

void Vm::Impl::releaseValues() {
  for (Value& v : regs) v.setNull();
  for (Value& v : params) v.setNull();
  for (Value& v : keyVals) v.setNull();
  actionRows.clear();
  explainRow.clear();
}

size_t Vm::Impl::keptBytes() const {
  size_t n = scratch.capacity() + regs.capacity() * sizeof(Value) +
             params.capacity() * sizeof(Value) + spareCursors.size() * sizeof(VmCursor);
  for (const Value& v : regs) n += v.heapSize();
  for (const Value& v : params) n += v.heapSize();
  for (const Value& v : keyVals) n += v.heapSize() + sizeof(Value);
  return n;
}

void Vm::Impl::startRun() {
  const Program& p = prog();
  if (regs.size() != size_t(p.nMem) + 1) regs.resize(size_t(p.nMem) + 1);
  for (Value& v : regs) v.setNull();
  if (cursorsOpen) dropAllCursors();
  cursors.resize(size_t(std::max(0, p.nCursor)));
  if (!accs || nAcc != p.nAcc) {
    accs.reset(p.nAcc > 0 ? new AggAccumulator[size_t(p.nAcc)] : nullptr);
    nAcc = p.nAcc;
  } else {
    for (int i = 0; i < nAcc; ++i) accs[size_t(i)].reset();
  }
  if (p.nAcc > 0 || !fastAccs.empty()) fastAccs.assign(size_t(std::max(0, p.nAcc)), FastAggState());
  if (hasOnce) onceDone.assign(p.ops.size(), 0);
  // The levels are all 0 once a run has ended; only a run that did not end leaves others.
  if (anyLevel || stmtLevel.size() != db()->dbs.size()) {
    stmtLevel.assign(db()->dbs.size(), 0);
    anyLevel = false;
  }
  resumePc = 0;
  cmpResult = 0;
  vm->resultRow_ = nullptr;
  vm->nResult_ = 0;
  actionRows.clear();
  actionNext = 0;
  actionRan = false;
  nChange = 0;
  wrote = false;
  explainNext = 0;
}

std::unique_ptr<VmCursor> Vm::Impl::newCursor() {
  if (spareCursors.empty()) return std::make_unique<VmCursor>();
  std::unique_ptr<VmCursor> cur = std::move(spareCursors.back());
  spareCursors.pop_back();
  return cur;
}

void Vm::Impl::dropOpenCursor(std::unique_ptr<VmCursor>& slot) {
  slot->clear();
  spareCursors.push_back(std::move(slot));
}

void Vm::Impl::placeCursor(int i, std::unique_ptr<VmCursor> cur) {
  dropCursor(cursors[size_t(i)]);
  cursors[size_t(i)] = std::move(cur);
  cursorsOpen = true;
}

void Vm::Impl::dropAllCursors() {
  for (auto& c : cursors) dropCursor(c);
  cursorsOpen = false;
}

// ---------------------------------------------------------------------------------------
// Transactions.

void Vm::Impl::markSchemasStale() {
  for (DbEntry& d : db()->dbs) {
    if (d.schema) d.schema->loaded = false;
  }
}

Status Vm::Impl::commitAll() {
  ostrel3_conn* c = db();
  for (DbEntry& d : c->dbs) {
    if (d.bt && (d.bt->inWriteTrans() || d.bt->inReadTrans())) {
      ++c->writeCounter;
      OSTREL_TRY(d.bt->commit());
    }
  }
  return Status();
}

void Vm::Impl::rollbackAll() {
  ostrel3_conn* c = db();
  ++c->writeCounter;
  bool hadWrite = false;
  for (DbEntry& d : c->dbs) {
    if (!d.bt) continue;
    if (d.bt->inWriteTrans()) hadWrite = true;
    if (d.bt->inWriteTrans() || d.bt->inReadTrans()) d.bt->rollback();
  }
  c->autocommit = true;
  c->savepoints.clear();
  // A rolled-back schema change must not survive in the cached schema.
  if (hadWrite) markSchemasStale();
  // Other statements still reading read rows that may be gone: they end with an error
  // rather than report the rows they did not read as the end of their results.
  if (c->activeStatements > 1) {
    for (ostrel3_statement* s : c->stmts) {
      if (s->vm.get() != vm && s->vm->running()) {
        s->vm->abortRun(Status(OSTREL_RC_ABORT_ROLLBACK, "abort due to ROLLBACK"));
      }
    }
  }
}

void Vm::Impl::parkCursor() {
  VmCursor* cur = cursors[0].get();
  if (!cur || cur->kind != VmCursor::kBtree || cur->isIndex || !cur->copyColumns || !cur->bt ||
      cur->iDb < 0 || size_t(cur->iDb) >= db()->dbs.size()) {
    return;
  }
  const Btree* bt = db()->dbs[size_t(cur->iDb)].bt.get();
  // Outside BEGIN the statement's own transaction ends now: nothing to keep it for.
  if (!bt || !bt->inWriteTrans() || db()->autocommit) return;
  dropCursor(parked);
  parked = std::move(cursors[0]);
  parkedNo = 0;
  parkedBt = bt;
  parkedStamp = db()->writeCounter;
}

Status Vm::Impl::endStatement(const Status& st, ConflictAction action) {
  ostrel3_conn* c = db();
  if (st.isOk() && cursors.size() == 1) parkCursor();
  closeCursors();
  bool ok = st.isOk();
  if (!ok) ++c->writeCounter;  // whatever is undone below, kept figures go with it
  if (action == ConflictAction::kDefault) action = ConflictAction::kAbort;
  bool rollbackTxn = false;
  if (!ok) {
    bool anyWrite = false;
    for (DbEntry& d : c->dbs) {
      if (d.bt && d.bt->inWriteTrans()) anyWrite = true;
    }
    if (action == ConflictAction::kRollback) rollbackTxn = true;
    if (anyWrite && (isErrorSevere(st.code()) || st.primary() == OSTREL_RC_CORRUPT)) {
      rollbackTxn = true;
    }
  }
  bool keep = ok || action == ConflictAction::kFail;
  Status result;
  if (rollbackTxn) {
    rollbackAll();
  } else if (anyLevel) {
    // Each level goes back to 0 as it is handled; a break leaves the rest to the clearing
    // below.
    const size_t n = std::min(stmtLevel.size(), c->dbs.size());
    size_t i = 0;
    for (; i < n; ++i) {
      int level = stmtLevel[i];
      if (!level) continue;
      stmtLevel[i] = 0;
      Btree* bt = c->dbs[i].bt.get();
      if (!bt || !bt->inWriteTrans()) continue;
      if (level < 0) {
        // The statement began this write transaction: undoing it is rolling it back.
        if (!keep) {
          bt->rollback();
          markSchemasStale();
        }
        continue;
      }
      if (!keep) {
        Status r = bt->rollbackToSavepoint(level);
        if (!r.isOk()) {
          rollbackAll();
          break;
        }
        markSchemasStale();
      }
      Status r = bt->releaseSavepoint(level);
      if (!r.isOk() && result.isOk()) result = r;
    }
    if (i == n && n == stmtLevel.size()) anyLevel = false;
  }
  if (anyLevel) {
    stmtLevel.assign(stmtLevel.size(), 0);
    anyLevel = false;
  }
  if (countsChanges) {
    // A statement whose work was undone changed nothing; one that failed under FAIL keeps
    // (and counts) the rows it had done.
    c->changes = keep ? int(nChange) : 0;
    if (keep) c->totalChanges += nChange;
  }
  if (wrote) {
    --c->writingStatements;
    wrote = false;
  }
  if (active) {
    --c->activeStatements;
    active = false;
  }
  if (c->autocommit && c->activeStatements == 0) {
    if (keep && result.isOk()) {
      Status cst = commitAll();
      if (!cst.isOk()) {
        // An implicit transaction that cannot commit is undone as a whole: the statement
        // fails and nothing of it stays.
        rollbackAll();
        result = cst;
      }
    } else {
      rollbackAll();
    }
  }
  return result;
}

Btree* Vm::Impl::openBtreeOf(int iDb, Status* st) {
  ostrel3_conn* c = db();
  if (iDb < 0 || size_t(iDb) >= c->dbs.size()) {
    *st = Status(OSTREL_RC_INTERNAL, "no such database slot");
    return nullptr;
  }
  DbEntry& d = c->dbs[size_t(iDb)];
  if (!d.bt && iDb == 1) {
    Status s = ensureTempDb(c);
    if (!s.isOk()) {
      *st = s;
      return nullptr;
    }
  }
  if (!d.bt) {
    *st = Status(OSTREL_RC_ERROR, "no such database: " + d.name);
    return nullptr;
  }
  return d.bt.get();
}

Status Vm::Impl::beginTransaction(const Instr& in) {
  ostrel3_conn* c = db();
  Btree* bt =
      in.p1 >= 0 && size_t(in.p1) < c->dbs.size() ? c->dbs[size_t(in.p1)].bt.get() : nullptr;
  if (!bt) {
    Status st;
    bt = openBtreeOf(in.p1, &st);
    if (!bt) return st;
  }
  size_t iDb = size_t(in.p1);
  if (stmtLevel.size() < c->dbs.size()) stmtLevel.resize(c->dbs.size(), 0);
  bool write = in.p2 != 0;
  if (write && (c->dbs[iDb].readOnly || bt->readOnly())) {
    return Status(OSTREL_RC_READONLY, "attempt to write a readonly database");
  }
  if (!bt->inReadTrans() && !bt->inWriteTrans()) OSTREL_TRY(bt->beginRead());
  if (write && stmtLevel[iDb] == 0) {
    bool began = false;
    if (!bt->inWriteTrans()) {
      ++c->writeCounter;
      OSTREL_TRY(bt->beginWrite(LockMode::kDeferred));
      began = true;
      // Bring the new write transaction level with the named savepoints already open.
      for (size_t i = 0; i < c->savepoints.size(); ++i) {
        int lvl = 0;
        OSTREL_TRY(bt->openSavepoint(&lvl));
      }
    }
    if (began && c->autocommit && c->activeStatements == 1) {
      // The only statement of an implicit transaction: undoing the statement is undoing
      // the transaction, so no statement savepoint is needed.
      stmtLevel[iDb] = -1;
      anyLevel = true;
    } else {
      int lvl = 0;
      OSTREL_TRY(bt->openSavepoint(&lvl));
      stmtLevel[iDb] = lvl;
      anyLevel = true;
    }
    if (!wrote) {
      wrote = true;
      ++c->writingStatements;
    }
  }
  uint32_t cookie = 0;
  OSTREL_TRY(bt->getMeta(kMetaSchemaCookie, &cookie));
  if (cookie != uint32_t(in.p3)) {
    if (c->dbs[iDb].schema) c->dbs[iDb].schema->loaded = false;
    return Status(OSTREL_RC_SCHEMA, "database schema has changed");
  }
  return Status();
}

Status Vm::Impl::autoCommit(const Instr& in) {
  ostrel3_conn* c = db();
  if (in.p1 == 0) {
    if (!c->autocommit) {
      return Status(OSTREL_RC_ERROR, "cannot start a transaction within a transaction");
    }
    TransType type = TransType(in.p3);
    if (type != TransType::kDeferred) {
      LockMode mode = type == TransType::kExclusive ? LockMode::kExclusive : LockMode::kImmediate;
      for (DbEntry& d : c->dbs) {
        if (!d.bt || d.readOnly || d.bt->readOnly()) continue;
        ++c->writeCounter;
        Status st = d.bt->beginWrite(mode);
        if (!st.isOk()) {
          for (DbEntry& e : c->dbs) {
            if (e.bt && c->activeStatements <= 1) e.bt->rollback();
          }
          return st;
        }
      }
    }
    c->autocommit = false;
    return Status();
  }
  if (in.p2 == 0) {
    if (c->autocommit) return Status(OSTREL_RC_ERROR, "cannot commit - no transaction is active");
    if (c->writingStatements > (wrote ? 1 : 0)) {
      return Status(OSTREL_RC_BUSY, "cannot commit transaction - SQL statements in progress");
    }
    // Statements still reading keep reading in a fresh read transaction.
    std::vector<bool> reading(c->dbs.size(), false);
    for (size_t i = 0; i < c->dbs.size(); ++i) {
      Btree* bt = c->dbs[i].bt.get();
      reading[i] = bt && (bt->inReadTrans() || bt->inWriteTrans());
    }
    // A commit that fails (BUSY) leaves the transaction open so that it can be retried.
    OSTREL_TRY(commitAll());
    c->autocommit = true;
    c->savepoints.clear();
    if (c->activeStatements > 1) {
      for (size_t i = 0; i < c->dbs.size(); ++i) {
        if (reading[i]) OSTREL_TRY(c->dbs[i].bt->beginRead());
      }
    }
    return Status();
  }
  if (c->autocommit) return Status(OSTREL_RC_ERROR, "cannot rollback - no transaction is active");
  rollbackAll();
  return Status();
}

Status Vm::Impl::savepoint(const Instr& in) {
  ostrel3_conn* c = db();
  const std::string& name = in.p4.text;
  if (in.p1 == 0) {
    SavepointEntry e;
    e.name = name;
    e.level = int(c->savepoints.size()) + 1;
    e.startedTransaction = c->autocommit;
    for (DbEntry& d : c->dbs) {
      if (d.bt && d.bt->inWriteTrans()) {
        int lvl = 0;
        OSTREL_TRY(d.bt->openSavepoint(&lvl));
      }
    }
    c->savepoints.push_back(std::move(e));
    c->autocommit = false;
    return Status();
  }
  int idx = -1;
  for (int i = int(c->savepoints.size()) - 1; i >= 0; --i) {
    if (sameName(c->savepoints[size_t(i)].name, name)) {
      idx = i;
      break;
    }
  }
  if (idx < 0) return Status(OSTREL_RC_ERROR, "no such savepoint: " + name);
  int level = idx + 1;
  if (in.p1 == 1) {
    if (idx == 0 && c->savepoints[0].startedTransaction) {
      // Releasing the savepoint that began the transaction commits it.
      if (c->writingStatements > (wrote ? 1 : 0)) {
        return Status(OSTREL_RC_BUSY, "cannot commit transaction - SQL statements in progress");
      }
      OSTREL_TRY(commitAll());
      c->autocommit = true;
      c->savepoints.clear();
      if (c->activeStatements > 1) {
        for (DbEntry& d : c->dbs) {
          if (d.bt) OSTREL_TRY(d.bt->beginRead());
        }
      }
      return Status();
    }
    for (DbEntry& d : c->dbs) {
      if (d.bt && d.bt->inWriteTrans()) OSTREL_TRY(d.bt->releaseSavepoint(level));
    }
    c->savepoints.resize(size_t(idx));
    return Status();
  }
  for (DbEntry& d : c->dbs) {
    if (d.bt && d.bt->inWriteTrans()) OSTREL_TRY(d.bt->rollbackToSavepoint(level));
  }
  ++c->writeCounter;
  c->savepoints.resize(size_t(idx) + 1);
  markSchemasStale();
  return Status();
}

// ---------------------------------------------------------------------------------------
// Cursors.

Status Vm::Impl::openTreeCursor(const Instr& in, bool write) {
  ostrel3_conn* conn = db();
  Btree* bt =
      in.p3 >= 0 && size_t(in.p3) < conn->dbs.size() ? conn->dbs[size_t(in.p3)].bt.get() : nullptr;
  if (!bt) {
    Status st;
    bt = openBtreeOf(in.p3, &st);
    if (!bt) return st;
  }
  int64_t root = in.p2;
  if (in.p5 & kOpenRootInReg) root = regs[size_t(in.p2)].asInt64();
  if (root <= 0 || root > int64_t(UINT32_MAX)) {
    return Status(OSTREL_RC_CORRUPT, "invalid root page " + std::to_string(root));
  }
  if (parked) {
    if (write && parkedNo == in.p1 && parkedStamp == db()->writeCounter && parkedBt == bt &&
        parked->root == uint32_t(root) && parked->iDb == in.p3 &&
        !(in.p4.kind == P4::kKeyInfo && in.p4.keyInfo)) {
      // Parked only inside a write transaction; an unchanged writeCounter means it has
      // not ended since.
      parked->moved();
      placeCursor(in.p1, std::move(parked));
      return Status();
    }
    dropCursor(parked);
  }
  auto c = newCursor();
  c->kind = VmCursor::kBtree;
  c->iDb = in.p3;
  c->root = uint32_t(root);
  c->copyColumns = write;
  if (in.p4.kind == P4::kKeyInfo && in.p4.keyInfo) {
    c->isIndex = true;
    c->keyInfo = in.p4.keyInfo.get();
  }
  Status opened = BtCursor::open(bt, c->root, write, c->keyInfo, &c->bt);
  if (!opened.isOk()) {
    dropCursor(c);
    return opened;
  }
  placeCursor(in.p1, std::move(c));
  return Status();
}

Status Vm::Impl::cursorPayload(VmCursor* c, const uint8_t** data, uint32_t* size) {
  switch (c->kind) {
    case VmCursor::kBtree:
      return c->bt->payload(data, size);
    case VmCursor::kEphemeral:
      return c->eph->payload(data, size);
    case VmCursor::kSorter:
      if (c->sorter->eof() || !c->sorter->data()) {
        return Status(OSTREL_RC_INTERNAL, "sorter has no current record");
      }
      *data = c->sorter->data();
      *size = c->sorter->size();
      return Status();
    case VmCursor::kPseudo: {
      const Value& v = regs[size_t(c->pseudoReg)];
      if (v.type() != OSTREL_TYPE_BLOB) {
        *data = reinterpret_cast<const uint8_t*>("\x01");
        *size = 1;  // an empty record
        return Status();
      }
      *data = reinterpret_cast<const uint8_t*>(v.z());
      *size = uint32_t(v.n());
      return Status();
    }
    default:
      return Status(OSTREL_RC_INTERNAL, "cursor has no records");
  }
}

Status Vm::Impl::loadRow(VmCursor* c) {
  if (c->kind == VmCursor::kPseudo) {
    // The register may have been rewritten since: the header is reused only across a run
    // of consecutive Column instructions.
    if (c->cacheValid && c->cacheStep + 1 == stepNo) {
      c->cacheStep = stepNo;
      return Status();
    }
  } else if (c->cacheValid && c->cacheGen == writeGen) {
    return Status();
  }
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  OSTREL_TRY(cursorPayload(c, &data, &size));
  if (!c->reader.init(data, size)) {
    c->cacheValid = false;
    return corruptRow(*c);
  }
  c->cacheValid = true;
  c->cacheGen = writeGen;
  c->cacheStep = stepNo;
  return Status();
}

Status Vm::Impl::cursorFirst(VmCursor* c, bool* eof) {
  c->moved();
  if (c->kind == VmCursor::kBtree) return c->bt->first(eof);
  if (c->kind == VmCursor::kEphemeral) return c->eph->first(eof);
  return Status(OSTREL_RC_INTERNAL, "cursor cannot be rewound");
}

Status Vm::Impl::cursorLast(VmCursor* c, bool* eof) {
  c->moved();
  if (c->kind == VmCursor::kBtree) return c->bt->last(eof);
  if (c->kind == VmCursor::kEphemeral) return c->eph->last(eof);
  return Status(OSTREL_RC_INTERNAL, "cursor cannot be positioned");
}

Status Vm::Impl::cursorNext(VmCursor* c, bool* eof) {
  c->moved();
  if (c->kind == VmCursor::kBtree) {
    if (c->bt->eof()) {
      *eof = true;
      return Status();
    }
    ++vm->counters_.fullscanSteps;
    return c->bt->next(eof);
  }
  if (c->kind == VmCursor::kEphemeral) return c->eph->next(eof);
  return Status(OSTREL_RC_INTERNAL, "cursor cannot be advanced");
}

Status Vm::Impl::cursorPrev(VmCursor* c, bool* eof) {
  c->moved();
  if (c->kind == VmCursor::kBtree) {
    if (c->bt->eof()) {
      *eof = true;
      return Status();
    }
    ++vm->counters_.fullscanSteps;
    return c->bt->prev(eof);
  }
  if (c->kind == VmCursor::kEphemeral) return c->eph->prev(eof);
  return Status(OSTREL_RC_INTERNAL, "cursor cannot be moved back");
}

Status Vm::Impl::cursorSeekRowid(VmCursor* c, int64_t rowid, int* res) {
  c->moved();
  if (c->kind == VmCursor::kBtree && !c->isIndex) return c->bt->seekRowid(rowid, res);
  if (c->kind == VmCursor::kEphemeral && !c->isIndex) return c->eph->seekRowid(rowid, res);
  return Status(OSTREL_RC_INTERNAL, "rowid seek on a cursor without rowids");
}

Status Vm::Impl::cursorSeekKey(VmCursor* c, const Value* key, int n, bool biasRight, int* res) {
  c->moved();
  if (c->kind == VmCursor::kBtree && c->isIndex) return c->bt->seekKey(key, n, biasRight, res);
  if (c->kind == VmCursor::kEphemeral && c->isIndex) {
    return c->eph->seekKey(key, n, biasRight, res);
  }
  return Status(OSTREL_RC_INTERNAL, "key seek on a cursor that is not an index");
}

int64_t Vm::Impl::cursorRowid(VmCursor* c) {
  if (c->kind == VmCursor::kBtree) return c->bt->rowid();
  if (c->kind == VmCursor::kEphemeral) return c->eph->rowid();
  return 0;
}

Status Vm::Impl::idxRowid(VmCursor* c, int64_t* rowid) {
  if (c->kind == VmCursor::kBtree) {
    // The common entry, read straight from its bytes: a one-byte header of one-byte type
    // codes, none reserved, the last an integer whose body fits. Anything else takes the
    // row decoder, which tells a malformed entry apart.
    const uint8_t* d = nullptr;
    uint32_t size = 0;
    OSTREL_TRY(c->bt->payload(&d, &size));
    if (d && size != 0 && d[0] < 0x80 && d[0] >= 2 && d[0] <= size) {
      static constexpr uint8_t kLen[12] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0, 0xff, 0xff};
      const uint32_t hs = d[0];
      uint32_t body = hs;
      uint32_t t = 0;
      bool ok = true;
      for (uint32_t h = 1; h < hs; ++h) {
        t = d[h];
        if (t >= 0x80 || t == 10 || t == 11) {
          ok = false;
          break;
        }
        if (h + 1 < hs) body += t < 12 ? kLen[t] : (t - 12) / 2;
      }
      if (ok && t >= 1 && t <= 9 && t != 7 && uint64_t(body) + kLen[t] <= size) {
        const uint8_t* p = d + body;
        int64_t v;
        if (t >= 8) {
          v = int64_t(t - 8);
        } else {
          uint64_t x = p[0] & 0x80 ? ~uint64_t(0) : 0;
          for (int k = 0; k < kLen[t]; ++k) x = (x << 8) | p[k];
          v = int64_t(x);
        }
        *rowid = v;
        return Status();
      }
    }
  }
  OSTREL_TRY(loadRow(c));
  int n = c->reader.columnCount();
  Value v;
  if (n < 1 || c->reader.column(n - 1, v) != 1) return corruptRow(*c);
  if (v.type() != OSTREL_TYPE_INTEGER) return corruptRow(*c);
  *rowid = v.i();
  return Status();
}

// Table cursor seeks: the key is a rowid in r[p3], of any type.
Status Vm::Impl::tableSeek(const Instr& in, VmCursor* c, bool* jump) {
  const Value& k = regs[size_t(in.p3)];
  Op op = in.op;
  bool forward = op == Op::kSeekGE || op == Op::kSeekGT;
  // Where the key falls: below every rowid, at a rowid bound t, or above every rowid.
  enum { kBelow, kAt, kAbove } where = kAt;
  int64_t t = 0;
  int64_t iv = 0;
  double rv = 0;
  int type = k.type();
  if (type == OSTREL_TYPE_TEXT) {
    type = parseNumber(k.z(), k.n(), &iv, &rv);
    if (type == 0) type = OSTREL_TYPE_BLOB;  // text sorts after every number
  } else if (type == OSTREL_TYPE_INTEGER) {
    iv = k.i();
  } else if (type == OSTREL_TYPE_FLOAT) {
    rv = k.r();
  }
  if (type == OSTREL_TYPE_NULL) {
    where = kBelow;
  } else if (type == OSTREL_TYPE_BLOB) {
    where = kAbove;
  } else if (type == OSTREL_TYPE_INTEGER) {
    t = iv;
    if (op == Op::kSeekGT) {
      if (iv == INT64_MAX)
        where = kAbove;
      else
        t = iv + 1;
    } else if (op == Op::kSeekLT) {
      if (iv == INT64_MIN)
        where = kBelow;
      else
        t = iv - 1;
    }
  } else {
    if (std::isnan(rv)) {
      where = kBelow;
    } else if (rv >= 9223372036854775808.0) {
      where = kAbove;
    } else if (rv < -9223372036854775808.0) {
      where = kBelow;
    } else {
      int64_t fl = int64_t(std::floor(rv));
      int64_t ce = int64_t(std::ceil(rv));
      switch (op) {
        case Op::kSeekGE:
          t = ce;
          break;
        case Op::kSeekGT:
          t = fl + 1;
          break;
        case Op::kSeekLE:
          t = fl;
          break;
        default:
          if (ce == INT64_MIN)
            where = kBelow;
          else
            t = ce - 1;
          break;
      }
    }
  }
  bool eof = false;
  if (where == kBelow) {
    if (!forward) {
      *jump = true;
      return Status();
    }
    OSTREL_TRY(cursorFirst(c, &eof));
    *jump = eof;
    return Status();
  }
  if (where == kAbove) {
    if (forward) {
      *jump = true;
      return Status();
    }
    OSTREL_TRY(cursorLast(c, &eof));
    *jump = eof;
    return Status();
  }
  int res = 0;
  OSTREL_TRY(cursorSeekRowid(c, t, &res));
  if (c->eof()) {
    *jump = true;
    return Status();
  }
  if (forward && res < 0) OSTREL_TRY(cursorNext(c, &eof));
  if (!forward && res > 0) OSTREL_TRY(cursorPrev(c, &eof));
  *jump = c->eof();
  return Status();
}

Status Vm::Impl::seekOp(const Instr& in, VmCursor* c, bool* jump) {
  if (!c->isIndex) return tableSeek(in, c, jump);
  int n = int(in.p4.i);
  if (n <= 0) n = 1;
  const Value* key = &regs[size_t(in.p3)];
  bool biasRight = in.op == Op::kSeekGT || in.op == Op::kSeekLE;
  int res = 0;
  OSTREL_TRY(cursorSeekKey(c, key, n, biasRight, &res));
  if (c->eof()) {
    *jump = true;
    return Status();
  }
  bool eof = false;
  switch (in.op) {
    case Op::kSeekGE:
      if (res < 0) OSTREL_TRY(cursorNext(c, &eof));
      break;
    case Op::kSeekGT:
      if (res <= 0) OSTREL_TRY(cursorNext(c, &eof));
      break;
    case Op::kSeekLE:
      if (res > 0) OSTREL_TRY(cursorPrev(c, &eof));
      break;
    default:  // SeekLT
      if (res >= 0) OSTREL_TRY(cursorPrev(c, &eof));
      break;
  }
  *jump = c->eof();
  return Status();
}

Status Vm::Impl::idxCompare(const Instr& in, VmCursor* c, bool* jump) {
  if (!c->keyInfo) return Status(OSTREL_RC_INTERNAL, "index compare on a cursor without a key");
  if (c->eof()) {
    *jump = true;
    return Status();
  }
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  OSTREL_TRY(cursorPayload(c, &data, &size));
  int n = int(in.p4.i);
  if (n <= 0) n = 1;
  bool corrupt = false;
  KeyComparer kc;
  kc.init(&regs[size_t(in.p3)], n, *c->keyInfo);
  int cmp = kc.compare(data, size, &corrupt);
  if (corrupt) return corruptRow(*c);
  switch (in.op) {
    case Op::kIdxGE:
      *jump = cmp >= 0;
      break;
    case Op::kIdxGT:
      *jump = cmp > 0;
      break;
    case Op::kIdxLE:
      *jump = cmp <= 0;
      break;
    default:
      *jump = cmp < 0;
      break;
  }
  return Status();
}

Status Vm::Impl::foundOp(const Instr& in, VmCursor* c, bool* found, bool* hasNull) {
  int n = in.p4.kind == P4::kNone ? 0 : int(in.p4.i);
  const Value* key;
  if (n > 0) {
    key = &regs[size_t(in.p3)];
  } else {
    // r[p3] is a whole record: unpack it.
    const Value& rec = regs[size_t(in.p3)];
    RecordReader rr;
    if (rec.type() != OSTREL_TYPE_BLOB ||
        !rr.init(reinterpret_cast<const uint8_t*>(rec.z()), uint32_t(rec.n()))) {
      return Status(OSTREL_RC_INTERNAL, "search key is not a record");
    }
    n = rr.columnCount();
    if (int(keyVals.size()) < n) keyVals.resize(size_t(n));
    for (int i = 0; i < n; ++i) {
      if (!rr.column(i, keyVals[size_t(i)])) {
        return Status(OSTREL_RC_INTERNAL, "search key is not a record");
      }
    }
    key = keyVals.data();
  }
  *hasNull = false;
  for (int i = 0; i < n; ++i) {
    if (key[i].isNull()) *hasNull = true;
  }
  if (n == 0) {
    // An empty key matches any entry.
    bool eof = false;
    OSTREL_TRY(cursorFirst(c, &eof));
    *found = !eof;
    return Status();
  }
  int res = 0;
  OSTREL_TRY(cursorSeekKey(c, key, n, false, &res));
  *found = res == 0 && !c->eof();
  return Status();
}

Vm::Impl::RowidMemo* Vm::Impl::setUpMemo(int cursorNo, const VmCursor* cur) {
  if (cursorNo < 0 || cur->kind != VmCursor::kBtree || cur->isIndex) return nullptr;
  ostrel3_conn* c = db();
  if (cur->iDb < 0 || size_t(cur->iDb) >= c->dbs.size()) return nullptr;
  const Btree* bt = c->dbs[size_t(cur->iDb)].bt.get();
  if (!bt) return nullptr;
  if (rowidMemo.size() <= size_t(cursorNo)) rowidMemo.resize(size_t(cursorNo) + 1);
  RowidMemo* m = &rowidMemo[size_t(cursorNo)];
  if (m->stamp == c->writeCounter && m->bt == bt && m->root == cur->root) return m;
  m->bt = bt;
  m->root = cur->root;
  m->maxRowid = 0;
  m->stamp = 0;
  m->writing = bt->inWriteTrans();
  return m;
}

Status Vm::Impl::newRowid(const Instr& in, VmCursor* c) {
  int64_t maxRowid = 0;
  if (c->kind == VmCursor::kBtree && !c->isIndex) {
    RowidMemo* memo = memoFor(in.p1, c);
    if (memo && memo->stamp != 0) {
      maxRowid = memo->maxRowid;
    } else {
      bool eof = false;
      c->moved();
      OSTREL_TRY(c->bt->last(&eof));
      if (!eof) maxRowid = c->bt->rowid();
      if (memo && memo->writing) {
        memo->maxRowid = maxRowid;
        memo->stamp = db()->writeCounter;
      }
    }
  } else if (c->kind == VmCursor::kEphemeral && !c->isIndex) {
    c->moved();
    maxRowid = c->eph->maxRowid();
  } else {
    return Status(OSTREL_RC_INTERNAL, "new rowid for a cursor without rowids");
  }
  int64_t highWater = 0;
  if (in.p3 > 0) {
    highWater = regs[size_t(in.p3)].asInt64();
    if (highWater > maxRowid) maxRowid = highWater;
  }
  int64_t rowid;
  if (maxRowid < INT64_MAX) {
    rowid = maxRowid + 1;
    if (rowid < 1 && in.p3 > 0) rowid = 1;
  } else {
    if (in.p3 > 0) return Status(OSTREL_RC_FULL, "database or disk is full");
    // The largest rowid is taken: look for a free one at random.
    rowid = 0;
    for (int tries = 0; tries < 100; ++tries) {
      int64_t cand = randomInt64() & INT64_MAX;
      if (cand == 0) continue;
      int res = 0;
      OSTREL_TRY(cursorSeekRowid(c, cand, &res));
      if (res != 0) {
        rowid = cand;
        break;
      }
    }
    if (rowid == 0) return Status(OSTREL_RC_FULL, "database or disk is full");
  }
  if (in.p3 > 0 && rowid > highWater) regs[size_t(in.p3)].setInt(rowid);
  regs[size_t(in.p2)].setInt(rowid);
  return Status();
}

// ---------------------------------------------------------------------------------------
// Running.

int Vm::Impl::fail(Status st, ConflictAction action) {
  if (st.isOk()) st = Status(OSTREL_RC_INTERNAL, "internal error");
  Status end = endStatement(st, action);
  (void)end;  // the first failure is the one reported
  vm->error_ = st;
  vm->running_ = false;
  vm->halted_ = true;
  vm->resultRow_ = nullptr;
  vm->nResult_ = 0;
  return st.code();
}

int Vm::Impl::explainStep() {
  const Program& p = prog();
  if (p.explain == 1) {
    if (explainNext >= p.ops.size()) {
      vm->running_ = false;
      vm->halted_ = true;
      return OSTREL_RC_DONE;
    }
    const Instr& in = p.ops[explainNext];
    explainRow.resize(8);
    explainRow[0].setInt(int64_t(explainNext));
    const char* name = opName(in.op);
    explainRow[1].setText(name, int(std::strlen(name)), Value::kStatic);
    explainRow[2].setInt(in.p1);
    explainRow[3].setInt(in.p2);
    explainRow[4].setInt(in.p3);
    if (renderP4(in, &scratch)) {
      explainRow[5].setText(scratch.data(), int(scratch.size()));
    } else {
      explainRow[5].setNull();
    }
    explainRow[6].setInt(in.p5);
    if (in.comment.empty()) {
      explainRow[7].setNull();
    } else {
      explainRow[7].setText(in.comment.data(), int(in.comment.size()), Value::kStatic);
    }
  } else {
    if (explainNext >= p.plan.size()) {
      vm->running_ = false;
      vm->halted_ = true;
      return OSTREL_RC_DONE;
    }
    const PlanRow& r = p.plan[explainNext];
    explainRow.resize(4);
    explainRow[0].setInt(r.id);
    explainRow[1].setInt(r.parent);
    explainRow[2].setInt(0);
    explainRow[3].setText(r.detail.data(), int(r.detail.size()), Value::kStatic);
  }
  ++explainNext;
  vm->resultRow_ = explainRow.data();
  vm->nResult_ = int(explainRow.size());
  return OSTREL_RC_ROW;
}

#define VM_FAIL(expr)                    \
  do {                                   \
    Status vst_ = (expr);                \
    if (!vst_.isOk()) return fail(vst_); \
  } while (0)

#define VM_INTERRUPT_CHECK()                                   \
  do {                                                         \
    if (c->interrupted.load(std::memory_order_relaxed)) {      \
      return fail(Status(OSTREL_RC_INTERRUPT, "interrupted")); \
    }                                                          \
  } while (0)

// The integer of stored type t (1 to 6) at p, which lies off bytes into its record: read as
// one load ending at the value's last byte when the record holds that many bytes before
// it, so that rows whose widths vary do not branch on the width.
__attribute__((always_inline)) inline int64_t decodeStoredInt(uint32_t t, const uint8_t* p,
                                                              uint32_t off) {
  static constexpr uint8_t kWidth[7] = {0, 1, 2, 3, 4, 6, 8};
  const uint32_t n = kWidth[t];
  if (n <= 4 && off + n >= 4) {
    uint32_t x;
    std::memcpy(&x, p + n - 4, 4);
    const int sh = int(32 - 8 * n);
    return int64_t(int32_t(__builtin_bswap32(x) << sh) >> sh);
  }
  if (off + n >= 8) {
    uint64_t x;
    std::memcpy(&x, p + n - 8, 8);
    const int sh = int(64 - 8 * n);
    return int64_t(__builtin_bswap64(x) << sh) >> sh;
  }
  int64_t v = int8_t(p[0]);
  for (uint32_t k = 1; k < n; ++k) v = v * 256 + p[k];
  return v;
}

// Runs the aggregate scan loop L from its body's first instruction, with cursor cur on a
// row: the body's Columns and AggSteps, then the Next, row after row, as the interpreter
// would run them (the same registers, accumulators, counters, interrupt checks and errors),
// until the Next finds no more rows. Returns -1 with *pc at the instruction after the
// Next, or the code of a failure.
int Vm::Impl::runScanLoop(const ScanLoop& L, VmCursor* cur, int* pc) {
  ostrel3_conn* c = db();
  VmCounters& counters = vm->counters_;
  BtCursor* bt = cur->bt.get();
  Value* const reg = regs.data();
  FastAggState* const acc = fastAccs.data();
  const ScanStep* const first = L.steps.data();
  const ScanStep* const last = first + L.steps.size();
  const int perRow = int(L.steps.size()) + 1;
  RowReader& reader = cur->reader;
  // The body for one row; false when the row is malformed.
  auto body = [&](const uint8_t* data, uint32_t size) -> bool {
    if (L.hasColumn && !reader.init(data, size)) [[unlikely]]
      return false;
    for (const ScanStep* s = first; s != last; ++s) {
      if (s->fused) {
        // A column read only to be aggregated: an integer or real goes straight from the
        // record into the accumulator (and the register, as the interpreter leaves it).
        uint32_t t;
        const uint8_t* p;
        uint32_t off;
        if (reader.raw(s->col, &t, &p, &off)) [[likely]] {
          Value& out = reg[s->reg];
          const ScanStep* g = s + 1;
          FastAggState* a = &acc[g->acc];
          if (t - 1 < 6) {
            int64_t v = decodeStoredInt(t, p, off);
            out.setInt(v);
            ++a->cnt;
            if (g->kind != kAggCount) fastSumInt(a, v);
            ++s;
            continue;
          }
          if (t == 7) {
            uint64_t x;
            std::memcpy(&x, p, 8);
            x = __builtin_bswap64(x);
            double d;
            std::memcpy(&d, &x, sizeof d);
            out.setDouble(d);  // a NaN from the file reads as NULL
            if (d == d) {
              ++a->cnt;
              if (g->kind != kAggCount) fastSumReal(a, d);
            }
            ++s;
            continue;
          }
          if (t == 0) {
            out.setNull();
            ++s;
            continue;
          }
        }
      }
      if (s->isColumn) {
        if (readField(reader, s->col, s->dflt, reg[s->reg]) < 0) [[unlikely]]
          return false;
        continue;
      }
      FastAggState* a = &acc[s->acc];
      switch (s->kind) {
        case kAggCountStar:
          ++a->cnt;
          break;
        case kAggCount:
          if (!reg[s->reg].isNull()) ++a->cnt;
          break;
        default:
          fastSumStep(a, reg[s->reg]);
          break;
      }
    }
    return true;
  };
  auto unstep = [&](int rows) {
    counters.vmSteps -= rows * perRow;
    stepNo -= uint64_t(rows * perRow);
    counters.fullscanSteps -= rows;
  };
  // Rows are taken a leaf's run at a time; a row on overflow pages goes alone through
  // payload().
  constexpr int kBatch = 64;
  const uint8_t* rowData[kBatch];
  uint32_t rowSize[kBatch];
  for (;;) {
    int k = L.hasColumn ? bt->leafPayloads(rowData, rowSize, kBatch) : 0;
    if (k == 0) {
      const uint8_t* data = nullptr;
      uint32_t size = 0;
      if (L.hasColumn) {
        Status st = bt->payload(&data, &size);
        if (!st.isOk()) [[unlikely]] {
          cur->moved();
          return fail(std::move(st));
        }
      }
      rowData[0] = data;
      rowSize[0] = size;
      k = 1;
    }
    // The step counters take the whole run at once; a row that stops the loop takes back
    // the rows after it.
    counters.vmSteps += k * perRow;
    stepNo += uint64_t(k * perRow);
    counters.fullscanSteps += k - 1;
    for (int j = 0; j < k; ++j) {
      if (!body(rowData[j], rowSize[j])) [[unlikely]] {
        unstep(k - 1 - j);
        cur->moved();
        return fail(corruptRow(*cur));
      }
      // The Next: the rows of the run before the last are the cursor's next entries.
      if (c->interrupted.load(std::memory_order_relaxed)) [[unlikely]] {
        unstep(k - 1 - j);
        cur->moved();
        return fail(Status(OSTREL_RC_INTERRUPT, "interrupted"));
      }
    }
    // A cursor whose row was just read stands on an entry.
    if (!L.hasColumn && bt->eof()) break;
    ++counters.fullscanSteps;
    bool eof = false;
    Status st = bt->next(&eof);
    if (!st.isOk()) [[unlikely]] {
      cur->moved();
      return fail(std::move(st));
    }
    if (eof) break;
  }
  cur->moved();
  *pc = L.nextPc + 1;
  return -1;
}

int Vm::Impl::run() {
  ostrel3_conn* c = db();
  const Program& p = prog();
  const Instr* ops = p.ops.data();
  const int nOps = int(p.ops.size());
  VmCounters& counters = vm->counters_;
  vm->resultRow_ = nullptr;
  vm->nResult_ = 0;
  VM_INTERRUPT_CHECK();
  int pc = resumePc;

  auto R = [&](int i) -> Value& { return regs[size_t(i)]; };
  auto cursorAt = [&](int i) -> VmCursor* {
    if (i < 0 || size_t(i) >= cursors.size()) return nullptr;
    return cursors[size_t(i)].get();
  };
#define VM_CURSOR(var, idx)      \
  VmCursor* var = cursorAt(idx); \
  if (!var) return fail(Status(OSTREL_RC_INTERNAL, "cursor is not open"))

  for (;;) {
    if (__builtin_expect(unsigned(pc) >= unsigned(nOps), 0)) {
      return fail(Status(OSTREL_RC_INTERNAL, "program ran off its end"));
    }
    const Instr& in = ops[pc];
    ++counters.vmSteps;
    ++stepNo;
    int next = pc + 1;
    // The ops of a scan loop's body are reached by direct, well-predicted branches rather
    // than through the shared jump table, whose single indirect jump mispredicts on every
    // change of op.
    if (in.op == Op::kColumn) goto opColumn;
    if (in.op == Op::kAggStep) goto opAggStep;
    if (in.op == Op::kNext) goto opNext;
    switch (in.op) {
      // ---- control ----
      case Op::kInit:
        if (in.p2 > 0) next = in.p2;
        break;
      case Op::kGoto:
        if (in.p2 <= pc) VM_INTERRUPT_CHECK();
        next = in.p2;
        break;
      case Op::kGosub:
        R(in.p1).setInt(pc + 1);
        next = in.p2;
        break;
      case Op::kReturn:
        next = int(R(in.p1).asInt64());
        break;
      case Op::kInitCoroutine:
        R(in.p1).setInt(in.p3);
        if (in.p2 != 0) next = in.p2;
        break;
      case Op::kYield: {
        const Value& co = R(in.p1);
        int dest = int(co.type() == OSTREL_TYPE_INTEGER ? co.i() : co.asInt64());
        R(in.p1).setInt(pc + 1);
        next = dest;
        break;
      }
      case Op::kEndCoroutine: {
        int resume = int(R(in.p1).asInt64());
        if (resume < 1 || resume > nOps) {
          return fail(Status(OSTREL_RC_INTERNAL, "co-routine ended without a caller"));
        }
        next = ops[resume - 1].p2;
        // A further Yield to the finished co-routine comes back here.
        R(in.p1).setInt(pc);
        break;
      }
      case Op::kHaltIfNull:
        if (!R(in.p3).isNull()) break;
        [[fallthrough]];
      case Op::kHalt: {
        if (in.p1 == 0) {
          Status end = endStatement(Status(), ConflictAction::kAbort);
          vm->running_ = false;
          vm->halted_ = true;
          if (!end.isOk()) {
            vm->error_ = end;
            return end.code();
          }
          return OSTREL_RC_DONE;
        }
        int code = in.p1;
        if (in.p5 >= 256) {
          code = in.p5;
        } else if (in.p5 != 0) {
          code = (in.p1 & 0xff) | (int(in.p5) << 8);
        }
        std::string msg =
            in.p4.kind == P4::kText && !in.p4.text.empty() ? in.p4.text : defaultMessage(code);
        return fail(Status(code, std::move(msg)), ConflictAction(in.p2));
      }
      case Op::kOnce:
        if (onceDone[size_t(pc)]) {
          next = in.p2;
        } else {
          onceDone[size_t(pc)] = 1;
        }
        break;
      case Op::kIf: {
        int t = valueTruth(R(in.p1));
        if (t == 1 || (t < 0 && in.p3 != 0)) next = in.p2;
        break;
      }
      case Op::kIfNot: {
        int t = valueTruth(R(in.p1));
        if (t == 0 || (t < 0 && in.p3 != 0)) next = in.p2;
        break;
      }
      case Op::kIsNull:
        if (R(in.p1).isNull()) next = in.p2;
        break;
      case Op::kNotNull:
        if (!R(in.p1).isNull()) next = in.p2;
        break;
      case Op::kIfPos: {
        Value& v = R(in.p1);
        int64_t x = v.asInt64();
        if (x > 0) {
          v.setInt(x - in.p3);
          next = in.p2;
        }
        break;
      }
      case Op::kIfNotZero: {
        Value& v = R(in.p1);
        int64_t x = v.asInt64();
        if (x != 0) {
          if (x > 0) v.setInt(x - 1);
          next = in.p2;
        }
        break;
      }
      case Op::kDecrJumpZero: {
        Value& v = R(in.p1);
        int64_t x = v.asInt64();
        if (x > INT64_MIN) --x;
        v.setInt(x);
        if (x == 0) next = in.p2;
        break;
      }
      case Op::kMustBeInt:
        if (!mustBeInt(R(in.p1))) {
          if (in.p2 == 0) return fail(Status(OSTREL_RC_MISMATCH, "datatype mismatch"));
          next = in.p2;
        }
        break;
      case Op::kJump:
        next = cmpResult < 0 ? in.p1 : cmpResult == 0 ? in.p2 : in.p3;
        if (next <= pc) VM_INTERRUPT_CHECK();
        break;
      case Op::kNoop:
      case Op::kExplain:
      case Op::kTrace:
        break;

      // ---- values ----
      case Op::kInteger:
        R(in.p2).setInt(in.p1);
        break;
      case Op::kInt64:
        R(in.p2).setInt(in.p4.i);
        break;
      case Op::kReal:
        R(in.p2).setDouble(in.p4.r);
        break;
      case Op::kString8:
        if (!R(in.p2).setText(in.p4.text.data(), int(in.p4.text.size()), Value::kStatic)) {
          return fail(Status(OSTREL_RC_NOMEM, "out of memory"));
        }
        break;
      case Op::kBlob:
        if (!R(in.p2).setBlob(in.p4.text.data(), int(in.p4.text.size()), Value::kStatic)) {
          return fail(Status(OSTREL_RC_NOMEM, "out of memory"));
        }
        break;
      case Op::kNull: {
        int last = std::max(in.p2, in.p3);
        for (int i = in.p2; i <= last; ++i) R(i).setNull();
        break;
      }
      case Op::kVariable:
        if (in.p1 >= 1 && size_t(in.p1) < params.size()) {
          shallowCopy(R(in.p2), params[size_t(in.p1)]);
        } else {
          R(in.p2).setNull();
        }
        break;
      case Op::kMove: {
        int n = in.p3;
        if (in.p2 < in.p1) {
          for (int i = 0; i < n; ++i) {
            R(in.p2 + i) = std::move(R(in.p1 + i));
            R(in.p1 + i).setNull();
          }
        } else if (in.p2 > in.p1) {
          for (int i = n - 1; i >= 0; --i) {
            R(in.p2 + i) = std::move(R(in.p1 + i));
            R(in.p1 + i).setNull();
          }
        }
        break;
      }
      case Op::kCopy:
        for (int i = 0; i <= in.p3; ++i) {
          if (in.p1 + i == in.p2 + i) continue;
          if (!R(in.p2 + i).copyFrom(R(in.p1 + i)) || !R(in.p2 + i).makeOwned()) {
            return fail(Status(OSTREL_RC_NOMEM, "out of memory"));
          }
        }
        break;
      case Op::kSCopy:
        if (in.p1 != in.p2) shallowCopy(R(in.p2), R(in.p1));
        break;
      case Op::kIntCopy:
        R(in.p2).setInt(integerValue(R(in.p1)));
        break;
      case Op::kResultRow:
        vm->resultRow_ = &R(in.p1);
        vm->nResult_ = in.p2;
        resumePc = next;
        return OSTREL_RC_ROW;

      // ---- arithmetic and logic ----
      // Two integers whose result fits take the short way; everything else (NULL, text,
      // floats, overflow to float) goes through arithmetic().
      case Op::kAdd: {
        const Value& a = R(in.p2);
        const Value& b = R(in.p1);
        int64_t res;
        if (a.type() == OSTREL_TYPE_INTEGER && b.type() == OSTREL_TYPE_INTEGER &&
            !__builtin_add_overflow(a.i(), b.i(), &res)) {
          R(in.p3).setInt(res);
        } else {
          arithmetic(ArithOp::kAdd, a, b, &R(in.p3));
        }
        break;
      }
      case Op::kSubtract: {
        const Value& a = R(in.p2);
        const Value& b = R(in.p1);
        int64_t res;
        if (a.type() == OSTREL_TYPE_INTEGER && b.type() == OSTREL_TYPE_INTEGER &&
            !__builtin_sub_overflow(a.i(), b.i(), &res)) {
          R(in.p3).setInt(res);
        } else {
          arithmetic(ArithOp::kSubtract, a, b, &R(in.p3));
        }
        break;
      }
      case Op::kMultiply: {
        const Value& a = R(in.p2);
        const Value& b = R(in.p1);
        int64_t res;
        if (a.type() == OSTREL_TYPE_INTEGER && b.type() == OSTREL_TYPE_INTEGER &&
            !__builtin_mul_overflow(a.i(), b.i(), &res)) {
          R(in.p3).setInt(res);
        } else {
          arithmetic(ArithOp::kMultiply, a, b, &R(in.p3));
        }
        break;
      }
      case Op::kDivide:
        arithmetic(ArithOp::kDivide, R(in.p2), R(in.p1), &R(in.p3));
        break;
      case Op::kRemainder:
        arithmetic(ArithOp::kRemainder, R(in.p2), R(in.p1), &R(in.p3));
        break;
      case Op::kConcat: {
        Value& a = R(in.p2);
        Value& b = R(in.p1);
        // Short text and an integer (either way round) are joined on the stack, the
        // integer rendered in place; everything else goes through concatValues().
        constexpr int kShortText = 200;
        char joined[kShortText + 24];
        int n = -1;
        if (a.type() == OSTREL_TYPE_TEXT && b.type() == OSTREL_TYPE_INTEGER &&
            a.n() <= kShortText) {
          n = a.n();
          if (n) std::memcpy(joined, a.z(), size_t(n));
          n += formatInt64(b.i(), joined + n);
        } else if (a.type() == OSTREL_TYPE_INTEGER && b.type() == OSTREL_TYPE_TEXT &&
                   b.n() <= kShortText) {
          n = formatInt64(a.i(), joined);
          if (b.n()) std::memcpy(joined + n, b.z(), size_t(b.n()));
          n += b.n();
        }
        bool ok = n >= 0 ? R(in.p3).setText(joined, n, Value::kOwned)
                         : concatValues(a, b, scratch, &R(in.p3));
        if (!ok) return fail(Status(OSTREL_RC_TOOBIG, "string or blob too big"));
        break;
      }
      case Op::kBitAnd:
        bitOperation(BitOp::kAnd, R(in.p1), R(in.p2), &R(in.p3));
        break;
      case Op::kBitOr:
        bitOperation(BitOp::kOr, R(in.p1), R(in.p2), &R(in.p3));
        break;
      case Op::kShiftLeft:
        bitOperation(BitOp::kShiftLeft, R(in.p2), R(in.p1), &R(in.p3));
        break;
      case Op::kShiftRight:
        bitOperation(BitOp::kShiftRight, R(in.p2), R(in.p1), &R(in.p3));
        break;
      case Op::kAddImm: {
        Value& v = R(in.p1);
        int64_t x = integerValue(v), r;
        if (__builtin_add_overflow(x, int64_t(in.p2), &r)) {
          v.setDouble(double(x) + double(in.p2));
        } else {
          v.setInt(r);
        }
        break;
      }
      case Op::kNegative:
        if (in.p1 != in.p2) {
          if (!R(in.p2).copyFrom(R(in.p1))) return fail(Status(OSTREL_RC_NOMEM, "out of memory"));
        }
        negateValue(R(in.p2));
        break;
      case Op::kNot: {
        int t = valueTruth(R(in.p1));
        if (t < 0) {
          R(in.p2).setNull();
        } else {
          R(in.p2).setInt(!t);
        }
        break;
      }
      case Op::kBitNot:
        if (R(in.p1).isNull()) {
          R(in.p2).setNull();
        } else {
          R(in.p2).setInt(~integerValue(R(in.p1)));
        }
        break;
      case Op::kAnd:
      case Op::kOr: {
        int a = valueTruth(R(in.p1));
        int b = valueTruth(R(in.p2));
        int r;
        if (in.op == Op::kAnd) {
          r = (a == 0 || b == 0) ? 0 : (a < 0 || b < 0) ? -1 : 1;
        } else {
          r = (a == 1 || b == 1) ? 1 : (a < 0 || b < 0) ? -1 : 0;
        }
        if (r < 0) {
          R(in.p3).setNull();
        } else {
          R(in.p3).setInt(r);
        }
        break;
      }
      case Op::kIsTrue: {
        int t = valueTruth(R(in.p1));
        if (t < 0) {
          R(in.p2).setInt(in.p3);
        } else {
          if (in.p4.kind != P4::kNone && in.p4.i == 1) t = !t;
          R(in.p2).setInt(t);
        }
        break;
      }
      case Op::kCast:
        if (!castValue(R(in.p1), char(in.p2), scratch)) {
          return fail(Status(OSTREL_RC_NOMEM, "out of memory"));
        }
        break;
      case Op::kAffinity: {
        const std::string& aff = in.p4.text;
        for (int i = 0; i < in.p2 && size_t(i) < aff.size(); ++i) {
          char a = aff[size_t(i)];
          if (a >= 'A' && a <= 'E') R(in.p1 + i).applyAffinity(Affinity(a));
        }
        break;
      }
      case Op::kRealAffinity:
        if (R(in.p1).type() == OSTREL_TYPE_INTEGER) R(in.p1).setDouble(double(R(in.p1).i()));
        break;

      // ---- comparison ----
      case Op::kEq:
      case Op::kNe:
      case Op::kLt:
      case Op::kLe:
      case Op::kGt:
      case Op::kGe: {
        const Value& a = R(in.p3);
        const Value& b = R(in.p1);
        int res;  // 1 true, 0 false, -1 NULL
        if (a.isNull() || b.isNull()) {
          if (in.p5 & kCmpNullEq) {
            bool same = a.isNull() && b.isNull();
            res = in.op == Op::kEq ? same : in.op == Op::kNe ? !same : -1;
            if (res < 0) res = 0;
          } else {
            res = -1;
          }
        } else {
          int cmp;
          char aff = char(in.p5 & 0xff);
          // Two integers compare as numbers under every affinity but TEXT (which would
          // compare their renderings), whatever the collation.
          if (a.type() == OSTREL_TYPE_INTEGER && b.type() == OSTREL_TYPE_INTEGER &&
              aff != char(Affinity::kText)) {
            cmp = a.i() < b.i() ? -1 : a.i() > b.i() ? 1 : 0;
          } else {
            const Collation* coll = in.p4.kind == P4::kColl ? in.p4.coll : nullptr;
            cmp = compareWithAffinity(a, b, aff, coll);
          }
          switch (in.op) {
            case Op::kEq:
              res = cmp == 0;
              break;
            case Op::kNe:
              res = cmp != 0;
              break;
            case Op::kLt:
              res = cmp < 0;
              break;
            case Op::kLe:
              res = cmp <= 0;
              break;
            case Op::kGt:
              res = cmp > 0;
              break;
            default:
              res = cmp >= 0;
              break;
          }
        }
        if (in.p5 & kCmpStoreP2) {
          if (res < 0) {
            R(in.p2).setNull();
          } else {
            R(in.p2).setInt(res);
          }
        } else if (res == 1 || (res < 0 && (in.p5 & kCmpJumpIfNull))) {
          next = in.p2;
        }
        break;
      }
      case Op::kCompare: {
        const KeyInfo* ki = in.p4.kind == P4::kKeyInfo ? in.p4.keyInfo.get() : nullptr;
        cmpResult = 0;
        for (int i = 0; i < in.p3; ++i) {
          const Collation* coll = ki && size_t(i) < ki->coll.size() ? ki->coll[size_t(i)] : nullptr;
          int r = compareValues(R(in.p1 + i), R(in.p2 + i), coll);
          if (r) {
            if (ki && size_t(i) < ki->desc.size() && ki->desc[size_t(i)]) r = -r;
            cmpResult = r;
            break;
          }
        }
        break;
      }

      // ---- functions ----
      case Op::kFunction: {
        int n = in.p5;
        if (argv.size() < size_t(n) + 1) argv.resize(size_t(n) + 1);
        for (int i = 0; i < n; ++i) argv[size_t(i)] = &R(in.p2 + i);
        if (!in.p4.func || !(in.p4.func->flags & kFuncBuiltin)) ++c->writeCounter;
        VM_FAIL(callScalar(in.p4.func, argv.data(), n, &R(in.p3), c, in.p1 ? in.coll : nullptr));
        break;
      }
      case Op::kAggStep:
      opAggStep : {
        if (in.p3 < 0 || in.p3 >= nAcc) {
          return fail(Status(OSTREL_RC_INTERNAL, "no such accumulator"));
        }
        switch (aggKind[size_t(pc)]) {
          case kAggCountStar:
            ++fastAccs[size_t(in.p3)].cnt;
            break;
          case kAggCount:
            if (!R(in.p2).isNull()) ++fastAccs[size_t(in.p3)].cnt;
            break;
          case kAggSum:
          case kAggAvg:
          case kAggTotal:
            fastSumStep(&fastAccs[size_t(in.p3)], R(in.p2));
            break;
          default: {
            int n = in.p5;
            if (argv.size() < size_t(n) + 1) argv.resize(size_t(n) + 1);
            for (int i = 0; i < n; ++i) argv[size_t(i)] = &R(in.p2 + i);
            if (!in.p4.func || !(in.p4.func->flags & kFuncBuiltin)) ++c->writeCounter;
            VM_FAIL(aggStep(in.p4.func, &accs[size_t(in.p3)], argv.data(), n, c, in.coll));
            break;
          }
        }
        break;
      }
      case Op::kAggFinal:
        if (in.p3 < 0 || in.p3 >= nAcc) {
          return fail(Status(OSTREL_RC_INTERNAL, "no such accumulator"));
        }
        if (AggFast k = AggFast(aggKind[size_t(pc)]); k != kAggGeneric) {
          VM_FAIL(fastAggFinal(k, &fastAccs[size_t(in.p3)], &R(in.p1)));
          break;
        }
        if (!in.p4.func || !(in.p4.func->flags & kFuncBuiltin)) ++c->writeCounter;
        VM_FAIL(aggFinal(in.p4.func, &accs[size_t(in.p3)], &R(in.p1), c));
        break;
      case Op::kIfAggUnchanged:
        if (in.p1 < 0 || in.p1 >= nAcc) {
          return fail(Status(OSTREL_RC_INTERNAL, "no such accumulator"));
        }
        if (!accs[size_t(in.p1)].changed) next = in.p2;
        break;

      // ---- cursors ----
      case Op::kOpenRead:
      case Op::kOpenWrite:
        if (in.p1 < 0 || size_t(in.p1) >= cursors.size()) {
          return fail(Status(OSTREL_RC_INTERNAL, "cursor number out of range"));
        }
        dropCursor(cursors[size_t(in.p1)]);
        VM_FAIL(openTreeCursor(in, in.op == Op::kOpenWrite));
        break;
      case Op::kOpenEphemeral: {
        if (in.p1 < 0 || size_t(in.p1) >= cursors.size()) {
          return fail(Status(OSTREL_RC_INTERNAL, "cursor number out of range"));
        }
        VmCursor* old = cursors[size_t(in.p1)].get();
        if (old && old->kind == VmCursor::kEphemeral) {
          // Opened again (a subquery run once more): start empty.
          old->eph->table()->clear();
          old->moved();
          old->seq = 0;
          break;
        }
        const KeyInfo* ki = in.p4.kind == P4::kKeyInfo ? in.p4.keyInfo.get() : nullptr;
        auto cur = newCursor();
        cur->kind = VmCursor::kEphemeral;
        cur->isIndex = ki != nullptr;
        cur->keyInfo = ki;
        cur->copyColumns = true;
        cur->eph = std::make_unique<EphemeralCursor>(std::make_shared<EphemeralTable>(ki));
        placeCursor(in.p1, std::move(cur));
        break;
      }
      case Op::kOpenDup: {
        VM_CURSOR(orig, in.p2);
        if (orig->kind != VmCursor::kEphemeral || in.p1 < 0 || size_t(in.p1) >= cursors.size()) {
          return fail(Status(OSTREL_RC_INTERNAL, "OpenDup of a cursor that is not temporary"));
        }
        auto cur = newCursor();
        cur->kind = VmCursor::kEphemeral;
        cur->isIndex = orig->isIndex;
        cur->keyInfo = orig->keyInfo;
        cur->copyColumns = true;
        cur->eph = std::make_unique<EphemeralCursor>(orig->eph->table());
        placeCursor(in.p1, std::move(cur));
        break;
      }
      case Op::kOpenPseudo: {
        if (in.p1 < 0 || size_t(in.p1) >= cursors.size()) {
          return fail(Status(OSTREL_RC_INTERNAL, "cursor number out of range"));
        }
        auto cur = newCursor();
        cur->kind = VmCursor::kPseudo;
        cur->pseudoReg = in.p2;
        placeCursor(in.p1, std::move(cur));
        break;
      }
      case Op::kSorterOpen: {
        if (in.p1 < 0 || size_t(in.p1) >= cursors.size()) {
          return fail(Status(OSTREL_RC_INTERNAL, "cursor number out of range"));
        }
        const KeyInfo* ki = in.p4.kind == P4::kKeyInfo ? in.p4.keyInfo.get() : nullptr;
        auto cur = newCursor();
        cur->kind = VmCursor::kSorter;
        cur->keyInfo = ki;
        cur->sorter = std::make_unique<Sorter>(ki);
        placeCursor(in.p1, std::move(cur));
        break;
      }
      case Op::kClose:
        if (in.p1 >= 0 && size_t(in.p1) < cursors.size()) dropCursor(cursors[size_t(in.p1)]);
        break;
      case Op::kRewind:
      case Op::kLast: {
        VM_CURSOR(cur, in.p1);
        bool eof = false;
        if (in.op == Op::kRewind && cur->kind == VmCursor::kEphemeral) {
          cur->moved();
          VM_FAIL(cur->eph->first(&eof));
        } else if (in.op == Op::kRewind) {
          VM_FAIL(cursorFirst(cur, &eof));
        } else {
          VM_FAIL(cursorLast(cur, &eof));
        }
        if (eof) {
          next = in.p2;
        } else if (!scanLoopAt.empty() && in.op == Op::kRewind && next < nOps &&
                   scanLoopAt[size_t(next)] >= 0 && cur->kind == VmCursor::kBtree &&
                   !cur->copyColumns) {
          // An aggregate scan: its rows go through the loop's own runner.
          int rc = runScanLoop(scanLoops[size_t(scanLoopAt[size_t(next)])], cur, &next);
          if (rc >= 0) return rc;
        } else if (cur->kind == VmCursor::kEphemeral && !cur->isIndex && in.op == Op::kRewind) {
          // The head of a temporary table taken (a recursive query's next row from its
          // queue): the Column and Rowid ops on the same cursor that follow, and the Delete
          // that ends them, run here without a dispatch each, as the loop would run them.
          while (next < nOps) {
            const Instr& f = ops[size_t(next)];
            if (f.p1 != in.p1) break;
            if (f.op == Op::kColumn) {
              ++counters.vmSteps;
              ++stepNo;
              if (!(cur->cacheValid && cur->cacheGen == writeGen)) {
                const uint8_t* data = nullptr;
                uint32_t size = 0;
                VM_FAIL(cur->eph->payload(&data, &size));
                if (!cur->reader.init(data, size)) {
                  cur->cacheValid = false;
                  return fail(corruptRow(*cur));
                }
                cur->cacheValid = true;
                cur->cacheGen = writeGen;
                cur->cacheStep = stepNo;
              }
              Value& out = R(f.p3);
              int got = readField(cur->reader, f.p2, columnDefault(f), out);
              if (got < 0) return fail(corruptRow(*cur));
              if (got > 0 && cur->copyColumns && !out.makeOwned()) {
                return fail(Status(OSTREL_RC_NOMEM, "out of memory"));
              }
            } else if (f.op == Op::kRowid) {
              ++counters.vmSteps;
              ++stepNo;
              R(f.p2).setInt(cur->eph->rowid());
            } else if (f.op == Op::kDelete) {
              ++counters.vmSteps;
              ++stepNo;
              cur->moved();
              ++writeGen;
              VM_FAIL(cur->eph->deleteCurrent());
              if (f.p5 & kInsertCount) ++nChange;
              ++next;
              break;
            } else {
              break;
            }
            ++next;
          }
        }
        break;
      }
      case Op::kNext:
      case Op::kPrev:
      opNext : {
        VM_CURSOR(cur, in.p1);
        VM_INTERRUPT_CHECK();
        bool eof = false;
        if (in.op == Op::kNext && cur->kind == VmCursor::kBtree) {
          // The common loop over a tree, without the general helper.
          cur->moved();
          if (!cur->bt->eof()) {
            ++counters.fullscanSteps;
            Status st = cur->bt->next(&eof);
            if (__builtin_expect(!st.isOk(), 0)) return fail(std::move(st));
            if (!eof) next = in.p2;
          }
          break;
        }
        if (in.op == Op::kNext) {
          VM_FAIL(cursorNext(cur, &eof));
        } else {
          VM_FAIL(cursorPrev(cur, &eof));
        }
        if (!eof) next = in.p2;
        break;
      }
      case Op::kSorterInsert: {
        VM_CURSOR(cur, in.p1);
        const Value& rec = R(in.p2);
        if (cur->kind != VmCursor::kSorter || rec.type() != OSTREL_TYPE_BLOB) {
          return fail(Status(OSTREL_RC_INTERNAL, "sorter insert of something not a record"));
        }
        VM_FAIL(cur->sorter->insert(reinterpret_cast<const uint8_t*>(rec.z()), uint32_t(rec.n())));
        break;
      }
      case Op::kSorterSort: {
        VM_CURSOR(cur, in.p1);
        if (cur->kind != VmCursor::kSorter) {
          return fail(Status(OSTREL_RC_INTERNAL, "SorterSort on a cursor that is no sorter"));
        }
        ++counters.sorts;
        cur->moved();
        bool eof = false;
        VM_FAIL(cur->sorter->sort(&eof));
        if (eof) next = in.p2;
        break;
      }
      case Op::kSorterNext: {
        VM_CURSOR(cur, in.p1);
        VM_INTERRUPT_CHECK();
        if (cur->kind != VmCursor::kSorter) {
          return fail(Status(OSTREL_RC_INTERNAL, "SorterNext on a cursor that is no sorter"));
        }
        cur->moved();
        bool eof = false;
        VM_FAIL(cur->sorter->next(&eof));
        if (!eof) next = in.p2;
        break;
      }
      case Op::kSorterData: {
        VM_CURSOR(cur, in.p1);
        if (cur->kind != VmCursor::kSorter || cur->sorter->eof()) {
          return fail(Status(OSTREL_RC_INTERNAL, "sorter has no current record"));
        }
        R(in.p2).setBlob(cur->sorter->data(), int(cur->sorter->size()), Value::kEphemeral);
        if (VmCursor* ps = cursorAt(in.p3)) ps->moved();
        break;
      }
      case Op::kSeekRowid:
      case Op::kNotExists: {
        VM_CURSOR(cur, in.p1);
        int64_t rowid;
        if (!valueAsExactInt(R(in.p3), &rowid)) {
          cur->moved();
          next = in.p2;
          break;
        }
        int res = 0;
        VM_FAIL(cursorSeekRowid(cur, rowid, &res));
        if (res != 0 || cur->eof()) next = in.p2;
        break;
      }
      case Op::kSeekGE:
      case Op::kSeekGT:
      case Op::kSeekLE:
      case Op::kSeekLT: {
        VM_CURSOR(cur, in.p1);
        bool jump = false;
        VM_FAIL(seekOp(in, cur, &jump));
        if (jump) next = in.p2;
        break;
      }
      case Op::kIdxGE:
      case Op::kIdxGT:
      case Op::kIdxLE:
      case Op::kIdxLT: {
        VM_CURSOR(cur, in.p1);
        bool jump = false;
        VM_FAIL(idxCompare(in, cur, &jump));
        if (jump) next = in.p2;
        break;
      }
      case Op::kFound:
      case Op::kNotFound:
      case Op::kNoConflict: {
        VM_CURSOR(cur, in.p1);
        bool found = false, hasNull = false;
        if (in.op == Op::kNoConflict) {
          // Any NULL in the key: no conflict, without looking.
          int n = in.p4.kind == P4::kNone ? 0 : int(in.p4.i);
          for (int i = 0; i < n; ++i) {
            if (R(in.p3 + i).isNull()) hasNull = true;
          }
          if (hasNull) {
            next = in.p2;
            break;
          }
        }
        VM_FAIL(foundOp(in, cur, &found, &hasNull));
        if (in.op == Op::kFound) {
          if (found) next = in.p2;
        } else if (in.op == Op::kNotFound) {
          if (!found) next = in.p2;
        } else if (!found || hasNull) {
          next = in.p2;
        }
        break;
      }
      case Op::kColumn:
      opColumn : {
        VM_CURSOR(cur, in.p1);
        Value& out = R(in.p3);
        // The row's header is decoded already when an earlier Column read the same row
        // (the cursor has not moved since and nothing was written): a cursor whose cache
        // is valid stands on a row.
        if (!(cur->cacheValid && !cur->nullRow && cur->kind != VmCursor::kPseudo &&
              cur->cacheGen == writeGen)) {
          if (cur->nullRow) {
            out.setNull();
            break;
          }
          if (cur->kind == VmCursor::kBtree) {
            // A table or index row: its payload straight from the tree cursor.
            if (cur->bt->eof()) {
              out.setNull();
              break;
            }
            const uint8_t* data = nullptr;
            uint32_t size = 0;
            Status st = cur->bt->payload(&data, &size);
            if (__builtin_expect(!st.isOk(), 0)) return fail(std::move(st));
            if (!cur->reader.init(data, size)) {
              cur->cacheValid = false;
              return fail(corruptRow(*cur));
            }
            cur->cacheValid = true;
            cur->cacheGen = writeGen;
            cur->cacheStep = stepNo;
          } else {
            if (cur->kind == VmCursor::kVtab) {
              return fail(Status(OSTREL_RC_INTERNAL, "Column on a virtual-table cursor"));
            }
            if (cur->kind != VmCursor::kPseudo && cur->eof()) {
              out.setNull();
              break;
            }
            VM_FAIL(loadRow(cur));
          }
        }
        int got = readField(cur->reader, in.p2, columnDefault(in), out);
        if (got < 0) return fail(corruptRow(*cur));
        if (got > 0 && cur->copyColumns && !out.makeOwned()) {
          return fail(Status(OSTREL_RC_NOMEM, "out of memory"));
        }
        break;
      }
      case Op::kRowid: {
        VM_CURSOR(cur, in.p1);
        if (cur->nullRow || cur->eof()) {
          R(in.p2).setNull();
        } else if (cur->kind == VmCursor::kVtab) {
          ostrel3_int64 rowid = 0;
          int rc = cur->module->xRowid(cur->vcur, &rowid);
          if (rc != OSTREL_RC_OK) return fail(Status(rc, "virtual table rowid failed"));
          R(in.p2).setInt(rowid);
        } else if (cur->isIndex) {
          int64_t rowid = 0;
          VM_FAIL(idxRowid(cur, &rowid));
          R(in.p2).setInt(rowid);
        } else {
          R(in.p2).setInt(cursorRowid(cur));
        }
        break;
      }
      case Op::kIdxRowid: {
        VM_CURSOR(cur, in.p1);
        if (cur->nullRow || cur->eof()) {
          R(in.p2).setNull();
          break;
        }
        int64_t rowid = 0;
        VM_FAIL(idxRowid(cur, &rowid));
        R(in.p2).setInt(rowid);
        break;
      }
      case Op::kDeferredSeek: {
        VM_CURSOR(idx, in.p1);
        VM_CURSOR(tab, in.p3);
        int64_t rowid = 0;
        VM_FAIL(idxRowid(idx, &rowid));
        int res = 0;
        VM_FAIL(cursorSeekRowid(tab, rowid, &res));
        if (res != 0 || tab->eof()) {
          return fail(Status(OSTREL_RC_CORRUPT, "index entry refers to a missing row (rowid " +
                                                    std::to_string(rowid) + ")"));
        }
        break;
      }
      case Op::kNullRow: {
        VM_CURSOR(cur, in.p1);
        cur->nullRow = true;
        cur->cacheValid = false;
        break;
      }
      case Op::kMakeRecord: {
        int n = in.p2;
        if (in.p4.kind == P4::kText) {
          const std::string& aff = in.p4.text;
          for (int i = 0; i < n && size_t(i) < aff.size(); ++i) {
            char a = aff[size_t(i)];
            if (a >= 'A' && a <= 'E') R(in.p1 + i).applyAffinity(Affinity(a));
          }
        }
        const Value* vals = n > 0 ? &R(in.p1) : nullptr;
        // Small records (every type code and the header size one byte long) are built on
        // the stack, which spares the size pass and the string.
        uint8_t small[kSmallRecord];
        int smallSize = encodeSmallRecord(vals, n, small);
        if (smallSize > 0) {
          if (!R(in.p3).setBlob(small, smallSize)) {
            return fail(Status(OSTREL_RC_NOMEM, "out of memory"));
          }
        } else {
          scratch.clear();
          // encodeRecord refuses a record over the length limit as well as running out of
          // memory: the size tells the two apart, and is worked out only then.
          if (!encodeRecord(vals, n, scratch)) {
            if (encodedRecordSize(vals, n) > kMaxValueLength) {
              return fail(Status(OSTREL_RC_TOOBIG, "string or blob too big"));
            }
            return fail(Status(OSTREL_RC_NOMEM, "out of memory"));
          }
          if (!R(in.p3).setBlob(scratch.data(), int(scratch.size()))) {
            return fail(Status(OSTREL_RC_NOMEM, "out of memory"));
          }
        }
        // The record appended to a temporary rowid table under the next rowid (a row added
        // to a recursive query's queue): the NewRowid and Insert that follow run here, as
        // the loop would run them, without a dispatch each.
        if (next + 1 < nOps && ops[size_t(next)].op == Op::kNewRowid &&
            ops[size_t(next) + 1].op == Op::kInsert) {
          const Instr& nr = ops[size_t(next)];
          const Instr& ins = ops[size_t(next) + 1];
          VmCursor* qc = cursorAt(nr.p1);
          if (qc && qc->kind == VmCursor::kEphemeral && !qc->isIndex && nr.p3 <= 0 &&
              ins.p1 == nr.p1 && ins.p2 == in.p3 && ins.p3 == nr.p2 && ins.p2 != ins.p3) {
            const int64_t maxRowid = qc->eph->maxRowid();
            if (maxRowid < INT64_MAX) {
              const int64_t rowid = maxRowid + 1;
              counters.vmSteps += 2;
              stepNo += 2;
              qc->moved();
              R(nr.p2).setInt(rowid);
              const Value& rec = R(ins.p2);
              ++writeGen;
              VM_FAIL(qc->eph->insert(rowid, reinterpret_cast<const uint8_t*>(rec.z()),
                                      uint32_t(rec.n())));
              if (ins.p5 & kInsertCount) ++nChange;
              if (ins.p5 & kInsertLastRowid) c->lastInsertRowid = rowid;
              next += 2;
            }
          }
        }
        break;
      }
      case Op::kNewRowid: {
        VM_CURSOR(cur, in.p1);
        // A temporary rowid table without a high-water mark (the queue of a recursive
        // query, say): the next rowid is one past the largest.
        if (cur->kind == VmCursor::kEphemeral && !cur->isIndex && in.p3 <= 0) {
          cur->moved();
          int64_t maxRowid = cur->eph->maxRowid();
          if (maxRowid < INT64_MAX) {
            R(in.p2).setInt(maxRowid + 1);
            break;
          }
        }
        VM_FAIL(newRowid(in, cur));
        break;
      }
      case Op::kInsert: {
        VM_CURSOR(cur, in.p1);
        const Value& rec = R(in.p2);
        const Value& key = R(in.p3);
        int64_t rowid = key.i();
        if (key.type() != OSTREL_TYPE_INTEGER && !valueAsExactInt(key, &rowid)) {
          return fail(Status(OSTREL_RC_MISMATCH, "datatype mismatch"));
        }
        const uint8_t* data = reinterpret_cast<const uint8_t*>("\x01");
        uint32_t size = 1;
        if (rec.type() == OSTREL_TYPE_BLOB) {
          data = reinterpret_cast<const uint8_t*>(rec.z());
          size = uint32_t(rec.n());
        } else if (!rec.isNull()) {
          return fail(Status(OSTREL_RC_INTERNAL, "insert of something not a record"));
        }
        cur->moved();
        ++writeGen;
        if (cur->kind == VmCursor::kBtree && !cur->isIndex) {
          RowidMemo* memo = memoFor(in.p1, cur);
          bool kept = memo && memo->stamp != 0;
          ++c->writeCounter;
          // Followed by a successful Halt: the statement's last write, and nothing can
          // fail after it (no interrupt check, no constraint between the two).
          const bool lastWrite =
              pc + 1 < nOps && ops[pc + 1].op == Op::kHalt && ops[pc + 1].p1 == 0;
          VM_FAIL(cur->bt->insert(rowid, data, size, (in.p5 & kInsertAppend) != 0, lastWrite));
          if (kept) {
            // Inserting adds a row (or replaces one of the same rowid): the largest rowid
            // is the larger of the two.
            memo->maxRowid = std::max(memo->maxRowid, rowid);
            memo->stamp = c->writeCounter;
          }
        } else if (cur->kind == VmCursor::kEphemeral && !cur->isIndex) {
          VM_FAIL(cur->eph->insert(rowid, data, size));
        } else {
          return fail(Status(OSTREL_RC_INTERNAL, "rowid insert into a cursor without rowids"));
        }
        if (in.p5 & kInsertCount) ++nChange;
        if (in.p5 & kInsertLastRowid) c->lastInsertRowid = rowid;
        break;
      }
      case Op::kIdxInsert: {
        VM_CURSOR(cur, in.p1);
        const Value& rec = R(in.p2);
        if (rec.type() != OSTREL_TYPE_BLOB) {
          return fail(Status(OSTREL_RC_INTERNAL, "index insert of something not a record"));
        }
        cur->moved();
        ++writeGen;
        const uint8_t* data = reinterpret_cast<const uint8_t*>(rec.z());
        if (cur->kind == VmCursor::kBtree && cur->isIndex) {
          ++c->writeCounter;
          VM_FAIL(cur->bt->insertKey(data, uint32_t(rec.n()), (in.p5 & kInsertAppend) != 0));
        } else if (cur->kind == VmCursor::kEphemeral && cur->isIndex) {
          VM_FAIL(cur->eph->insertKey(data, uint32_t(rec.n())));
        } else {
          return fail(Status(OSTREL_RC_INTERNAL, "key insert into a cursor that is no index"));
        }
        if (in.p5 & kIdxAutoIndex) ++counters.autoindex;
        break;
      }
      case Op::kDelete: {
        VM_CURSOR(cur, in.p1);
        if (cur->eof()) return fail(Status(OSTREL_RC_INTERNAL, "delete without a current row"));
        cur->moved();
        ++writeGen;
        if (cur->kind == VmCursor::kBtree) {
          ++c->writeCounter;
          VM_FAIL(cur->bt->deleteCurrent());
        } else if (cur->kind == VmCursor::kEphemeral) {
          VM_FAIL(cur->eph->deleteCurrent());
        } else {
          return fail(Status(OSTREL_RC_INTERNAL, "delete on a cursor without a tree"));
        }
        if (in.p5 & kInsertCount) ++nChange;
        break;
      }
      case Op::kIdxDelete: {
        VM_CURSOR(cur, in.p1);
        int res = 0;
        VM_FAIL(cursorSeekKey(cur, &R(in.p2), std::max(1, in.p3), false, &res));
        if (res == 0 && !cur->eof()) {
          ++writeGen;
          if (cur->kind == VmCursor::kBtree) {
            ++c->writeCounter;
            VM_FAIL(cur->bt->deleteCurrent());
          } else {
            VM_FAIL(cur->eph->deleteCurrent());
          }
        }
        break;
      }
      case Op::kRowData: {
        VM_CURSOR(cur, in.p1);
        const uint8_t* data = nullptr;
        uint32_t size = 0;
        VM_FAIL(cursorPayload(cur, &data, &size));
        // A copy: the program may write the tree while it still holds the record.
        if (!R(in.p2).setBlob(data, int(size))) {
          return fail(Status(OSTREL_RC_NOMEM, "out of memory"));
        }
        break;
      }
      case Op::kCount: {
        VM_CURSOR(cur, in.p1);
        int64_t n = 0;
        if (cur->kind == VmCursor::kBtree) {
          cur->moved();
          VM_FAIL(cur->bt->count(&n));
        } else if (cur->kind == VmCursor::kEphemeral) {
          n = cur->eph->count();
        }
        R(in.p2).setInt(n);
        break;
      }
      case Op::kSequence: {
        VM_CURSOR(cur, in.p1);
        R(in.p2).setInt(cur->seq++);
        break;
      }
      case Op::kResetSorter: {
        VM_CURSOR(cur, in.p1);
        cur->moved();
        if (cur->kind == VmCursor::kEphemeral) {
          cur->eph->table()->clear();
        } else if (cur->kind == VmCursor::kSorter) {
          cur->sorter->reset();
        }
        break;
      }

      // ---- transactions and schema ----
      case Op::kTransaction:
        VM_FAIL(beginTransaction(in));
        break;
      case Op::kAutoCommit:
        ++c->writeCounter;
        VM_FAIL(autoCommit(in));
        break;
      case Op::kSavepoint:
        ++c->writeCounter;
        VM_FAIL(savepoint(in));
        break;
      case Op::kReadCookie: {
        Status st;
        Btree* bt = btreeOf(in.p1, &st);
        if (!bt) return fail(st);
        uint32_t v = 0;
        VM_FAIL(bt->getMeta(in.p3, &v));
        R(in.p2).setInt(int64_t(v));
        break;
      }
      case Op::kSetCookie: {
        Status st;
        Btree* bt = btreeOf(in.p1, &st);
        if (!bt) return fail(st);
        ++c->writeCounter;
        VM_FAIL(bt->setMeta(in.p2, uint32_t(in.p3)));
        if (in.p2 == kMetaSchemaCookie && c->dbs[size_t(in.p1)].schema) {
          c->dbs[size_t(in.p1)].schema->loaded = false;
        }
        break;
      }
      case Op::kCreateBtree: {
        Status st;
        Btree* bt = btreeOf(in.p1, &st);
        if (!bt) return fail(st);
        uint32_t root = 0;
        ++c->writeCounter;
        VM_FAIL(bt->createTree(in.p3 == 1, &root));
        R(in.p2).setInt(root);
        break;
      }
      case Op::kDestroy: {
        Status st;
        Btree* bt = btreeOf(in.p3, &st);
        if (!bt) return fail(st);
        ++writeGen;
        ++c->writeCounter;
        VM_FAIL(bt->dropTree(uint32_t(in.p1)));
        break;
      }
      case Op::kClear: {
        Status st;
        Btree* bt = btreeOf(in.p2, &st);
        if (!bt) return fail(st);
        ++writeGen;
        ++c->writeCounter;
        int64_t n = 0;
        VM_FAIL(bt->clearTree(uint32_t(in.p1), &n));
        if (in.p3) nChange += n;
        break;
      }
      case Op::kParseSchema:
        ++c->writeCounter;
        if (in.p1 >= 0 && size_t(in.p1) < c->dbs.size() && c->dbs[size_t(in.p1)].schema) {
          c->dbs[size_t(in.p1)].schema->loaded = false;
        }
        break;
      case Op::kAction: {
        ++c->writeCounter;
        if (!actionRan) {
          auto* action = static_cast<ProgramAction*>(const_cast<void*>(in.p4.ptr));
          if (!action) return fail(Status(OSTREL_RC_INTERNAL, "Action without an action"));
          actionRows.clear();
          actionNext = 0;
          actionRan = true;
          Status st = action->run(c, &actionRows);
          ++c->writeCounter;  // the action may have written trees or ended a transaction
          if (!st.isOk()) {
            actionRan = false;
            return fail(st);
          }
        }
        if (actionNext < actionRows.size()) {
          std::vector<Value>& row = actionRows[actionNext++];
          vm->resultRow_ = row.data();
          vm->nResult_ = int(row.size());
          resumePc = pc;  // the next step comes back here for the next row
          return OSTREL_RC_ROW;
        }
        actionRan = false;
        actionRows.clear();
        actionNext = 0;
        break;
      }

      // ---- virtual tables ----
      case Op::kVOpen: {
        ++c->writeCounter;  // the module may run statements of its own
        if (in.p1 < 0 || size_t(in.p1) >= cursors.size()) {
          return fail(Status(OSTREL_RC_INTERNAL, "cursor number out of range"));
        }
        const Table* t = in.p4.kind == P4::kTable ? static_cast<const Table*>(in.p4.ptr) : nullptr;
        if (!t || !t->vtab || !t->vtab->pModule || !t->vtab->pModule->xOpen) {
          return fail(Status(OSTREL_RC_ERROR, "virtual table is not connected"));
        }
        auto cur = newCursor();
        cur->kind = VmCursor::kVtab;
        cur->module = t->vtab->pModule;
        ostrel3_vtab_cursor* vc = nullptr;
        int rc = cur->module->xOpen(t->vtab, &vc);
        if (rc != OSTREL_RC_OK || !vc) {
          std::string msg = t->vtab->zErrMsg ? t->vtab->zErrMsg : "cannot open virtual table";
          return fail(Status(rc == OSTREL_RC_OK ? OSTREL_RC_ERROR : rc, msg));
        }
        vc->pVtab = t->vtab;
        cur->vcur = vc;
        placeCursor(in.p1, std::move(cur));
        break;
      }
      case Op::kVFilter: {
        ++c->writeCounter;  // the module may run statements of its own
        VM_CURSOR(cur, in.p1);
        if (cur->kind != VmCursor::kVtab) {
          return fail(Status(OSTREL_RC_INTERNAL, "VFilter on a cursor that is no virtual table"));
        }
        int idxNum = int(R(in.p3).asInt64());
        int argc = int(R(in.p3 + 1).asInt64());
        if (argc < 0) argc = 0;
        if (argv.size() < size_t(argc) + 1) argv.resize(size_t(argc) + 1);
        for (int i = 0; i < argc; ++i) argv[size_t(i)] = &R(in.p3 + 2 + i);
        const char* idxStr = in.p4.kind == P4::kText ? in.p4.text.c_str() : nullptr;
        int rc = cur->module->xFilter(cur->vcur, idxNum, idxStr, argc,
                                      reinterpret_cast<ostrel3_value**>(argv.data()));
        if (rc != OSTREL_RC_OK) {
          const char* zm = cur->vcur->pVtab ? cur->vcur->pVtab->zErrMsg : nullptr;
          return fail(Status(rc, zm ? zm : "virtual table filter failed"));
        }
        cur->vEof = cur->module->xEof(cur->vcur) != 0;
        cur->moved();
        if (cur->vEof) next = in.p2;
        break;
      }
      case Op::kVColumn: {
        ++c->writeCounter;  // the module may run statements of its own
        VM_CURSOR(cur, in.p1);
        if (cur->kind != VmCursor::kVtab) {
          return fail(Status(OSTREL_RC_INTERNAL, "VColumn on a cursor that is no virtual table"));
        }
        Value& out = R(in.p3);
        out.setNull();
        if (cur->nullRow) break;
        ostrel3_context ctx;
        ctx.out = &out;
        ctx.db = c;
        int rc = cur->module->xColumn(cur->vcur, &ctx, in.p2);
        if (ctx.errCode != OSTREL_RC_OK) return fail(Status(ctx.errCode, ctx.errMsg));
        if (rc != OSTREL_RC_OK) return fail(Status(rc, "virtual table column failed"));
        break;
      }
      case Op::kVNext: {
        ++c->writeCounter;  // the module may run statements of its own
        VM_CURSOR(cur, in.p1);
        VM_INTERRUPT_CHECK();
        if (cur->kind != VmCursor::kVtab) {
          return fail(Status(OSTREL_RC_INTERNAL, "VNext on a cursor that is no virtual table"));
        }
        if (cur->vEof) break;
        int rc = cur->module->xNext(cur->vcur);
        if (rc != OSTREL_RC_OK) return fail(Status(rc, "virtual table next failed"));
        cur->vEof = cur->module->xEof(cur->vcur) != 0;
        cur->moved();
        if (!cur->vEof) next = in.p2;
        break;
      }
      case Op::kVRowid: {
        ++c->writeCounter;  // the module may run statements of its own
        VM_CURSOR(cur, in.p1);
        if (cur->kind != VmCursor::kVtab) {
          return fail(Status(OSTREL_RC_INTERNAL, "VRowid on a cursor that is no virtual table"));
        }
        ostrel3_int64 rowid = 0;
        int rc = cur->module->xRowid(cur->vcur, &rowid);
        if (rc != OSTREL_RC_OK) return fail(Status(rc, "virtual table rowid failed"));
        R(in.p2).setInt(rowid);
        break;
      }
      case Op::kNumOps:
      default:
        return fail(Status(OSTREL_RC_INTERNAL, std::string("unknown opcode ") + opName(in.op)));
    }
    pc = next;
  }
#undef VM_CURSOR
}

// ---------------------------------------------------------------------------------------
// Vm.

void Vm::ImplDeleter::operator()(Impl* impl) const {
  delete impl;
}

Vm::Vm(ostrel3_conn* db, std::unique_ptr<Program> prog) : prog_(std::move(prog)), db_(db) {
  if (db_ && !db_->spareVms.empty()) {
    impl_ = std::move(db_->spareVms.back());
    db_->spareVms.pop_back();
    impl_->recycle(this);
  } else {
    impl_.reset(new Impl(this));
  }
  if (!prog_) prog_ = std::make_unique<Program>();
  impl_->prepareProgram();
}

Vm::~Vm() {
  reset();
  // The working state goes back to the connection when it is small; a statement that
  // grew large buffers gives them back to the allocator.
  try {
    if (db_ && db_->spareVms.size() < kMaxSpareVms && impl_->keptBytes() <= kMaxSpareVmBytes) {
      // Values that hold bytes of their own caller (a bound or returned text with a
      // destructor) let go of them now, as they would with the statement.
      impl_->releaseValues();
      impl_->vm = nullptr;
      db_->spareVms.push_back(std::move(impl_));
    }
  } catch (...) {
  }
}

void Vm::replaceProgram(std::unique_ptr<Program> prog) {
  if (running_) reset();
  impl_->closeCursors();
  impl_->cursors.clear();
  prog_ = prog ? std::move(prog) : std::make_unique<Program>();
  impl_->accs.reset();
  impl_->nAcc = 0;
  impl_->prepareProgram();
  halted_ = false;
}

int Vm::step() {
  try {
    if (halted_) {
      halted_ = false;
      running_ = false;
    }
    if (running_ && !pendingAbort_.isOk()) [[unlikely]] {
      Status st = pendingAbort_;
      pendingAbort_ = Status();
      return impl_->fail(st);
    }
    if (!running_) {
      // Most runs follow a good one: nothing to clear then.
      if (!error_.isOk() || !error_.message().empty()) error_ = Status();
      impl_->startRun();
      running_ = true;
      if (prog_->explain == 0) {
        ++db_->activeStatements;
        impl_->active = true;
      }
    }
    if (prog_->explain != 0) return impl_->explainStep();
    return impl_->run();
  } catch (const std::bad_alloc&) {
    return impl_->fail(Status(OSTREL_RC_NOMEM, "out of memory"));
  } catch (...) {
    return impl_->fail(Status(OSTREL_RC_INTERNAL, "internal error"));
  }
}

void Vm::reset() {
  if (running_ && impl_->active) {
    try {
      // Undo the unfinished statement as a failure would, without reporting anything. A
      // statement that has written nothing has nothing to undo: it ends as a finished one
      // does, which spares a rollback of the connection's read transaction.
      if (!impl_->wrote && !impl_->countsChanges) {
        impl_->endStatement(Status(), ConflictAction::kAbort);
      } else {
        impl_->endStatement(Status(OSTREL_RC_ABORT, "statement reset"), ConflictAction::kAbort);
      }
    } catch (...) {
    }
  }
  impl_->closeCursors();
  resultRow_ = nullptr;
  nResult_ = 0;
  running_ = false;
  halted_ = false;
  pendingAbort_ = Status();
  if (!error_.isOk() || !error_.message().empty()) error_ = Status();
}

int Vm::columnCount() const {
  if (prog_->explain == 1) return 8;
  if (prog_->explain == 2) return 4;
  return int(prog_->columnNames.size());
}

int Vm::paramCount() const {
  return prog_->nVar;
}

Value* Vm::param(int i) {
  if (i < 1 || i > prog_->nVar) return nullptr;
  if (impl_->params.size() < size_t(prog_->nVar) + 1) {
    impl_->params.resize(size_t(prog_->nVar) + 1);
  }
  return &impl_->params[size_t(i)];
}

void Vm::clearParams() {
  for (Value& v : impl_->params) v.setNull();
}

}  // namespace ostrel
