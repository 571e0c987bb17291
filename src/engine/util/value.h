// value.h: the engine's dynamically typed value, shared by the record format, the VM's
// registers, user-function arguments and results, and the C interface (an ostrel3_value* is
// a Value*).
//
// A Value is NULL, INTEGER, FLOAT, TEXT or BLOB (the OSTREL_TYPE_* numbers). Text and blob
// bytes live in one of three places, told by `storage`:
//   kOwned      in buf_ (ostrel3_malloc'd, capacity cap_), reused across assignments, so a
//               register that is overwritten row after row allocates only when it grows;
//   kStatic     outside memory that outlives the value (SQL literals, OSTREL_STATIC binds);
//   kEphemeral  outside memory valid only until the cursor it came from moves (a page of the
//               cache). Anything that keeps the value longer calls makeOwned() first.
// Owned text is always NUL-terminated (z[n] == 0); static and ephemeral text may not be, and
// textNul() makes it so (copying if needed).
//
// Threads: a Value is used by one thread at a time. Nothing here throws; allocation failure
// is reported by a false return (the caller turns it into OSTREL_RC_NOMEM).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ostrel3.h"

namespace ostrel {

// Column affinities, as a declared type gives them. The letters are what affinity strings
// in VM programs hold (one letter per column).
enum class Affinity : char {
  kBlob = 'A',     // no conversion ("BLOB" or no type)
  kText = 'B',     // "CHAR", "CLOB", "TEXT"
  kNumeric = 'C',  // anything else
  kInteger = 'D',  // "INT"
  kReal = 'E',     // "REAL", "FLOA", "DOUB"
};

// The affinity of a declared type name (null or empty: kBlob).
Affinity affinityOfType(const char* declType);

class Value {
 public:
  enum Storage : uint8_t { kOwned = 0, kStatic = 1, kEphemeral = 2 };

  Value() = default;
  ~Value();
  Value(const Value& other);             // deep copy (owned)
  Value& operator=(const Value& other);  // deep copy (owned)
  Value(Value&& other) noexcept;
  Value& operator=(Value&& other) noexcept;

  int type() const { return type_; }
  bool isNull() const { return type_ == OSTREL_TYPE_NULL; }
  bool isNumber() const { return type_ == OSTREL_TYPE_INTEGER || type_ == OSTREL_TYPE_FLOAT; }

  // Raw accessors, valid for the matching type only.
  int64_t i() const { return i_; }
  double r() const { return r_; }
  const char* z() const { return z_; }
  int n() const { return n_; }
  std::string_view sv() const { return std::string_view(z_ ? z_ : "", size_t(n_)); }
  Storage storage() const { return storage_; }

  // The hot setters are inline (defined below the class): rendering and decoding call
  // them for every column of every row.
  inline void setNull();
  inline void setInt(int64_t v);
  inline void setDouble(double v);  // NaN becomes NULL
  // Text or blob bytes. With kOwned the bytes are copied into buf_; with kStatic or
  // kEphemeral they are referenced. Returns false on allocation failure (value is NULL).
  inline bool setText(const char* z, int n, Storage how = kOwned);
  inline bool setBlob(const void* z, int n, Storage how = kOwned);
  // A blob of n zero bytes.
  bool setZeroBlob(int n);
  // Text or blob whose bytes the value takes over (memory from ostrel3_malloc); del is
  // called on them when the value lets go (OSTREL_STATIC: never).
  void setExternal(int type, const void* z, int n, void (*del)(void*));
  // Copies other (shallow for static, deep for owned and ephemeral).
  bool copyFrom(const Value& other);
  // Moves the bytes of an ephemeral or static text/blob into buf_.
  bool makeOwned();
  // Makes the text NUL-terminated, copying if necessary. Returns false on NOMEM.
  bool textNul();

  // Conversions as the C interface's column/value accessors do them (the value itself is
  // unchanged, except asText which may cache the text form in the value: see below).
  int64_t asInt64() const;  // text parsed by its numeric prefix, float truncated, NULL 0
  double asDouble() const;
  // The value as NUL-terminated text: numbers are rendered (floats in the shortest form that
  // reads back the same, with ".0" or an exponent), blobs as their bytes. For a number the
  // text is cached in the value: z() and n() then give it, while type(), i() and r() still
  // give the number (so a caller that asks for the text and then the type sees the value's
  // own type). Null for NULL or NOMEM.
  const char* asText();

  // Applies a column affinity in place (conversions that lose nothing).
  void applyAffinity(Affinity aff);
  // For arithmetic: the numeric value of the value (text parsed, blob as text, NULL stays
  // NULL): returns OSTREL_TYPE_INTEGER, OSTREL_TYPE_FLOAT or OSTREL_TYPE_NULL, with out set.
  int numericValue(int64_t* iOut, double* rOut) const;

  // Bytes used outside the object (for memory accounting).
  size_t heapSize() const { return size_t(cap_); }

 private:
  // Drops buf_ only when del_/external; keeps buf_ for reuse otherwise.
  void release() {
    if (del_) releaseExternal();
  }
  void releaseExternal();
  // Referencing bytes held elsewhere (kStatic, kEphemeral) without copying.
  inline void setRef(int type, const char* z, int n, Storage how);
  bool setTextSlow(const char* z, int n, Storage how);
  bool reserve(int n);
  bool setStr(int type, const char* z, int n, Storage how);
  bool copyDeep(const Value& other);

  int type_ = OSTREL_TYPE_NULL;
  Storage storage_ = kOwned;
  int n_ = 0;
  int cap_ = 0;
  int64_t i_ = 0;
  double r_ = 0;
  const char* z_ = nullptr;
  char* buf_ = nullptr;           // owned storage, ostrel3_malloc'd
  void (*del_)(void*) = nullptr;  // destructor of external z_, if any
  bool nulTerm_ = false;          // z_[n_] is known to be 0 (always so when owned)
};

// The longest text or blob a value may hold, in bytes.
constexpr int64_t kMaxValueLength = 1000000000;

inline void Value::setNull() {
  release();
  type_ = OSTREL_TYPE_NULL;
  storage_ = kOwned;
  z_ = nullptr;
  n_ = 0;
  nulTerm_ = false;
}

inline void Value::setInt(int64_t v) {
  release();
  type_ = OSTREL_TYPE_INTEGER;
  storage_ = kOwned;
  i_ = v;
  z_ = nullptr;
  n_ = 0;
  nulTerm_ = false;
}

inline void Value::setDouble(double v) {
  if (v != v) {  // NaN
    setNull();
    return;
  }
  release();
  type_ = OSTREL_TYPE_FLOAT;
  storage_ = kOwned;
  r_ = v;
  z_ = nullptr;
  n_ = 0;
  nulTerm_ = false;
}

inline void Value::setRef(int type, const char* z, int n, Storage how) {
  release();
  z_ = z;
  nulTerm_ = false;
  type_ = type;
  storage_ = how;
  n_ = n;
}

inline bool Value::setText(const char* z, int n, Storage how) {
  if (how != kOwned && z && n >= 0 && n <= kMaxValueLength) {
    setRef(OSTREL_TYPE_TEXT, z, n, how);
    return true;
  }
  return setTextSlow(z, n, how);
}

inline bool Value::setBlob(const void* z, int n, Storage how) {
  if (how != kOwned && z && n >= 0 && n <= kMaxValueLength) {
    setRef(OSTREL_TYPE_BLOB, static_cast<const char*>(z), n, how);
    return true;
  }
  return setStr(OSTREL_TYPE_BLOB, static_cast<const char*>(z), n < 0 ? 0 : n, how);
}

// A float as an integer the way CAST does it: truncated toward zero, saturated at the ends
// of the 64-bit range, NaN as 0.
int64_t doubleToInt64(double r);
// True when r has no fractional part and lies in the 64-bit range; *out receives it.
bool doubleIsExactInt(double r, int64_t* out);
// Compares an integer with a float by exact value: <0, 0, >0.
int compareIntDouble(int64_t i, double r);

// The text form of a float: the shortest decimal that reads back as the same double, always
// with a decimal point or an exponent ("30.0", "0.1", "1.5e+300", "-inf" as "-Inf"...).
// Writes at most 32 bytes plus NUL into out; returns the length.
int formatDouble(double v, char* out);
// The decimal text of an integer (as "%lld" prints it). Writes at most 20 bytes plus NUL
// into out; returns the length.
int formatInt64(int64_t v, char* out);

// Parses text as a number the way SQL does: leading and trailing blanks allowed, integer
// or real syntax, hex not accepted here. Returns OSTREL_TYPE_INTEGER or OSTREL_TYPE_FLOAT
// when the whole text is a number (integers too large for 64 bits become floats), else 0.
int parseNumber(const char* z, int n, int64_t* iOut, double* rOut);
// The numeric value of the longest numeric prefix of z (as CAST and arithmetic read text);
// returns the type as above (INTEGER 0 when there is no prefix).
int parseNumericPrefix(const char* z, int n, int64_t* iOut, double* rOut);

}  // namespace ostrel

// The C interface's opaque value is the engine's Value.
struct ostrel3_value : ostrel::Value {};
