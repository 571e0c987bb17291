// func_builtin.cpp: the built-in SQL functions, scalar and aggregate, written against the
// same C-level interface as user functions.
//
// Conventions: a NULL argument gives a NULL result unless the function says otherwise;
// numbers given where text is expected are read in their text form; errors are reported
// with ostrel3_result_error* and end the statement with that message. Results are built in
// a per-thread scratch buffer and copied into the result register, which keeps its own
// buffer from row to row, so a function called per row does not allocate per row.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

#include "util/printf.h"
#include "util/random.h"
#include "util/strings.h"
#include "vm/func.h"
#include "vm/func_date.h"

// The connection counters live in the api layer; lower-layer builds may lack them, and then
// these functions answer 0.
#pragma weak ostrel3_changes
#pragma weak ostrel3_total_changes
#pragma weak ostrel3_last_insert_rowid

namespace ostrel {

namespace {

using Args = ostrel3_value**;

// No bounds check is made; callers rely on the argument count declared in the makeBuiltins table
// or test argc themselves.
Value* arg(Args argv, int i) {
  return argv[i];
}

bool anyNull(int argc, Args argv) {
  for (int i = 0; i < argc; ++i) {
    if (arg(argv, i)->isNull()) return true;
  }
  return false;
}

// One buffer per thread, emptied on each call but keeping its capacity. A function may hold just
// one scratch string at a time, because a second call would clear the first.
std::string& scratch() {
  thread_local std::string s;
  s.clear();
  return s;
}

// Copies the scratch text into the result; lets a very large scratch buffer go.
void resultScratch(ostrel3_context* ctx, std::string& s, int type = OSTREL_TYPE_TEXT) {
  // The limit is tested on the 64-bit size before the casts to int below, so a result that is too
  // long is reported and not truncated.
  if (int64_t(s.size()) > kMaxValueLength) {
    ostrel3_result_error_toobig(ctx);
  } else {
    bool ok = type == OSTREL_TYPE_TEXT ? ctx->out->setText(s.data(), int(s.size()))
                                       : ctx->out->setBlob(s.data(), int(s.size()));
    if (!ok) ostrel3_result_error_nomem(ctx);
  }
  // Above 1 MiB of capacity the memory is given back, so one huge result does not stay allocated
  // for the life of the thread.
  if (s.capacity() > (1u << 20)) {
    s.clear();
    s.shrink_to_fit();
  }
}

void resultCopy(ostrel3_context* ctx, Value* v) {
  if (!ctx->out->copyFrom(*v)) ostrel3_result_error_nomem(ctx);
}

// The text form of an argument (numbers rendered, blobs as their bytes); null for NULL.
const char* textOf(Value* v, int* n) {
  // The text is fetched before the length because fetching it may render a number, and n() then
  // describes that rendered text.
  const char* z = v->asText();
  *n = z ? v->n() : 0;
  return z;
}

void wrongArgs(ostrel3_context* ctx, const char* name) {
  std::string m = "wrong number of arguments to function ";
  m += name;
  m += "()";
  ostrel3_result_error(ctx, m.c_str(), -1);
}

// ---------------------------------------------------------------------------------------
// Scalar functions

void absFunc(ostrel3_context* ctx, int, Args argv) {
  Value* v = arg(argv, 0);
  switch (v->type()) {
    case OSTREL_TYPE_NULL:
      // Nothing is written for NULL. Like the other early returns in these functions, this relies
      // on the result register already being NULL when the call starts.
      return;
    case OSTREL_TYPE_INTEGER:
      // The most negative 64-bit integer has no positive counterpart, so negating it would
      // overflow; it is reported as an error.
      if (v->i() == INT64_MIN) {
        ostrel3_result_error(ctx, "integer overflow", -1);
      } else {
        ctx->out->setInt(v->i() < 0 ? -v->i() : v->i());
      }
      return;
    default:
      ctx->out->setDouble(std::fabs(v->asDouble()));
  }
}

// Each argument becomes one character appended to the result. Values outside 0 to 0x10ffff turn
// into the replacement character U+FFFD, and NULL arguments are not skipped but read through
// asInt64 like the rest.
void charFunc(ostrel3_context* ctx, int argc, Args argv) {
  std::string& s = scratch();
  for (int i = 0; i < argc; ++i) {
    int64_t c = arg(argv, i)->asInt64();
    char buf[4];
    int k = utf8Encode(c < 0 || c > 0x10ffff ? 0xfffd : uint32_t(c), buf);
    s.append(buf, size_t(k));
  }
  resultScratch(ctx, s);
}

// Also serves ifnull, which is why the error takes its name from the function being called. The
// first argument that is not NULL is copied with its type; if all are NULL, the result is left as
// it was.
void coalesceFunc(ostrel3_context* ctx, int argc, Args argv) {
  if (argc < 2) {
    wrongArgs(ctx, ctx->func ? ctx->func->name.c_str() : "coalesce");
    return;
  }
  for (int i = 0; i < argc; ++i) {
    if (!arg(argv, i)->isNull()) {
      resultCopy(ctx, arg(argv, i));
      return;
    }
  }
}

// The pattern is the first argument and the text the second. The pattern length is capped before
// matching, which bounds the work the matcher can be made to do.
void globFunc(ostrel3_context* ctx, int, Args argv) {
  int np, ns;
  const char* p = textOf(arg(argv, 0), &np);
  const char* s = textOf(arg(argv, 1), &ns);
  if (!p || !s) return;
  if (np > kMaxPatternLength) {
    ostrel3_result_error(ctx, "LIKE or GLOB pattern too complex", -1);
    return;
  }
  ctx->out->setInt(globMatch(p, np, s, ns) ? 1 : 0);
}

void likeFunc(ostrel3_context* ctx, int argc, Args argv) {
  if (anyNull(argc, argv)) return;
  int np, ns;
  const char* p = textOf(arg(argv, 0), &np);
  const char* s = textOf(arg(argv, 1), &ns);
  if (!p || !s) return;
  if (np > kMaxPatternLength) {
    ostrel3_result_error(ctx, "LIKE or GLOB pattern too complex", -1);
    return;
  }
  // Zero stands for no escape character. A third argument must hold exactly one UTF-8 character,
  // so both '' and 'ab' are rejected, while a multi-byte character is accepted and decoded to its
  // code point.
  uint32_t esc = 0;
  if (argc == 3) {
    int ne;
    const char* e = textOf(arg(argv, 2), &ne);
    if (!e || utf8CharCount(e, ne) != 1) {
      ostrel3_result_error(ctx, "ESCAPE expression must be a single character", -1);
      return;
    }
    const unsigned char* q = reinterpret_cast<const unsigned char*>(e);
    esc = utf8Decode(&q, q + ne);
  }
  ctx->out->setInt(likeMatch(p, np, s, ns, esc) ? 1 : 0);
}

// Works on the blob view, so a number is shown as the hex of its text: 12 gives 3132. NULL gives
// an empty string here, not NULL.
void hexFunc(ostrel3_context* ctx, int, Args argv) {
  Value* v = arg(argv, 0);
  std::string& s = scratch();
  if (!v->isNull()) {
    // The pointer is fetched before the byte count, so that a number is already rendered when its
    // length is read. An empty value may give a null pointer, but then n is 0 and the loop does
    // not run.
    const unsigned char* z = static_cast<const unsigned char*>(ostrel3_value_blob(argv[0]));
    int n = ostrel3_value_bytes(argv[0]);
    static const char kHex[] = "0123456789ABCDEF";
    s.reserve(size_t(n) * 2);
    for (int i = 0; i < n; ++i) {
      s.push_back(kHex[z[i] >> 4]);
      s.push_back(kHex[z[i] & 15]);
    }
  }
  resultScratch(ctx, s);
}

// Reads the value as a number and compares it with zero in its own type, so 0.5 is true where a
// conversion to integer would have made it 0. NULL and anything without a numeric reading count as
// false.
bool truthy(Value* v) {
  int64_t i = 0;
  double r = 0;
  switch (v->numericValue(&i, &r)) {
    case OSTREL_TYPE_INTEGER:
      return i != 0;
    case OSTREL_TYPE_FLOAT:
      return r != 0.0;
    default:
      return false;
  }
}

void iifFunc(ostrel3_context* ctx, int, Args argv) {
  resultCopy(ctx, arg(argv, truthy(arg(argv, 0)) ? 1 : 2));
}

// Positions start at 1, and 0 means not found. Two blobs are measured in bytes; in every other
// combination the position counts characters.
void instrFunc(ostrel3_context* ctx, int, Args argv) {
  Value* h = arg(argv, 0);
  Value* n = arg(argv, 1);
  if (h->isNull() || n->isNull()) return;
  bool bytes = h->type() == OSTREL_TYPE_BLOB && n->type() == OSTREL_TYPE_BLOB;
  int nh, nn;
  const char* zh = textOf(h, &nh);
  const char* zn = textOf(n, &nn);
  if (!zh || !zn) {
    ostrel3_result_error_nomem(ctx);
    return;
  }
  int64_t pos = 0;
  // An empty needle is found at the start. It has to be handled apart because the loop below looks
  // at the needle's first byte.
  if (nn == 0) {
    pos = 1;
  } else {
    for (int i = 0; i + nn <= nh; ++i) {
      if (zh[i] == zn[0] && std::memcmp(zh + i, zn, size_t(nn)) == 0) {
        // The search runs over bytes and the offset is converted on a hit. For 'b' in 'añb' the
        // match is at byte 3, the two characters before it are counted, and the result is 3; with
        // two blobs it would be 4.
        pos = (bytes ? i : utf8CharCount(zh, i)) + 1;
        break;
      }
    }
  }
  ctx->out->setInt(pos);
}

// Blobs are measured in bytes and everything else in characters of its text form, so a number's
// length includes its sign and decimal point.
void lengthFunc(ostrel3_context* ctx, int, Args argv) {
  Value* v = arg(argv, 0);
  switch (v->type()) {
    case OSTREL_TYPE_NULL:
      return;
    case OSTREL_TYPE_BLOB:
      ctx->out->setInt(v->n());
      return;
    default: {
      int n;
      const char* z = textOf(v, &n);
      ctx->out->setInt(z ? utf8CharCount(z, n) : 0);
    }
  }
}

// Maps single bytes through the ASCII helpers, so the byte length never changes and no Unicode
// case rules apply.
void caseFunc(ostrel3_context* ctx, Args argv, bool upper) {
  int n;
  const char* z = textOf(arg(argv, 0), &n);
  if (!z) return;
  std::string& s = scratch();
  s.assign(z, size_t(n));
  for (char& c : s)
    c = char(upper ? asciiUpper(static_cast<unsigned char>(c))
                   : asciiLower(static_cast<unsigned char>(c)));
  resultScratch(ctx, s);
}
void lowerFunc(ostrel3_context* ctx, int, Args argv) {
  caseFunc(ctx, argv, false);
}
void upperFunc(ostrel3_context* ctx, int, Args argv) {
  caseFunc(ctx, argv, true);
}

// Trims the characters of the set (each a whole UTF-8 character) from the chosen ends.
void trimImpl(ostrel3_context* ctx, int argc, Args argv, bool left, bool right) {
  if (anyNull(argc, argv)) return;
  int n;
  const char* z = textOf(arg(argv, 0), &n);
  if (!z) return;
  const char* set = " ";
  int nset = 1;
  if (argc == 2) {
    set = textOf(arg(argv, 1), &nset);
    if (!set) return;
  }
  // Walks the set one character at a time and compares whole characters. Comparing bytes instead
  // could match part of a multi-byte character and cut the text in the middle of it.
  auto inSet = [&](const char* c, int len) {
    for (int i = 0; i < nset;) {
      int k = utf8Offset(set + i, nset - i, 1);
      if (k == len && std::memcmp(set + i, c, size_t(len)) == 0) return true;
      i += k;
    }
    return false;
  };
  int start = 0, end = n;
  if (left) {
    while (start < end) {
      int k = utf8Offset(z + start, end - start, 1);
      if (!inSet(z + start, k)) break;
      start += k;
    }
  }
  if (right) {
    while (end > start) {
      // The last character begins at its lead byte: step back over continuation bytes.
      int b = end - 1;
      while (b > start && (static_cast<unsigned char>(z[b]) & 0xc0) == 0x80 &&
             static_cast<unsigned char>(z[b - 1]) >= 0x80) {
        --b;
      }
      // If the bytes from b to the end do not form exactly one character, the text is malformed
      // there, and the last byte alone is treated as the character so that the loop still moves by
      // a definite step.
      if (utf8Offset(z + b, end - b, 1) != end - b) b = end - 1;
      if (!inSet(z + b, end - b)) break;
      end = b;
    }
  }
  if (!ctx->out->setText(z + start, end - start)) ostrel3_result_error_nomem(ctx);
}
void ltrimFunc(ostrel3_context* ctx, int argc, Args argv) {
  trimImpl(ctx, argc, argv, true, false);
}
void rtrimFunc(ostrel3_context* ctx, int argc, Args argv) {
  trimImpl(ctx, argc, argv, false, true);
}
void trimFunc(ostrel3_context* ctx, int argc, Args argv) {
  trimImpl(ctx, argc, argv, true, true);
}

// Any NULL argument makes the result NULL, unlike the aggregates of the same name, which skip
// NULLs. Comparison uses the collation in ctx->coll, and only a strict win replaces the current
// best, so the earliest of equal arguments is returned.
void minMaxScalar(ostrel3_context* ctx, int argc, Args argv, bool isMax) {
  if (argc < 2) {
    wrongArgs(ctx, isMax ? "max" : "min");
    return;
  }
  if (anyNull(argc, argv)) return;
  int best = 0;
  for (int i = 1; i < argc; ++i) {
    int c = compareValues(*arg(argv, i), *arg(argv, best), ctx->coll);
    if (isMax ? c > 0 : c < 0) best = i;
  }
  resultCopy(ctx, arg(argv, best));
}
void maxFunc(ostrel3_context* ctx, int argc, Args argv) {
  minMaxScalar(ctx, argc, argv, true);
}
void minFunc(ostrel3_context* ctx, int argc, Args argv) {
  minMaxScalar(ctx, argc, argv, false);
}

// Returns the first argument unchanged when the two differ under the collation; when they are
// equal the result is left NULL.
void nullifFunc(ostrel3_context* ctx, int, Args argv) {
  if (compareValues(*arg(argv, 0), *arg(argv, 1), ctx->coll) != 0) resultCopy(ctx, arg(argv, 0));
}

// Writes the value as an SQL literal that reads back with the same type: text it's becomes
// 'it''s', and a blob becomes X'...' with two hex digits for each byte.
void quoteFunc(ostrel3_context* ctx, int, Args argv) {
  Value* v = arg(argv, 0);
  std::string& s = scratch();
  switch (v->type()) {
    case OSTREL_TYPE_NULL:
      s = "NULL";
      break;
    case OSTREL_TYPE_INTEGER:
      s = std::to_string(static_cast<long long>(v->i()));
      break;
    case OSTREL_TYPE_FLOAT: {
      double r = v->r();
      if (std::isinf(r)) {
        // A literal that reads back as the same infinity.
        s = r < 0 ? "-9.0e+999" : "9.0e+999";
      } else {
        char buf[40];
        int n = formatDouble(r, buf);
        s.assign(buf, size_t(n));
      }
      break;
    }
    case OSTREL_TYPE_TEXT: {
      const char* z = v->z();
      // The length test comes first so that memchr is not called for an empty text. A text of a,
      // NUL, b comes out as CAST(X'610062' AS TEXT).
      if (v->n() > 0 && memchr(z, 0, size_t(v->n())) != nullptr) {
        // A NUL byte cannot stand inside a string literal (SQL text ends at it), so such a
        // text is written as its bytes cast to text, which reads back as the same value.
        static const char kHex[] = "0123456789ABCDEF";
        s = "CAST(X'";
        for (int i = 0; i < v->n(); ++i) {
          unsigned char c = static_cast<unsigned char>(z[i]);
          s.push_back(kHex[c >> 4]);
          s.push_back(kHex[c & 15]);
        }
        s += "' AS TEXT)";
        break;
      }
      s.push_back('\'');
      for (int i = 0; i < v->n(); ++i) {
        s.push_back(z[i]);
        if (z[i] == '\'') s.push_back('\'');
      }
      s.push_back('\'');
      break;
    }
    default: {
      static const char kHex[] = "0123456789ABCDEF";
      const unsigned char* z = reinterpret_cast<const unsigned char*>(v->z());
      s = "X'";
      for (int i = 0; i < v->n(); ++i) {
        s.push_back(kHex[z[i] >> 4]);
        s.push_back(kHex[z[i] & 15]);
      }
      s.push_back('\'');
    }
  }
  resultScratch(ctx, s);
}

void randomFunc(ostrel3_context* ctx, int, Args) {
  ctx->out->setInt(randomInt64());
}

void randomblobFunc(ostrel3_context* ctx, int, Args argv) {
  int64_t n = arg(argv, 0)->asInt64();
  // Zero, negative and NULL-like requests all yield one byte, so the result is never empty.
  if (n < 1) n = 1;
  if (n > kMaxValueLength) {
    ostrel3_result_error_toobig(ctx);
    return;
  }
  // The zero blob is made first to give the result n bytes of storage, which randomBytes then
  // overwrites in place; the order cannot be swapped.
  if (!ctx->out->setZeroBlob(int(n))) {
    ostrel3_result_error_nomem(ctx);
    return;
  }
  randomBytes(const_cast<char*>(ctx->out->z()), int(n));
}

void replaceFunc(ostrel3_context* ctx, int argc, Args argv) {
  if (anyNull(argc, argv)) return;
  int nx, ny, nz;
  const char* x = textOf(arg(argv, 0), &nx);
  const char* y = textOf(arg(argv, 1), &ny);
  const char* z = textOf(arg(argv, 2), &nz);
  if (!x || !y || !z) {
    ostrel3_result_error_nomem(ctx);
    return;
  }
  // An empty search text would match everywhere without advancing, so the input is returned as
  // text unchanged.
  if (ny == 0) {
    if (!ctx->out->setText(x, nx)) ostrel3_result_error_nomem(ctx);
    return;
  }
  std::string& s = scratch();
  int i = 0;
  while (i <= nx - ny) {
    // Matches are taken left to right without overlap, and inserted text is not searched again:
    // replacing 'aa' by 'b' in 'aaa' gives 'ba'.
    if (x[i] == y[0] && std::memcmp(x + i, y, size_t(ny)) == 0) {
      s.append(z, size_t(nz));
      i += ny;
      // Stops growing the buffer once the limit is passed. The size stays above it, so
      // resultScratch reports the error.
      if (int64_t(s.size()) > kMaxValueLength) break;
    } else {
      s.push_back(x[i++]);
    }
  }
  if (i < nx) s.append(x + i, size_t(nx - i));
  resultScratch(ctx, s);
}

// Rounds to `digits` decimals, halves away from zero, on the value's shortest decimal form
// (the digits that read back as the same double, as the value prints): 2.675, stored a hair
// below 2.675, still rounds to 2.68 as written.
double roundHalfAway(double r, int digits) {
  if (!std::isfinite(r) || std::fabs(r) >= 4503599627370496.0) return r;  // 2^52: integral
  char buf[64];
  int sig = 1;
  // Looks for the fewest digits that read back as the same double. If none from 1 to 16 does, the
  // loop ends with sig at 17, which is enough for any double.
  for (; sig < 17; sig++) {
    std::snprintf(buf, sizeof buf, "%.*e", sig - 1, r);
    if (std::strtod(buf, nullptr) == r) break;
  }
  // Formatted again because, after a loop that ran out, buf still holds the 16-digit attempt.
  int n = std::snprintf(buf, sizeof buf, "%.*e", sig - 1, r);
  if (n <= 0 || n >= int(sizeof buf)) return r;
  const char* p = buf;
  bool neg = *p == '-';
  if (neg) p++;
  // buf is "[-]d.ddde[+-]xx": collect the `sig` digits and the exponent.
  char d[18];
  int nd = 0;
  for (; *p && *p != 'e'; p++) {
    if (*p >= '0' && *p <= '9' && nd < 17) d[nd++] = *p;
  }
  // A mismatch means the text did not have the expected shape, and the value is returned
  // unrounded.
  if (*p != 'e' || nd != sig) return r;
  int exp10 = std::atoi(p + 1);
  // Significant digits that stay: those above 10^-digits.
  int keep = exp10 + 1 + digits;
  // Every digit present is kept, so there is nothing to round: 1.5 to 3 places has 2 digits and
  // keep is 4.
  if (keep >= nd) return r;
  // The first digit lies more than one place below the last kept position, so it cannot round up:
  // 0.004 to 1 place has exponent -3 and keep is -1.
  if (keep < 0) return neg ? -0.0 : 0.0;
  // Only the first dropped digit decides. For 2.675 to 2 places the digits are 2675 and keep is 3,
  // so the dropped digit is 5; 0267 becomes 0268, and with exponent -2 it reads back as 2.68.
  bool up = d[keep] >= '5';
  // Value of the kept digits as an integer, then scaled back.
  char out[40];
  int o = 0;
  if (neg) out[o++] = '-';
  // No digit is kept, but the first one may still round up to a single unit: 0.06 to 1 place gives
  // 1e-1, that is 0.1.
  if (keep == 0) {
    out[o++] = up ? '1' : '0';
  } else {
    out[o++] = '0';  // room for a carry out of the leading digit
    for (int i = 0; i < keep; i++) out[o++] = d[i];
    // Trailing nines turn to zero and the carry moves left; the leading zero guarantees that it
    // stops. For 9.95 to 1 place, 099 becomes 100, and 100e-1 is 10.0.
    if (up) {
      int i = o - 1;
      while (out[i] == '9') out[i--] = '0';
      ++out[i];
    }
  }
  std::snprintf(out + o, sizeof out - size_t(o), "e%d", -digits);
  return std::strtod(out, nullptr);
}

// The result is a float even for integer input. The number of places is held between 0 and 30, so
// negative places round to a whole number and the cast to int cannot lose anything.
void roundFunc(ostrel3_context* ctx, int argc, Args argv) {
  if (anyNull(argc, argv)) return;
  int64_t digits = argc == 2 ? arg(argv, 1)->asInt64() : 0;
  if (digits < 0) digits = 0;
  if (digits > 30) digits = 30;
  double r = roundHalfAway(arg(argv, 0)->asDouble(), int(digits));
  if (r == 0) r = 0.0;  // round(-0.4) is 0.0, not -0.0
  ctx->out->setDouble(r);
}

// Turns start and length into a zero-based range p1, p2 counted in bytes for blobs and in
// characters otherwise, and then maps it to byte offsets. A negative start counts from the end,
// and a negative length takes the characters before the start.
void substrFunc(ostrel3_context* ctx, int argc, Args argv) {
  if (anyNull(argc, argv)) return;
  Value* x = arg(argv, 0);
  bool blob = x->type() == OSTREL_TYPE_BLOB;
  int n;
  const char* z = blob ? x->z() : textOf(x, &n);
  if (blob) n = x->n();
  if (!z) {
    ostrel3_result_error_nomem(ctx);
    return;
  }
  int64_t len = blob ? n : utf8CharCount(z, n);
  int64_t p1 = arg(argv, 1)->asInt64();
  int64_t p2 = argc == 3 ? arg(argv, 2)->asInt64() : kMaxValueLength;  // 2 args: to the end
  bool negLen = false;
  // Clamp so that the arithmetic below cannot overflow; texts are far shorter.
  auto clamp = [](int64_t v) {
    return v < -(int64_t(1) << 40) ? -(int64_t(1) << 40)
                                   : (v > (int64_t(1) << 40) ? (int64_t(1) << 40) : v);
  };
  // Must come before the negation of p2, since the most negative 64-bit value cannot be negated.
  p1 = clamp(p1);
  p2 = clamp(p2);
  if (p2 < 0) {
    p2 = -p2;
    negLen = true;
  }
  // With 'hello', start -3 becomes 2. Start -7 becomes -2, two places before the text; those
  // places are taken off the length, so a length of 4 leaves 2 and the result is 'he'.
  if (p1 < 0) {
    p1 += len;
    if (p1 < 0) {
      p2 += p1;
      if (p2 < 0) p2 = 0;
      p1 = 0;
    }
  } else if (p1 > 0) {
    --p1;
  } else if (p2 > 0) {
    --p2;  // start 0 is the place before the first character: it eats one of the count
  }
  // The range is moved to end where it would have started. For 'hello', 4, -2 the start goes from
  // 3 to 1 and the result is 'el'; a part that falls before the text is cut from the length.
  if (negLen) {
    p1 -= p2;
    if (p1 < 0) {
      p2 += p1;
      p1 = 0;
    }
  }
  // The start is limited first so that len - p1 cannot be negative when the length is limited
  // next.
  if (p1 > len) p1 = len;
  if (p2 > len - p1) p2 = len - p1;
  bool ok;
  if (blob) {
    ok = ctx->out->setBlob(z + p1, int(p2));
  } else {
    // Character counts are converted to byte offsets, and the end is measured onward from the
    // start so the text before it is not scanned twice.
    int b = utf8Offset(z, n, p1);
    int e = b + utf8Offset(z + b, n - b, p2);
    ok = ctx->out->setText(z + b, e - b);
  }
  if (!ok) ostrel3_result_error_nomem(ctx);
}

void typeofFunc(ostrel3_context* ctx, int, Args argv) {
  // Indexed by the type code from 1 to 5; a code outside that range falls back to "null". The
  // names are literals, so the result can point at them without a copy.
  static const char* const kNames[] = {"", "integer", "real", "text", "blob", "null"};
  int t = arg(argv, 0)->type();
  ctx->out->setText(kNames[t >= 1 && t <= 5 ? t : 5], -1, Value::kStatic);
}

void unicodeFunc(ostrel3_context* ctx, int, Args argv) {
  int n;
  const char* z = textOf(arg(argv, 0), &n);
  // Empty text has no first character, so the result stays NULL instead of 0.
  if (!z || n == 0) return;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(z);
  ctx->out->setInt(utf8Decode(&p, p + n));
}

void zeroblobFunc(ostrel3_context* ctx, int, Args argv) {
  int64_t n = arg(argv, 0)->asInt64();
  if (n < 0) n = 0;
  if (n > kMaxValueLength) {
    ostrel3_result_error_toobig(ctx);
    return;
  }
  if (!ctx->out->setZeroBlob(int(n))) ostrel3_result_error_nomem(ctx);
}

void printfFunc(ostrel3_context* ctx, int argc, Args argv) {
  if (argc < 1) return;
  Value* f = arg(argv, 0);
  if (f->isNull()) return;
  const char* fmt = f->asText();
  if (!fmt) {
    ostrel3_result_error_nomem(ctx);
    return;
  }
  int n = 0;
  bool tooBig = false;
  // The arguments after the format are passed as values, so each conversion can read its own type.
  // A null return covers two failures, and tooBig tells them apart.
  char* z = formatValues(fmt, reinterpret_cast<Value**>(argv + 1), argc - 1, &n, &tooBig);
  if (!z) {
    if (tooBig) {
      ostrel3_result_error_toobig(ctx);
    } else {
      ostrel3_result_error_nomem(ctx);
    }
    return;
  }
  // The formatted buffer is handed over with ostrel3_free as its destructor, so it is not copied
  // and must not be freed here.
  ctx->out->setExternal(OSTREL_TYPE_TEXT, z, n, ostrel3_free);
}

void changesFunc(ostrel3_context* ctx, int, Args) {
  ostrel3_conn* db = ostrel3_context_db_handle(ctx);
  // The function is a weak symbol, so its address is null when the layer defining it is not
  // linked; the address has to be tested before the call.
  ctx->out->setInt(db && &ostrel3_changes ? ostrel3_changes(db) : 0);
}

void totalChangesFunc(ostrel3_context* ctx, int, Args) {
  ostrel3_conn* db = ostrel3_context_db_handle(ctx);
  ctx->out->setInt(db && &ostrel3_total_changes ? ostrel3_total_changes(db) : 0);
}

void lastInsertRowidFunc(ostrel3_context* ctx, int, Args) {
  ostrel3_conn* db = ostrel3_context_db_handle(ctx);
  ctx->out->setInt(db && &ostrel3_last_insert_rowid ? ostrel3_last_insert_rowid(db) : 0);
}

// ---------------------------------------------------------------------------------------
// Aggregates

// The group's state of type T, constructed on the first step; its destructor is run by the
// accumulator's reset.
template <class T>
T* aggState(ostrel3_context* ctx) {
  // Must be read before the block is requested, because afterwards a new block looks the same as
  // an old one. Constructing twice would wipe the group's state.
  bool fresh = ctx->acc && !ctx->acc->block;
  void* p = ostrel3_aggregate_context(ctx, int(sizeof(T)));
  if (!p) return nullptr;
  if (fresh) {
    new (p) T();
    // Only types that own something, such as ConcatState with its string, register a destructor;
    // plain counters need none.
    if constexpr (!std::is_trivially_destructible_v<T>) {
      ctx->acc->cleanup = [](void* b) { static_cast<T*>(b)->~T(); };
    }
  }
  return static_cast<T*>(p);
}

// The state if some step created it, else null (an empty group).
template <class T>
T* aggExisting(ostrel3_context* ctx) {
  // Reads the block directly, so finishing a group that had no usable rows does not allocate one.
  return ctx->acc ? static_cast<T*>(ctx->acc->block) : nullptr;
}

// The integer and float sums are kept side by side from the first row, because it is not known
// until the end which one the result needs.
struct SumState {
  int64_t isum;
  double rsum;
  double rcomp;  // compensation term of the float sum (Neumaier)
  int64_t cnt;
  bool approx;    // some input was not an integer
  bool overflow;  // the integer sum overflowed
};

// Adds x and stores in rcomp what rounding lost, taken from the smaller operand. Starting at 1e16,
// adding 1 leaves rsum at 1e16 and puts 1 in rcomp; adding -1e16 then gives rsum 0, with the 1
// still held.
void addFloat(SumState* s, double x) {
  double t = s->rsum + x;
  if (std::fabs(s->rsum) >= std::fabs(x)) {
    s->rcomp += (s->rsum - t) + x;
  } else {
    s->rcomp += (x - t) + s->rsum;
  }
  s->rsum = t;
}

double floatSum(const SumState* s) {
  return compensatedSum(s->rsum, s->rcomp);
}

void sumStep(ostrel3_context* ctx, int, Args argv) {
  Value* v = arg(argv, 0);
  if (v->isNull()) return;
  SumState* s = aggState<SumState>(ctx);
  if (!s) return;
  ++s->cnt;
  int64_t iv = 0;
  double rv = 0;
  int t;
  if (v->type() == OSTREL_TYPE_INTEGER) {
    t = OSTREL_TYPE_INTEGER;
    iv = v->i();
  } else if (v->type() == OSTREL_TYPE_TEXT &&
             parseNumber(v->z(), v->n(), &iv, &rv) == OSTREL_TYPE_INTEGER) {
    t = OSTREL_TYPE_INTEGER;
  } else {
    t = OSTREL_TYPE_FLOAT;
    rv = v->asDouble();
  }
  if (t == OSTREL_TYPE_INTEGER) {
    // After an overflow isum holds a wrapped value, so it is no longer added to and the final
    // functions must not use it. The float sum goes on for those that can fall back on it.
    if (!s->overflow && __builtin_add_overflow(s->isum, iv, &s->isum)) s->overflow = true;
    addFloat(s, double(iv));
  } else {
    s->approx = true;
    addFloat(s, rv);
  }
}

// Without any value that is not NULL the sum is NULL. Integer overflow is an error only if every
// input was an integer; one float among them makes the result the float sum.
void sumFinal(ostrel3_context* ctx) {
  SumState* s = aggExisting<SumState>(ctx);
  if (!s || s->cnt == 0) return;
  if (!s->approx) {
    if (s->overflow) {
      ostrel3_result_error(ctx, "integer overflow", -1);
    } else {
      ctx->out->setInt(s->isum);
    }
    return;
  }
  ctx->out->setDouble(floatSum(s));
}

// Differs from sum in giving 0.0 for an empty group and in never failing on overflow: it falls
// back to the float sum. While the integer sum is exact, that one is converted.
void totalFinal(ostrel3_context* ctx) {
  SumState* s = aggExisting<SumState>(ctx);
  if (!s) {
    ctx->out->setDouble(0.0);
  } else if (!s->approx && !s->overflow) {
    ctx->out->setDouble(double(s->isum));
  } else {
    ctx->out->setDouble(floatSum(s));
  }
}

// The divisor counts only the rows that were not NULL, since sumStep returns before counting the
// others.
void avgFinal(ostrel3_context* ctx) {
  SumState* s = aggExisting<SumState>(ctx);
  if (!s || s->cnt == 0) return;
  double sum = (!s->approx && !s->overflow) ? double(s->isum) : floatSum(s);
  ctx->out->setDouble(sum / double(s->cnt));
}

struct CountState {
  int64_t n;
};

// With no argument every row counts; with one, rows where it is NULL are skipped.
void countStep(ostrel3_context* ctx, int argc, Args argv) {
  if (argc > 0 && arg(argv, 0)->isNull()) return;
  CountState* s = aggState<CountState>(ctx);
  if (s) ++s->n;
}

void countFinal(ostrel3_context* ctx) {
  CountState* s = aggExisting<CountState>(ctx);
  // An empty group has no state and counts as 0, not NULL.
  ctx->out->setInt(s ? s->n : 0);
}

struct ConcatState {
  std::string text;
  // Tells whether a value was already added. The text being empty would not show this, because the
  // first value may itself be an empty string and still needs a separator after it.
  bool any = false;
};

void groupConcatStep(ostrel3_context* ctx, int argc, Args argv) {
  Value* v = arg(argv, 0);
  if (v->isNull()) return;
  ConcatState* s = aggState<ConcatState>(ctx);
  if (!s) return;
  // The separator goes before each value except the first, so the one given with the first row is
  // not used. A NULL separator joins the values with nothing between them.
  if (s->any) {
    if (argc == 2) {
      int ns;
      const char* sep = arg(argv, 1)->isNull() ? "" : textOf(arg(argv, 1), &ns);
      if (arg(argv, 1)->isNull()) ns = 0;
      if (sep) s->text.append(sep, size_t(ns));
    } else {
      s->text.push_back(',');
    }
  }
  int n;
  const char* z = v->type() == OSTREL_TYPE_BLOB ? v->z() : textOf(v, &n);
  if (v->type() == OSTREL_TYPE_BLOB) n = v->n();
  if (z) s->text.append(z, size_t(n));
  s->any = true;
  // Checked on every row so that an oversized group is reported as it grows; groupConcatFinal
  // checks again before the cast to int.
  if (int64_t(s->text.size()) > kMaxValueLength) ostrel3_result_error_toobig(ctx);
}

void groupConcatFinal(ostrel3_context* ctx) {
  ConcatState* s = aggExisting<ConcatState>(ctx);
  if (!s || !s->any) return;
  if (int64_t(s->text.size()) > kMaxValueLength) {
    ostrel3_result_error_toobig(ctx);
    return;
  }
  if (!ctx->out->setText(s->text.data(), int(s->text.size()))) ostrel3_result_error_nomem(ctx);
}

struct MinMaxState {
  Value best;
  bool have = false;
};

void minMaxStep(ostrel3_context* ctx, Args argv, bool isMax) {
  Value* v = arg(argv, 0);
  if (v->isNull()) return;
  MinMaxState* s = aggState<MinMaxState>(ctx);
  if (!s) return;
  bool take = !s->have;
  if (!take) {
    // best is compared only once it has been set. Equal values do not replace it, so the earliest
    // row wins a tie.
    int c = compareValues(*v, s->best, ctx->coll);
    take = isMax ? c > 0 : c < 0;
  }
  if (!take) return;
  // The kept value must outlive the row it came from.
  if (!s->best.copyFrom(*v) || !s->best.makeOwned()) {
    ostrel3_result_error_nomem(ctx);
    return;
  }
  s->have = true;
  // Set just when this row became the new best, which lets the code running the aggregate know
  // which row the result came from.
  ctx->acc->changed = true;
}
void maxStep(ostrel3_context* ctx, int, Args argv) {
  minMaxStep(ctx, argv, true);
}
void minStep(ostrel3_context* ctx, int, Args argv) {
  minMaxStep(ctx, argv, false);
}

void minMaxFinal(ostrel3_context* ctx) {
  MinMaxState* s = aggExisting<MinMaxState>(ctx);
  if (s && s->have) resultCopy(ctx, &s->best);
}

// Builds the table that ties names to code. An nArg of -1 accepts a varying count with minArg as
// its lower bound; functions with fixed forms have one entry for each count.
std::vector<FuncDef> makeBuiltins() {
  // D marks functions whose result depends on their arguments alone. Random values, connection
  // counters and the date and time functions use B, so their results are not taken as repeatable.
  constexpr int D = kFuncDeterministic | kFuncBuiltin;
  constexpr int B = kFuncBuiltin;
  // Needed by each function that compares through ctx->coll; an entry that does so without this
  // flag would not declare that it needs a collation.
  constexpr int C = kFuncNeedsCollation;
  auto scalar = [](const char* name, int nArg, int flags,
                   void (*f)(ostrel3_context*, int, ostrel3_value**), int minArg = 0) {
    FuncDef d;
    d.name = name;
    d.nArg = nArg;
    d.flags = flags;
    d.xFunc = f;
    d.minArg = minArg;
    return d;
  };
  auto agg = [](const char* name, int nArg, int flags,
                void (*step)(ostrel3_context*, int, ostrel3_value**),
                void (*fin)(ostrel3_context*)) {
    FuncDef d;
    d.name = name;
    d.nArg = nArg;
    d.flags = flags;
    d.xStep = step;
    d.xFinal = fin;
    return d;
  };
  // max and min appear twice: as scalars with at least 2 arguments and as aggregates with exactly
  // 1, so the argument count selects the form.
  return {
      scalar("abs", 1, D, absFunc),
      scalar("char", -1, D, charFunc),
      scalar("coalesce", -1, D, coalesceFunc, 2),
      scalar("glob", 2, D, globFunc),
      scalar("hex", 1, D, hexFunc),
      scalar("ifnull", 2, D, coalesceFunc),
      scalar("iif", 3, D, iifFunc),
      scalar("instr", 2, D, instrFunc),
      scalar("length", 1, D, lengthFunc),
      scalar("like", 2, D | kFuncLike, likeFunc),
      scalar("like", 3, D | kFuncLike, likeFunc),
      scalar("lower", 1, D, lowerFunc),
      scalar("upper", 1, D, upperFunc),
      scalar("ltrim", 1, D, ltrimFunc),
      scalar("ltrim", 2, D, ltrimFunc),
      scalar("rtrim", 1, D, rtrimFunc),
      scalar("rtrim", 2, D, rtrimFunc),
      scalar("trim", 1, D, trimFunc),
      scalar("trim", 2, D, trimFunc),
      scalar("max", -1, D | C, maxFunc, 2),
      scalar("min", -1, D | C, minFunc, 2),
      scalar("nullif", 2, D | C, nullifFunc),
      scalar("quote", 1, D, quoteFunc),
      scalar("random", 0, B, randomFunc),
      scalar("randomblob", 1, B, randomblobFunc),
      scalar("replace", 3, D, replaceFunc),
      scalar("round", 1, D, roundFunc),
      scalar("round", 2, D, roundFunc),
      scalar("substr", 2, D, substrFunc),
      scalar("substr", 3, D, substrFunc),
      scalar("substring", 2, D, substrFunc),
      scalar("substring", 3, D, substrFunc),
      scalar("typeof", 1, D, typeofFunc),
      scalar("unicode", 1, D, unicodeFunc),
      scalar("zeroblob", 1, D, zeroblobFunc),
      scalar("printf", -1, D, printfFunc, 1),
      scalar("format", -1, D, printfFunc, 1),
      scalar("changes", 0, B, changesFunc),
      scalar("total_changes", 0, B, totalChangesFunc),
      scalar("last_insert_rowid", 0, B, lastInsertRowidFunc),
      scalar("date", -1, B, dateFunc),
      scalar("time", -1, B, timeFunc),
      scalar("datetime", -1, B, datetimeFunc),
      scalar("julianday", -1, B, juliandayFunc),
      scalar("unixepoch", -1, B, unixepochFunc),
      scalar("strftime", -1, B, strftimeFunc, 1),
      scalar("current_date", 0, B, currentDateFunc),
      scalar("current_time", 0, B, currentTimeFunc),
      scalar("current_timestamp", 0, B, currentTimestampFunc),
      agg("avg", 1, D, sumStep, avgFinal),
      agg("count", 0, D | kFuncCountStar, countStep, countFinal),
      agg("count", 1, D, countStep, countFinal),
      agg("group_concat", 1, D, groupConcatStep, groupConcatFinal),
      agg("group_concat", 2, D, groupConcatStep, groupConcatFinal),
      agg("max", 1, D | C | kFuncMinMaxAgg, maxStep, minMaxFinal),
      agg("min", 1, D | C | kFuncMinMaxAgg, minStep, minMaxFinal),
      agg("sum", 1, D, sumStep, sumFinal),
      agg("total", 1, D, sumStep, totalFinal),
  };
}

}  // namespace

const std::vector<FuncDef>& builtinFunctions() {
  // Built on first use, which C++ makes safe across threads, and kept for the rest of the program,
  // so references to its entries stay valid.
  static const std::vector<FuncDef> kBuiltins = makeBuiltins();
  return kBuiltins;
}

}  // namespace ostrel
