// value.cpp: the dynamically typed Value, numeric text parsing, float rendering and column
// affinities.
#include "util/value.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ostrel {

namespace {

constexpr double kTwo63 = 9223372036854775808.0;  // 2^63, exactly representable

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Scans the numeric syntax [sign] digits [. digits] [e [sign] digits] (at least one digit in
// the mantissa) at z[pos..n). Returns the end of the number (pos when there is none) and
// whether it is an integer literal (no point, no exponent).
int scanNumber(const char* z, int pos, int n, bool* isInt) {
  int i = pos;
  if (i < n && (z[i] == '+' || z[i] == '-')) ++i;
  int digits = 0;
  while (i < n && isDigit(z[i])) ++i, ++digits;
  bool integer = true;
  if (i < n && z[i] == '.') {
    int j = i + 1;
    int frac = 0;
    while (j < n && isDigit(z[j])) ++j, ++frac;
    if (digits + frac > 0) {
      integer = false;
      digits += frac;
      i = j;
    }
  }
  if (digits == 0) return pos;
  if (i < n && (z[i] == 'e' || z[i] == 'E')) {
    int j = i + 1;
    if (j < n && (z[j] == '+' || z[j] == '-')) ++j;
    if (j < n && isDigit(z[j])) {
      while (j < n && isDigit(z[j])) ++j;
      integer = false;
      i = j;
    }
  }
  *isInt = integer;
  return i;
}

// Converts the already validated number z[0..len) to the result. Integer literals that do
// not fit in 64 bits become floats.
int convertNumber(const char* z, int len, bool isInt, int64_t* iOut, double* rOut) {
  if (isInt) {
    int i = 0;
    bool neg = false;
    if (z[i] == '+' || z[i] == '-') neg = z[i++] == '-';
    uint64_t v = 0;
    bool overflow = false;
    for (; i < len; ++i) {
      unsigned d = unsigned(z[i] - '0');
      if (v > (UINT64_MAX - d) / 10) {
        overflow = true;
        break;
      }
      v = v * 10 + d;
    }
    if (!overflow) {
      if (!neg && v <= uint64_t(INT64_MAX)) {
        *iOut = int64_t(v);
        return OSTREL_TYPE_INTEGER;
      }
      if (neg && v <= uint64_t(INT64_MAX) + 1) {
        *iOut = v == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(v);
        return OSTREL_TYPE_INTEGER;
      }
    }
  }
  // strtod needs a terminated copy; the text was validated, so it sees only digits, signs,
  // a point and an exponent (never "inf", "nan" or hex).
  char small[128];
  std::string big;
  const char* p;
  if (len < int(sizeof small)) {
    std::memcpy(small, z, size_t(len));
    small[len] = 0;
    p = small;
  } else {
    try {
      big.assign(z, size_t(len));
    } catch (...) {
      *rOut = 0;
      return OSTREL_TYPE_FLOAT;
    }
    p = big.c_str();
  }
  *rOut = std::strtod(p, nullptr);
  return OSTREL_TYPE_FLOAT;
}

void freeExternal(void (*del)(void*), const char* z) {
  if (del && del != OSTREL_TRANSIENT) del(const_cast<char*>(z));
}

}  // namespace

int64_t doubleToInt64(double r) {
  if (std::isnan(r)) return 0;
  if (r <= -kTwo63) return INT64_MIN;
  if (r >= kTwo63) return INT64_MAX;
  return int64_t(r);
}

bool doubleIsExactInt(double r, int64_t* out) {
  if (!(r >= -kTwo63 && r < kTwo63)) return false;  // also rejects NaN
  int64_t i = int64_t(r);
  if (double(i) != r) return false;
  *out = i;
  return true;
}

int compareIntDouble(int64_t i, double r) {
  if (std::isnan(r)) return 1;
  if (r < -kTwo63) return 1;
  if (r >= kTwo63) return -1;
  int64_t t = int64_t(r);  // r truncated; exact as a double
  if (i < t) return -1;
  if (i > t) return 1;
  double rt = double(t);
  if (r > rt) return -1;
  if (r < rt) return 1;
  return 0;
}

int formatInt64(int64_t v, char* out) {
  static const char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  // Negatives through the unsigned magnitude, so that the smallest integer is exact.
  uint64_t u = v < 0 ? 0 - uint64_t(v) : uint64_t(v);
  char tmp[20];
  int pos = 20;
  while (u >= 100) {
    unsigned d = unsigned(u % 100) * 2;
    u /= 100;
    tmp[--pos] = kPairs[d + 1];
    tmp[--pos] = kPairs[d];
  }
  if (u >= 10) {
    unsigned d = unsigned(u) * 2;
    tmp[--pos] = kPairs[d + 1];
    tmp[--pos] = kPairs[d];
  } else {
    tmp[--pos] = char('0' + u);
  }
  int n = 0;
  if (v < 0) out[n++] = '-';
  std::memcpy(out + n, tmp + pos, size_t(20 - pos));
  n += 20 - pos;
  out[n] = 0;
  return n;
}

namespace {

// Adds ".0" when the rendered number has neither a point nor an exponent.
int markAsFloat(char* out, int n) {
  for (int i = 0; i < n; ++i) {
    if (out[i] == '.' || out[i] == 'e') return n;
  }
  out[n++] = '.';
  out[n++] = '0';
  out[n] = 0;
  return n;
}

// Writes the significant digits dig[0..k) (no trailing zeros, k <= 15) with decimal
// exponent x the way "%.15g" lays out a number of that value: fixed notation for
// -4 <= x < 15, else d.ddde+XX; trailing zeros and a bare point dropped. Returns the length.
int layoutG15(bool neg, const char* dig, int k, int x, char* out) {
  int n = 0;
  if (neg) out[n++] = '-';
  if (x >= -4 && x < 15) {
    if (x >= 0) {
      for (int i = 0; i <= x; ++i) out[n++] = i < k ? dig[i] : '0';
      if (k > x + 1) {
        out[n++] = '.';
        for (int i = x + 1; i < k; ++i) out[n++] = dig[i];
      }
    } else {
      out[n++] = '0';
      out[n++] = '.';
      for (int i = 0; i < -x - 1; ++i) out[n++] = '0';
      for (int i = 0; i < k; ++i) out[n++] = dig[i];
    }
  } else {
    out[n++] = dig[0];
    if (k > 1) {
      out[n++] = '.';
      for (int i = 1; i < k; ++i) out[n++] = dig[i];
    }
    out[n++] = 'e';
    int ax = x;
    if (ax < 0) {
      out[n++] = '-';
      ax = -ax;
    } else {
      out[n++] = '+';
    }
    if (ax >= 100) out[n++] = char('0' + ax / 100);
    out[n++] = char('0' + ax / 10 % 10);
    out[n++] = char('0' + ax % 10);
  }
  out[n] = 0;
  return n;
}

}  // namespace

int formatDouble(double v, char* out) {
  if (std::isnan(v)) {
    std::memcpy(out, "NaN", 4);
    return 3;
  }
  if (std::isinf(v)) {
    const char* s = v < 0 ? "-Inf" : "Inf";
    size_t n = std::strlen(s);
    std::memcpy(out, s, n + 1);
    return int(n);
  }
  // The text is the first of "%.15g", "%.16g", "%.17g" that reads back as v.
  double a = std::fabs(v);
  if (a < 1e15 && v == std::trunc(v)) {
    // Integral and at most 15 digits: "%.15g" gives the integer's digits, which read back
    // exactly. Zero keeps its sign ("-0.0").
    int n = 0;
    if (std::signbit(v)) out[n++] = '-';
    n += formatInt64(int64_t(a), out + n);
    out[n++] = '.';
    out[n++] = '0';
    out[n] = 0;
    return n;
  }
  if (a >= 1e-4 && a < 1e15) {
    // A short decimal fraction (a few digits after the point, as stored data usually has):
    // m / 10^k reads back as v when the division of the two exact doubles gives v, and a
    // decimal of at most 15 digits that reads back is what "%.15g" prints (see below).
    // |v| >= 1e-4 keeps "%.15g" in fixed notation.
    static const double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
    for (int k = 1; k <= 8; ++k) {
      double m = std::nearbyint(a * kPow10[k]);
      if (m >= 1e15) break;
      if (m / kPow10[k] != a) continue;
      uint64_t um = uint64_t(m);
      uint64_t p = uint64_t(kPow10[k]);
      int n = 0;
      if (v < 0) out[n++] = '-';
      n += formatInt64(int64_t(um / p), out + n);
      out[n++] = '.';
      uint64_t frac = um % p;
      for (int i = k - 1; i >= 0; --i) {
        out[n + i] = char('0' + frac % 10);
        frac /= 10;
      }
      n += k;
      while (out[n - 1] == '0') --n;  // cannot reach the point: v is not integral
      out[n] = 0;
      return n;
    }
  }
  if (a >= DBL_MIN) {
    // A normal number whose shortest round-trip form has at most 15 significant digits:
    // rounding v to 15 digits lands on that same decimal (v lies within half an ulp,
    // about 1.1e-16 relative, of it; 15-digit steps are at least 1e-15 relative), so
    // "%.15g" prints exactly those digits and reads back. Longer forms take the general
    // path, where "%.15g" cannot read back.
    char sci[40];
    std::to_chars_result r = std::to_chars(sci, sci + sizeof sci, a, std::chars_format::scientific);
    if (r.ec == std::errc()) {
      char dig[20];
      int k = 0;
      const char* q = sci;
      for (; q < r.ptr && *q != 'e'; ++q) {
        if (*q != '.') {
          if (k == int(sizeof dig)) break;
          dig[k++] = *q;
        }
      }
      if (q < r.ptr && *q == 'e') {
        int x = 0;
        std::from_chars(q + (q[1] == '+' ? 2 : 1), r.ptr, x);
        while (k > 1 && dig[k - 1] == '0') --k;
        if (k <= 15) return markAsFloat(out, layoutG15(v < 0, dig, k, x, out));
      }
    }
  }
  int n = 0;
  for (int prec = 15; prec <= 17; ++prec) {
    n = std::snprintf(out, 33, "%.*g", prec, v);
    if (prec == 17 || std::strtod(out, nullptr) == v) break;
  }
  return markAsFloat(out, n);
}

int parseNumber(const char* z, int n, int64_t* iOut, double* rOut) {
  if (!z) return 0;
  if (n < 0) n = int(std::strlen(z));
  int i = 0;
  while (i < n && isBlank(z[i])) ++i;
  bool isInt = true;
  int end = scanNumber(z, i, n, &isInt);
  if (end == i) return 0;
  int j = end;
  while (j < n && isBlank(z[j])) ++j;
  if (j != n) return 0;
  int64_t iv = 0;
  double rv = 0;
  int t = convertNumber(z + i, end - i, isInt, &iv, &rv);
  if (t == OSTREL_TYPE_INTEGER) {
    if (iOut) *iOut = iv;
  } else if (rOut) {
    *rOut = rv;
  }
  return t;
}

int parseNumericPrefix(const char* z, int n, int64_t* iOut, double* rOut) {
  int64_t iv = 0;
  double rv = 0;
  int t = OSTREL_TYPE_INTEGER;
  if (z) {
    if (n < 0) n = int(std::strlen(z));
    int i = 0;
    while (i < n && isBlank(z[i])) ++i;
    bool isInt = true;
    int end = scanNumber(z, i, n, &isInt);
    if (end > i) t = convertNumber(z + i, end - i, isInt, &iv, &rv);
  }
  if (t == OSTREL_TYPE_INTEGER) {
    if (iOut) *iOut = iv;
  } else if (rOut) {
    *rOut = rv;
  }
  return t;
}

Affinity affinityOfType(const char* declType) {
  if (!declType || !*declType) return Affinity::kBlob;
  std::string up;
  try {
    up = declType;
  } catch (...) {
    return Affinity::kNumeric;
  }
  for (char& c : up) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  auto has = [&](const char* w) { return up.find(w) != std::string::npos; };
  if (has("INT")) return Affinity::kInteger;
  if (has("CHAR") || has("CLOB") || has("TEXT")) return Affinity::kText;
  if (has("BLOB")) return Affinity::kBlob;
  if (has("REAL") || has("FLOA") || has("DOUB")) return Affinity::kReal;
  return Affinity::kNumeric;
}

// ---------------------------------------------------------------------------------------
// Value

Value::~Value() {
  release();
  ostrel3_free(buf_);
}

Value::Value(const Value& other) {
  copyDeep(other);
}

Value& Value::operator=(const Value& other) {
  if (this != &other) copyDeep(other);
  return *this;
}

Value::Value(Value&& other) noexcept
    : type_(other.type_),
      storage_(other.storage_),
      n_(other.n_),
      cap_(other.cap_),
      i_(other.i_),
      r_(other.r_),
      z_(other.z_),
      buf_(other.buf_),
      del_(other.del_),
      nulTerm_(other.nulTerm_) {
  other.buf_ = nullptr;
  other.cap_ = 0;
  other.del_ = nullptr;
  other.z_ = nullptr;
  other.n_ = 0;
  other.type_ = OSTREL_TYPE_NULL;
  other.storage_ = kOwned;
  other.nulTerm_ = false;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  release();
  ostrel3_free(buf_);
  type_ = other.type_;
  storage_ = other.storage_;
  n_ = other.n_;
  cap_ = other.cap_;
  i_ = other.i_;
  r_ = other.r_;
  z_ = other.z_;
  buf_ = other.buf_;
  del_ = other.del_;
  nulTerm_ = other.nulTerm_;
  other.buf_ = nullptr;
  other.cap_ = 0;
  other.del_ = nullptr;
  other.z_ = nullptr;
  other.n_ = 0;
  other.type_ = OSTREL_TYPE_NULL;
  other.storage_ = kOwned;
  other.nulTerm_ = false;
  return *this;
}

void Value::releaseExternal() {
  void (*d)(void*) = del_;
  const char* z = z_;
  del_ = nullptr;
  z_ = nullptr;
  freeExternal(d, z);
}

bool Value::reserve(int n) {
  if (n <= cap_) return true;
  int want = n < 32 ? 32 : n;
  // Grow geometrically so that a register filled row after row settles quickly.
  if (cap_ > 0 && want < cap_ + cap_ / 2 && int64_t(cap_) + cap_ / 2 < INT32_MAX) {
    want = cap_ + cap_ / 2;
  }
  char* nb = static_cast<char*>(ostrel3_malloc(want));
  if (!nb) return false;
  ostrel3_free(buf_);
  buf_ = nb;
  cap_ = want;
  return true;
}

bool Value::setStr(int type, const char* z, int n, Storage how) {
  if (n < 0) n = (type == OSTREL_TYPE_TEXT && z) ? int(strnlen(z, size_t(kMaxValueLength) + 1)) : 0;
  if (!z) n = 0;
  if (n > kMaxValueLength) {
    setNull();
    return false;
  }
  if (how == kOwned) {
    // z may point into buf_ (a value cut from itself): reserve then never reallocates,
    // since the piece is no longer than the text already held there.
    if (!reserve(n + 1)) {
      setNull();
      return false;
    }
    if (n) std::memmove(buf_, z, size_t(n));
    buf_[n] = 0;
    release();
    z_ = buf_;
    nulTerm_ = true;
  } else {
    bool nul = false;
    const char* keep = z ? z : "";
    if (!z) nul = true;
    release();
    z_ = keep;
    nulTerm_ = nul;
  }
  type_ = type;
  storage_ = how;
  n_ = n;
  return true;
}

bool Value::setTextSlow(const char* z, int n, Storage how) {
  bool terminated = z && n < 0;
  if (!setStr(OSTREL_TYPE_TEXT, z, n, how)) return false;
  if (terminated) nulTerm_ = true;
  return true;
}

bool Value::setZeroBlob(int n) {
  if (n < 0) n = 0;
  if (n > kMaxValueLength || !reserve(n + 1)) {
    setNull();
    return false;
  }
  release();
  std::memset(buf_, 0, size_t(n) + 1);
  type_ = OSTREL_TYPE_BLOB;
  storage_ = kOwned;
  z_ = buf_;
  n_ = n;
  nulTerm_ = true;
  return true;
}

void Value::setExternal(int type, const void* z, int n, void (*del)(void*)) {
  if (type != OSTREL_TYPE_TEXT && type != OSTREL_TYPE_BLOB) type = OSTREL_TYPE_BLOB;
  const char* zz = static_cast<const char*>(z);
  if (del == OSTREL_TRANSIENT) {
    setStr(type, zz, n, kOwned);
    return;
  }
  bool terminated = zz && n < 0 && type == OSTREL_TYPE_TEXT;
  if (n < 0)
    n = (type == OSTREL_TYPE_TEXT && zz) ? int(strnlen(zz, size_t(kMaxValueLength) + 1)) : 0;
  if (!zz || n > kMaxValueLength) {
    freeExternal(del, zz);
    setNull();
    return;
  }
  release();
  type_ = type;
  storage_ = kStatic;
  z_ = zz;
  n_ = n;
  del_ = del;
  nulTerm_ = terminated;
}

bool Value::copyDeep(const Value& other) {
  switch (other.type_) {
    case OSTREL_TYPE_INTEGER:
      setInt(other.i_);
      return true;
    case OSTREL_TYPE_FLOAT:
      setDouble(other.r_);
      return true;
    case OSTREL_TYPE_TEXT:
    case OSTREL_TYPE_BLOB:
      if (&other == this) return makeOwned();
      return setStr(other.type_, other.z_, other.n_, kOwned);
    default:
      setNull();
      return true;
  }
}

bool Value::copyFrom(const Value& other) {
  if (&other == this) return true;
  if ((other.type_ == OSTREL_TYPE_TEXT || other.type_ == OSTREL_TYPE_BLOB) &&
      other.storage_ == kStatic && !other.del_) {
    if (!setStr(other.type_, other.z_, other.n_, kStatic)) return false;
    nulTerm_ = other.nulTerm_;
    return true;
  }
  return copyDeep(other);
}

bool Value::makeOwned() {
  if (type_ != OSTREL_TYPE_TEXT && type_ != OSTREL_TYPE_BLOB) return true;
  if (storage_ == kOwned) return true;
  // z_ lies outside buf_, so reserve may replace buf_ freely.
  if (!reserve(n_ + 1)) {
    setNull();
    return false;
  }
  if (n_) std::memcpy(buf_, z_, size_t(n_));
  buf_[n_] = 0;
  int n = n_;
  release();
  z_ = buf_;
  n_ = n;
  storage_ = kOwned;
  nulTerm_ = true;
  return true;
}

bool Value::textNul() {
  if (type_ != OSTREL_TYPE_TEXT && type_ != OSTREL_TYPE_BLOB) return true;
  if (storage_ == kOwned || nulTerm_) return true;
  return makeOwned();
}

int64_t Value::asInt64() const {
  switch (type_) {
    case OSTREL_TYPE_INTEGER:
      return i_;
    case OSTREL_TYPE_FLOAT:
      return doubleToInt64(r_);
    case OSTREL_TYPE_TEXT:
    case OSTREL_TYPE_BLOB: {
      int64_t iv = 0;
      double rv = 0;
      if (parseNumericPrefix(z_, n_, &iv, &rv) == OSTREL_TYPE_FLOAT) return doubleToInt64(rv);
      return iv;
    }
    default:
      return 0;
  }
}

double Value::asDouble() const {
  switch (type_) {
    case OSTREL_TYPE_INTEGER:
      return double(i_);
    case OSTREL_TYPE_FLOAT:
      return r_;
    case OSTREL_TYPE_TEXT:
    case OSTREL_TYPE_BLOB: {
      int64_t iv = 0;
      double rv = 0;
      if (parseNumericPrefix(z_, n_, &iv, &rv) == OSTREL_TYPE_FLOAT) return rv;
      return double(iv);
    }
    default:
      return 0.0;
  }
}

const char* Value::asText() {
  switch (type_) {
    case OSTREL_TYPE_INTEGER:
    case OSTREL_TYPE_FLOAT: {
      if (!reserve(40)) return nullptr;
      int n;
      if (type_ == OSTREL_TYPE_INTEGER) {
        n = formatInt64(i_, buf_);
      } else {
        n = formatDouble(r_, buf_);
      }
      z_ = buf_;
      n_ = n;
      storage_ = kOwned;
      nulTerm_ = true;
      return z_;
    }
    case OSTREL_TYPE_TEXT:
    case OSTREL_TYPE_BLOB:
      if (!textNul()) return nullptr;
      return z_;
    default:
      return nullptr;
  }
}

void Value::applyAffinity(Affinity aff) {
  switch (aff) {
    case Affinity::kBlob:
      return;
    case Affinity::kText:
      if (type_ == OSTREL_TYPE_INTEGER || type_ == OSTREL_TYPE_FLOAT) {
        char tmp[40];
        int n;
        if (type_ == OSTREL_TYPE_INTEGER) {
          n = formatInt64(i_, tmp);
        } else {
          n = formatDouble(r_, tmp);
        }
        setText(tmp, n, kOwned);
      }
      return;
    case Affinity::kNumeric:
    case Affinity::kInteger: {
      if (type_ == OSTREL_TYPE_FLOAT) {
        int64_t iv;
        if (doubleIsExactInt(r_, &iv)) setInt(iv);
        return;
      }
      if (type_ != OSTREL_TYPE_TEXT) return;
      int64_t iv = 0;
      double rv = 0;
      int t = parseNumber(z_, n_, &iv, &rv);
      if (t == OSTREL_TYPE_INTEGER) {
        setInt(iv);
      } else if (t == OSTREL_TYPE_FLOAT) {
        if (doubleIsExactInt(rv, &iv)) {
          setInt(iv);
        } else {
          setDouble(rv);
        }
      }
      return;
    }
    case Affinity::kReal: {
      if (type_ == OSTREL_TYPE_INTEGER) {
        setDouble(double(i_));
        return;
      }
      if (type_ != OSTREL_TYPE_TEXT) return;
      int64_t iv = 0;
      double rv = 0;
      int t = parseNumber(z_, n_, &iv, &rv);
      if (t == OSTREL_TYPE_INTEGER) {
        setDouble(double(iv));
      } else if (t == OSTREL_TYPE_FLOAT) {
        setDouble(rv);
      }
      return;
    }
  }
}

int Value::numericValue(int64_t* iOut, double* rOut) const {
  switch (type_) {
    case OSTREL_TYPE_INTEGER:
      *iOut = i_;
      return OSTREL_TYPE_INTEGER;
    case OSTREL_TYPE_FLOAT:
      *rOut = r_;
      return OSTREL_TYPE_FLOAT;
    case OSTREL_TYPE_TEXT:
    case OSTREL_TYPE_BLOB:
      return parseNumericPrefix(z_, n_, iOut, rOut);
    default:
      return OSTREL_TYPE_NULL;
  }
}

}  // namespace ostrel
