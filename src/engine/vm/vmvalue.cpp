// vmvalue.cpp: arithmetic, logic, comparison and CAST over Values (see vmvalue.h).
#include "vm/vmvalue.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace ostrel {

namespace {

// The number a value stands for in arithmetic: OSTREL_TYPE_INTEGER, _FLOAT or _NULL.
int numberOf(const Value& v, int64_t* i, double* r) {
  *i = 0;
  *r = 0;
  int t = v.numericValue(i, r);
  if (t == 0) {
    // No numeric prefix at all: text reads as 0.
    *i = 0;
    return OSTREL_TYPE_INTEGER;
  }
  // The caller picks i or r by this type: an integer result is held in i, a float result in r.
  return t;
}

// Renders a number into buf (at least 40 bytes); returns the length.
int numberText(const Value& v, char* buf) {
  // The caller must have checked that v is a number: whatever is not an integer is read as a float
  // here.
  if (v.type() == OSTREL_TYPE_INTEGER) {
    return formatInt64(v.i(), buf);
  }
  return formatDouble(v.r(), buf);
}

// A view of v with affinity aff applied, without touching v: either v itself or tmp.
const Value& withAffinity(const Value& v, char aff, Value& tmp, char* buf) {
  switch (aff) {
    case 'C':
    case 'D':
    case 'E': {
      // Only text is converted. A blob keeps its type under a numeric affinity and is compared as
      // a blob.
      if (v.type() != OSTREL_TYPE_TEXT) return v;
      int64_t iv = 0;
      double rv = 0;
      int t = parseNumber(v.z(), v.n(), &iv, &rv);
      if (t == OSTREL_TYPE_INTEGER) {
        // Text '5' becomes 5.0 under 'E' but the integer 5 under 'C' and 'D'. Text '5.5' becomes
        // 5.5 under all three, so 'D' does not truncate here as castValue does.
        if (aff == 'E') {
          tmp.setDouble(double(iv));
        } else {
          tmp.setInt(iv);
        }
        return tmp;
      }
      if (t == OSTREL_TYPE_FLOAT) {
        tmp.setDouble(rv);
        return tmp;
      }
      // Text that is not wholly a number, such as '5x', stays text. Arithmetic differs: it would
      // take the prefix 5.
      return v;
    }
    case 'B': {
      if (!v.isNumber()) return v;
      int n = numberText(v, buf);
      // The text lies in the caller's buf, so buf has to live as long as tmp is in use.
      tmp.setText(buf, n, Value::kStatic);
      return tmp;
    }
    default:
      return v;
  }
}

}  // namespace

int valueTruth(const Value& v) {
  switch (v.type()) {
    case OSTREL_TYPE_NULL:
      // Callers must test for -1 explicitly, since a plain C++ condition would take NULL for true.
      return -1;
    case OSTREL_TYPE_INTEGER:
      return v.i() != 0;
    case OSTREL_TYPE_FLOAT:
      return v.r() != 0.0;
    default: {
      int64_t i = 0;
      double r = 0;
      // Text '0.5x' is true because its prefix is the float 0.5. Truncating it to an integer first
      // would make it false.
      int t = parseNumericPrefix(v.z(), v.n(), &i, &r);
      if (t == OSTREL_TYPE_FLOAT) return r != 0.0;
      return i != 0;
    }
  }
}

int compareWithAffinity(const Value& a, const Value& b, char aff, const Collation* coll) {
  if (aff == 0 || aff == 'A') return compareValues(a, b, coll);
  Value ta, tb;
  char ba[40], bb[40];
  // Each operand has its own temporary and buffer, as both may need converting and both views must
  // hold until compareValues returns.
  const Value& va = withAffinity(a, aff, ta, ba);
  const Value& vb = withAffinity(b, aff, tb, bb);
  return compareValues(va, vb, coll);
}

void arithmetic(ArithOp op, const Value& lhs, const Value& rhs, Value* out) {
  if (lhs.isNull() || rhs.isNull()) {
    out->setNull();
    return;
  }
  int64_t ia, ib;
  double ra, rb;
  // Both operands are read into locals before out is written, which is what lets out be lhs or
  // rhs.
  int ta = numberOf(lhs, &ia, &ra);
  int tb = numberOf(rhs, &ib, &rb);
  if (ta == OSTREL_TYPE_INTEGER && tb == OSTREL_TYPE_INTEGER) {
    int64_t res;
    switch (op) {
      case ArithOp::kAdd:
        // The builtin returns true on overflow, and the sum is then redone in floating point:
        // 9223372036854775807 + 1 gives about 9.22e18 as a float.
        if (!__builtin_add_overflow(ia, ib, &res)) return out->setInt(res);
        return out->setDouble(double(ia) + double(ib));
      case ArithOp::kSubtract:
        if (!__builtin_sub_overflow(ia, ib, &res)) return out->setInt(res);
        return out->setDouble(double(ia) - double(ib));
      case ArithOp::kMultiply:
        if (!__builtin_mul_overflow(ia, ib, &res)) return out->setInt(res);
        return out->setDouble(double(ia) * double(ib));
      case ArithOp::kDivide:
        if (ib == 0) return out->setNull();
        // The quotient 2^63 does not fit in int64_t, and the C++ division would be undefined, so
        // it is given as a float.
        if (ia == INT64_MIN && ib == -1) return out->setDouble(-double(INT64_MIN));
        return out->setInt(ia / ib);
      case ArithOp::kRemainder:
        if (ib == 0) return out->setNull();
        // Any integer modulo -1 is 0. Answering early avoids INT64_MIN % -1, which is undefined in
        // C++.
        if (ib == -1) return out->setInt(0);
        return out->setInt(ia % ib);
    }
  }
  // Reached only when at least one operand is not an integer, since each integer case above
  // returns. A remaining integer operand is widened to double.
  double a = ta == OSTREL_TYPE_INTEGER ? double(ia) : ra;
  double b = tb == OSTREL_TYPE_INTEGER ? double(ib) : rb;
  switch (op) {
    case ArithOp::kAdd:
      return out->setDouble(a + b);
    case ArithOp::kSubtract:
      return out->setDouble(a - b);
    case ArithOp::kMultiply:
      return out->setDouble(a * b);
    case ArithOp::kDivide:
      if (b == 0.0) return out->setNull();
      return out->setDouble(a / b);
    case ArithOp::kRemainder: {
      // The remainder of the integer parts, as a float.
      int64_t x = ta == OSTREL_TYPE_INTEGER ? ia : doubleToInt64(ra);
      int64_t y = tb == OSTREL_TYPE_INTEGER ? ib : doubleToInt64(rb);
      if (y == 0) return out->setNull();
      if (y == -1) return out->setDouble(0.0);
      return out->setDouble(double(x % y));
    }
  }
}

bool concatValues(Value& a, Value& b, std::string& scratch, Value* out) {
  if (a.isNull() || b.isNull()) {
    out->setNull();
    return true;
  }
  // The two pieces: numbers rendered into small buffers, text and blobs as they are.
  char numA[40], numB[40];
  const char* za;
  const char* zb;
  int64_t na, nb;
  if (a.isNumber()) {
    na = numberText(a, numA);
    za = numA;
  } else {
    // An empty value may have a null pointer; the empty literal stands in for it.
    za = a.z() ? a.z() : "";
    na = a.n();
  }
  if (b.isNumber()) {
    nb = numberText(b, numB);
    zb = numB;
  } else {
    zb = b.z() ? b.z() : "";
    nb = b.n();
  }
  // The lengths are added as int64_t, so the sum cannot wrap before this test, and out is still
  // untouched when false is returned.
  if (na + nb > kMaxValueLength) return false;
  // Joined in a buffer apart from a, b and out, since out may be either operand.
  char small[256];
  char* dst = small;
  // Results of up to 256 bytes are joined on the stack; only longer ones use scratch.
  if (na + nb > int64_t(sizeof small)) {
    scratch.resize(size_t(na + nb));
    dst = scratch.data();
  }
  if (na) std::memcpy(dst, za, size_t(na));
  if (nb) std::memcpy(dst + na, zb, size_t(nb));
  return out->setText(dst, int(na + nb), Value::kOwned);
}

int64_t integerValue(const Value& v) {
  switch (v.type()) {
    case OSTREL_TYPE_INTEGER:
      return v.i();
    case OSTREL_TYPE_FLOAT:
      return doubleToInt64(v.r());
    case OSTREL_TYPE_NULL:
      return 0;
    default: {
      int64_t i = 0;
      double r = 0;
      int t = parseNumericPrefix(v.z(), v.n(), &i, &r);
      // Text '12abc' gives 12 and '3.9' gives 3.
      return t == OSTREL_TYPE_FLOAT ? doubleToInt64(r) : i;
    }
  }
}

void bitOperation(BitOp op, const Value& lhs, const Value& rhs, Value* out) {
  if (lhs.isNull() || rhs.isNull()) {
    out->setNull();
    return;
  }
  int64_t a = integerValue(lhs);
  int64_t b = integerValue(rhs);
  switch (op) {
    case BitOp::kAnd:
      return out->setInt(a & b);
    case BitOp::kOr:
      return out->setInt(a | b);
    case BitOp::kShiftLeft:
    case BitOp::kShiftRight: {
      // A negative count shifts the other way; 64 or more shifts everything out.
      bool left = op == BitOp::kShiftLeft;
      if (b < 0) {
        left = !left;
        // Negating INT64_MIN would overflow. 64 serves as well, because every count from 64 up is
        // treated alike below.
        b = b == INT64_MIN ? 64 : -b;
      }
      // The left shift is done unsigned so that bits may move into and past the sign bit without
      // signed overflow.
      uint64_t ua = uint64_t(a);
      if (left) {
        return out->setInt(b >= 64 ? 0 : int64_t(ua << b));
      }
      // C++ leaves shifts of 64 or more undefined, so the result is spelled out: copies of the
      // sign bit, -1 for a negative a.
      if (b >= 64) return out->setInt(a < 0 ? -1 : 0);
      return out->setInt(a >> b);  // arithmetic shift: keeps the sign
    }
  }
}

void negateValue(Value& v) {
  switch (v.type()) {
    case OSTREL_TYPE_NULL:
      return;
    case OSTREL_TYPE_INTEGER:
      // The positive counterpart, 2^63, has no int64_t form.
      if (v.i() == INT64_MIN) return v.setDouble(-double(INT64_MIN));
      return v.setInt(-v.i());
    case OSTREL_TYPE_FLOAT:
      return v.setDouble(-v.r());
    default: {
      int64_t i = 0;
      double r = 0;
      // Text and blobs go by numeric prefix, so '5x' becomes -5 and text without a number becomes
      // 0.
      int t = numberOf(v, &i, &r);
      if (t == OSTREL_TYPE_FLOAT) return v.setDouble(-r);
      if (i == INT64_MIN) return v.setDouble(-double(INT64_MIN));
      return v.setInt(-i);
    }
  }
}

bool castValue(Value& v, char aff, std::string& scratch) {
  if (v.isNull()) return true;
  switch (aff) {
    case 'A':    // BLOB: the bytes of the text form
    case 'B': {  // TEXT
      int want = aff == 'A' ? OSTREL_TYPE_BLOB : OSTREL_TYPE_TEXT;
      if (v.type() == want) return true;
      if (v.isNumber()) {
        char buf[40];
        // A number cast to BLOB yields its decimal digits, not its binary form: 12 becomes the two
        // bytes of '12'.
        int n = numberText(v, buf);
        return want == OSTREL_TYPE_TEXT ? v.setText(buf, n) : v.setBlob(buf, n);
      }
      // Text <-> blob: same bytes, copied aside first since v's own buffer is reused.
      scratch.assign(v.z() ? v.z() : "", size_t(v.n()));
      return want == OSTREL_TYPE_TEXT ? v.setText(scratch.data(), int(scratch.size()))
                                      : v.setBlob(scratch.data(), int(scratch.size()));
    }
    case 'C': {  // NUMERIC
      // A float stays a float even when whole: 3.0 is kept, whereas text '1e3' is reduced to the
      // integer 1000 below.
      if (v.isNumber()) return true;
      int64_t i = 0;
      double r = 0;
      int t = parseNumericPrefix(v.z(), v.n(), &i, &r);
      if (t == OSTREL_TYPE_FLOAT) {
        int64_t exact;
        // The bound keeps values near the int64_t limits as floats: text '9.21e18' stays a float
        // although it is whole and in range.
        if (doubleIsExactInt(r, &exact) && std::fabs(r) < 9.2e18) {
          v.setInt(exact);
        } else {
          v.setDouble(r);
        }
      } else {
        v.setInt(i);
      }
      return true;
    }
    case 'D': {  // INTEGER
      if (v.type() == OSTREL_TYPE_INTEGER) return true;
      v.setInt(integerValue(v));
      return true;
    }
    case 'E': {  // REAL
      if (v.type() == OSTREL_TYPE_FLOAT) return true;
      if (v.type() == OSTREL_TYPE_INTEGER) {
        v.setDouble(double(v.i()));
        return true;
      }
      v.setDouble(v.asDouble());
      // A value that was not NULL must not become NULL through the cast, so 0.0 replaces it.
      if (v.isNull()) v.setDouble(0.0);
      return true;
    }
    default:
      // An unknown affinity letter leaves v as it is and counts as success.
      return true;
  }
}

bool valueAsExactInt(const Value& v, int64_t* out) {
  switch (v.type()) {
    case OSTREL_TYPE_INTEGER:
      *out = v.i();
      return true;
    case OSTREL_TYPE_FLOAT:
      return doubleIsExactInt(v.r(), out);
    case OSTREL_TYPE_TEXT: {
      int64_t i = 0;
      double r = 0;
      // The whole text must be a number here, so '12abc' fails although integerValue reads it as
      // 12.
      int t = parseNumber(v.z(), v.n(), &i, &r);
      if (t == OSTREL_TYPE_INTEGER) {
        *out = i;
        return true;
      }
      // Text in float form passes when it has no fraction: '1e2' gives 100, '1.5' fails.
      if (t == OSTREL_TYPE_FLOAT) return doubleIsExactInt(r, out);
      return false;
    }
    default:
      return false;
  }
}

bool mustBeInt(Value& v) {
  int64_t i;
  // The result goes to a local first, so v keeps its type and value on failure.
  if (!valueAsExactInt(v, &i)) return false;
  if (v.type() != OSTREL_TYPE_INTEGER) v.setInt(i);
  return true;
}

}  // namespace ostrel
