// printf.cpp: the engine's formatter (see printf.h) and the ostrel3_*printf entry points.
//
// One formatting loop serves every entry point: the arguments come from a va_list or from
// SQL values through ArgSource, and the output goes to an Accum that either grows in
// ostrel3_malloc'd memory or fills a fixed buffer, cutting what does not fit. Floating
// conversions are rendered by the C library (exact, correctly rounded); padding, signs and
// the engine's own conversions are done here.
#include "util/printf.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ostrel3.h"

namespace ostrel {

namespace {

// Where formatted bytes go.
class Accum {
 public:
  // Growing output in ostrel3_malloc'd memory.
  Accum() = default;
  // Fixed output: at most cap-1 bytes plus the NUL; longer output is cut.
  Accum(char* fixed, size_t cap) : buf_(fixed), cap_(cap), fixed_(true) {}
  ~Accum() {
    if (!fixed_) ostrel3_free(buf_);
  }

  bool failed() const { return nomem_ || tooBig_; }
  bool tooBig() const { return tooBig_; }
  bool isFixed() const { return fixed_; }
  size_t length() const { return len_; }

  void append(const char* z, size_t n) {
    if (!n || failed()) return;
    if (!room(n)) return;
    std::memcpy(buf_ + len_, z, n);
    len_ += n;
  }
  void repeat(char c, size_t n) {
    if (!n || failed()) return;
    if (!room(n)) return;
    std::memset(buf_ + len_, c, n);
    len_ += n;
  }
  // Space for n more bytes; in fixed mode n is cut to what fits (so callers write less).
  bool room(size_t& n) {
    if (fixed_) {
      if (full_) return false;
      size_t avail = cap_ > 0 ? cap_ - 1 - len_ : 0;
      if (n > avail) {
        n = avail;
        full_ = true;
      }
      return n > 0;
    }
    if (len_ + n > size_t(kMaxValueLength)) {
      tooBig_ = true;
      return false;
    }
    if (len_ + n + 1 > cap_) {
      size_t want = (len_ + n + 1) * 2;
      if (want < 64) want = 64;
      if (want > size_t(kMaxValueLength) + 1) want = size_t(kMaxValueLength) + 1;
      char* nb = static_cast<char*>(ostrel3_realloc(buf_, int(want)));
      if (!nb) {
        nomem_ = true;
        return false;
      }
      buf_ = nb;
      cap_ = want;
    }
    return true;
  }
  // Terminates and hands over the growing buffer (null after a failure).
  char* finish() {
    if (fixed_) {
      if (cap_ > 0) buf_[len_] = 0;
      return buf_;
    }
    if (failed()) return nullptr;
    size_t one = 1;
    if (!buf_ && !room(one)) return nullptr;
    buf_[len_] = 0;
    char* r = buf_;
    buf_ = nullptr;
    return r;
  }

 private:
  char* buf_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
  bool fixed_ = false;
  bool full_ = false;
  bool nomem_ = false;
  bool tooBig_ = false;
};

enum LenMod { kNone, kShort, kChar, kLong, kLongLong, kSize };

// Where the arguments come from.
class ArgSource {
 public:
  virtual ~ArgSource() = default;
  virtual int64_t nextSigned(LenMod m) = 0;
  virtual uint64_t nextUnsigned(LenMod m) = 0;
  virtual double nextDouble() = 0;
  // A text and its length (n < 0: up to the NUL), or null.
  virtual const char* nextText(int* n) = 0;
  virtual const void* nextPointer() = 0;
  // The bytes of one character for %c; returns their count.
  virtual int nextChar(char out[4]) = 0;
  virtual bool freesZ() const = 0;
};

class VaArgs final : public ArgSource {
 public:
  explicit VaArgs(va_list ap) { va_copy(ap_, ap); }
  ~VaArgs() override { va_end(ap_); }
  int64_t nextSigned(LenMod m) override {
    switch (m) {
      case kShort:
        return short(va_arg(ap_, int));
      case kChar:
        return static_cast<signed char>(va_arg(ap_, int));
      case kLong:
      case kSize:
        return va_arg(ap_, long);
      case kLongLong:
        return va_arg(ap_, long long);
      default:
        return va_arg(ap_, int);
    }
  }
  uint64_t nextUnsigned(LenMod m) override {
    switch (m) {
      case kShort:
        return static_cast<unsigned short>(va_arg(ap_, unsigned));
      case kChar:
        return static_cast<unsigned char>(va_arg(ap_, unsigned));
      case kLong:
      case kSize:
        return va_arg(ap_, unsigned long);
      case kLongLong:
        return va_arg(ap_, unsigned long long);
      default:
        return va_arg(ap_, unsigned);
    }
  }
  double nextDouble() override { return va_arg(ap_, double); }
  const char* nextText(int* n) override {
    *n = -1;
    return va_arg(ap_, const char*);
  }
  const void* nextPointer() override { return va_arg(ap_, const void*); }
  int nextChar(char out[4]) override {
    out[0] = char(va_arg(ap_, int));
    return 1;
  }
  bool freesZ() const override { return true; }

 private:
  va_list ap_;
};

class ValueArgs final : public ArgSource {
 public:
  ValueArgs(Value** args, int n) : args_(args), n_(n) {}
  int64_t nextSigned(LenMod) override {
    Value* v = next();
    return v ? v->asInt64() : 0;
  }
  uint64_t nextUnsigned(LenMod) override {
    Value* v = next();
    return v ? uint64_t(v->asInt64()) : 0;
  }
  double nextDouble() override {
    Value* v = next();
    return v ? v->asDouble() : 0.0;
  }
  const char* nextText(int* n) override {
    Value* v = next();
    *n = 0;
    if (!v || v->isNull()) return nullptr;
    const char* z = v->asText();
    *n = z ? v->n() : 0;
    return z;
  }
  const void* nextPointer() override {
    Value* v = next();
    return reinterpret_cast<const void*>(intptr_t(v ? v->asInt64() : 0));
  }
  int nextChar(char out[4]) override {
    Value* v = next();
    const char* z = (v && !v->isNull()) ? v->asText() : nullptr;
    if (!z || v->n() == 0) return 0;
    // The whole first character of the text (a UTF-8 lead byte and its continuation bytes).
    int k = 1;
    while (k < 4 && k < v->n() && (static_cast<unsigned char>(z[k]) & 0xc0) == 0x80) ++k;
    std::memcpy(out, z, size_t(k));
    return k;
  }
  bool freesZ() const override { return false; }

 private:
  Value* next() { return i_ < n_ ? args_[i_++] : nullptr; }
  Value** args_;
  int n_;
  int i_ = 0;
};

struct Spec {
  bool left = false, plus = false, space = false, zero = false, alt = false;
  int width = 0;
  int prec = -1;
};

void pad(Accum& acc, size_t used, const Spec& s, bool before) {
  if (s.width > 0 && size_t(s.width) > used && s.left != before) {
    acc.repeat(' ', size_t(s.width) - used);
  }
}

// Writes a finished body (sign and digits) with the conversion's width.
void emitPadded(Accum& acc, const char* z, size_t n, const Spec& s) {
  pad(acc, n, s, true);
  acc.append(z, n);
  pad(acc, n, s, false);
}

void fmtInteger(Accum& acc, uint64_t mag, bool neg, bool isSigned, int base, bool upper,
                const Spec& s) {
  char digits[72];
  int nd = 0;
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  if (!(mag == 0 && s.prec == 0)) {
    uint64_t m = mag;
    do {
      digits[nd++] = set[m % unsigned(base)];
      m /= unsigned(base);
    } while (m);
  }
  char prefix[3];
  int np = 0;
  if (isSigned) {
    if (neg) {
      prefix[np++] = '-';
    } else if (s.plus) {
      prefix[np++] = '+';
    } else if (s.space) {
      prefix[np++] = ' ';
    }
  }
  if (s.alt && base == 16 && mag != 0) {
    prefix[np++] = '0';
    prefix[np++] = upper ? 'X' : 'x';
  }
  int zeros = 0;  // leading zeros from the precision
  if (s.prec > nd) zeros = s.prec - nd;
  if (s.alt && base == 8 && zeros == 0 && (nd == 0 || digits[nd - 1] != '0')) zeros = 1;
  size_t body = size_t(np) + size_t(zeros) + size_t(nd);
  if (s.zero && !s.left && s.prec < 0 && s.width > 0 && size_t(s.width) > body) {
    zeros += int(size_t(s.width) - body);
    body = size_t(s.width);
  }
  pad(acc, body, s, true);
  acc.append(prefix, size_t(np));
  acc.repeat('0', size_t(zeros));
  for (int i = nd - 1; i >= 0; --i) acc.append(&digits[i], 1);
  pad(acc, body, s, false);
}

void fmtFloat(Accum& acc, double v, char conv, const Spec& s) {
  if (std::isnan(v) || std::isinf(v)) {
    const char* z;
    if (std::isnan(v)) {
      z = "NaN";
    } else if (v < 0) {
      z = "-Inf";
    } else {
      z = s.plus ? "+Inf" : (s.space ? " Inf" : "Inf");
    }
    emitPadded(acc, z, std::strlen(z), s);
    return;
  }
  // Precision beyond what any double can show adds only zeros; the cap bounds the buffer.
  int prec = s.prec < 0 ? 6 : (s.prec > 1100 ? 1100 : s.prec);
  char fmt[16];
  int k = 0;
  fmt[k++] = '%';
  if (s.plus) fmt[k++] = '+';
  if (s.space) fmt[k++] = ' ';
  if (s.alt) fmt[k++] = '#';
  fmt[k++] = '.';
  fmt[k++] = '*';
  fmt[k++] = conv;
  fmt[k] = 0;
  char buf[1500];
  int n = std::snprintf(buf, sizeof buf, fmt, prec, v);
  if (n < 0) return;
  if (size_t(n) >= sizeof buf) n = int(sizeof buf) - 1;  // cannot happen with the cap
  size_t body = size_t(n);
  if (s.zero && !s.left && s.width > 0 && size_t(s.width) > body) {
    size_t signLen = (buf[0] == '-' || buf[0] == '+' || buf[0] == ' ') ? 1 : 0;
    acc.append(buf, signLen);
    acc.repeat('0', size_t(s.width) - body);
    acc.append(buf + signLen, body - signLen);
    return;
  }
  emitPadded(acc, buf, body, s);
}

// Text conversions: %s, %z, %q, %Q, %w. The precision limits the bytes taken from the text.
void fmtText(Accum& acc, const char* z, int n, char conv, const Spec& s) {
  if (!z) {
    if (conv == 'Q') {
      emitPadded(acc, "NULL", 4, s);
    } else {
      emitPadded(acc, "", 0, s);
    }
    return;
  }
  size_t len;
  if (n >= 0) {
    len = size_t(n);
    if (s.prec >= 0 && size_t(s.prec) < len) len = size_t(s.prec);
  } else {
    len = s.prec >= 0 ? strnlen(z, size_t(s.prec)) : std::strlen(z);
  }
  if (conv == 's' || conv == 'z') {
    emitPadded(acc, z, len, s);
    return;
  }
  char q = conv == 'w' ? '"' : '\'';
  size_t extra = 0;
  for (size_t i = 0; i < len; ++i) extra += z[i] == q;
  size_t body = len + extra + (conv == 'Q' ? 2 : 0);
  pad(acc, body, s, true);
  if (conv == 'Q') acc.append("'", 1);
  size_t start = 0;
  for (size_t i = 0; i < len; ++i) {
    if (z[i] == q) {
      acc.append(z + start, i + 1 - start);
      acc.append(&q, 1);
      start = i + 1;
    }
  }
  acc.append(z + start, len - start);
  if (conv == 'Q') acc.append("'", 1);
  pad(acc, body, s, false);
}

// Reads a decimal number of the format, saturating instead of overflowing. A width beyond
// the value limit stays beyond it, so that the output fails as too big without being built.
int readNumber(const char*& p) {
  int64_t v = 0;
  while (*p >= '0' && *p <= '9') {
    if (v <= INT32_MAX) v = v * 10 + (*p - '0');
    ++p;
  }
  return v > INT32_MAX ? INT32_MAX : int(v);
}

void format(Accum& acc, const char* fmt, ArgSource& args) {
  if (!fmt) return;
  const char* p = fmt;
  while (*p) {
    if (*p != '%') {
      const char* q = p;
      while (*q && *q != '%') ++q;
      acc.append(p, size_t(q - p));
      p = q;
      continue;
    }
    const char* specStart = p;
    ++p;
    Spec s;
    for (;; ++p) {
      if (*p == '-') {
        s.left = true;
      } else if (*p == '+') {
        s.plus = true;
      } else if (*p == ' ') {
        s.space = true;
      } else if (*p == '0') {
        s.zero = true;
      } else if (*p == '#') {
        s.alt = true;
      } else {
        break;
      }
    }
    if (*p == '*') {
      int64_t w = args.nextSigned(kNone);
      if (w < 0) {
        s.left = true;
        w = w < -int64_t(INT32_MAX) ? INT32_MAX : -w;
      }
      s.width = int(w > INT32_MAX ? INT32_MAX : w);
      ++p;
    } else {
      s.width = readNumber(p);
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        int64_t pr = args.nextSigned(kNone);
        s.prec = pr < 0 ? -1 : int(pr > INT32_MAX ? INT32_MAX : pr);
        ++p;
      } else {
        s.prec = readNumber(p);
      }
    }
    LenMod m = kNone;
    if (*p == 'h') {
      ++p;
      m = kShort;
      if (*p == 'h') ++p, m = kChar;
    } else if (*p == 'l') {
      ++p;
      m = kLong;
      if (*p == 'l') ++p, m = kLongLong;
    } else if (*p == 'z' && (p[1] == 'd' || p[1] == 'u' || p[1] == 'i' || p[1] == 'x' ||
                             p[1] == 'X' || p[1] == 'o')) {
      // "%zd" is size_t; a plain "%z" is the engine's own conversion, handled below.
      ++p;
      m = kSize;
    } else if (*p == 'j' || *p == 't') {
      ++p;
      m = kSize;
    }
    char conv = *p;
    if (!conv) {
      acc.append(specStart, size_t(p - specStart));
      break;
    }
    ++p;
    switch (conv) {
      case 'd':
      case 'i': {
        int64_t v = args.nextSigned(m);
        uint64_t mag = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
        fmtInteger(acc, mag, v < 0, true, 10, false, s);
        break;
      }
      case 'u':
        fmtInteger(acc, args.nextUnsigned(m), false, false, 10, false, s);
        break;
      case 'x':
      case 'X':
        fmtInteger(acc, args.nextUnsigned(m), false, false, 16, conv == 'X', s);
        break;
      case 'o':
        fmtInteger(acc, args.nextUnsigned(m), false, false, 8, false, s);
        break;
      case 'p': {
        const void* ptr = args.nextPointer();
        Spec ps = s;
        ps.alt = false;
        char body[24];
        int nb = std::snprintf(body, sizeof body, "0x%llx",
                               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(ptr)));
        emitPadded(acc, body, size_t(nb), ps);
        break;
      }
      case 'c': {
        char ch[4];
        int k = args.nextChar(ch);
        if (s.prec > 1 && k > 0) {
          // A precision repeats the character that many times; the width counts characters.
          pad(acc, size_t(s.prec), s, true);
          size_t total = size_t(k) * size_t(s.prec);
          if (k == 1 || (!acc.isFixed() && total > size_t(kMaxValueLength))) {
            acc.repeat(ch[0], total);  // one byte each, or a run too long: fails at once
          } else {
            for (int i = 0; i < s.prec; i++) {
              size_t before = acc.length();
              acc.append(ch, size_t(k));
              if (acc.failed() || acc.length() == before) break;  // failed, or buffer full
            }
          }
          pad(acc, size_t(s.prec), s, false);
          break;
        }
        emitPadded(acc, ch, size_t(k), s);
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
        fmtFloat(acc, args.nextDouble(), conv, s);
        break;
      case 's':
      case 'q':
      case 'Q':
      case 'w':
      case 'z': {
        int n;
        const char* z = args.nextText(&n);
        fmtText(acc, z, n, conv, s);
        if (conv == 'z' && args.freesZ()) ostrel3_free(const_cast<char*>(z));
        break;
      }
      case '%':
        acc.append("%", 1);
        break;
      default:
        // Not a conversion this formatter knows: copy it out as written, consume nothing.
        acc.append(specStart, size_t(p - specStart));
        break;
    }
  }
}

}  // namespace

std::string strVPrintf(const char* fmt, va_list ap) {
  Accum acc;
  VaArgs args(ap);
  format(acc, fmt, args);
  char* z = acc.finish();
  std::string out;
  if (z) {
    try {
      out.assign(z);
    } catch (...) {
      out.clear();
    }
    ostrel3_free(z);
  }
  return out;
}

std::string strPrintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = strVPrintf(fmt, ap);
  va_end(ap);
  return s;
}

char* formatValues(const char* fmt, Value** args, int nArg, int* outLen, bool* tooBig) {
  Accum acc;
  ValueArgs src(args, nArg);
  format(acc, fmt, src);
  *tooBig = acc.tooBig();
  size_t n = acc.length();
  char* z = acc.finish();
  *outLen = z ? int(n) : 0;
  return z;
}

}  // namespace ostrel

extern "C" {

char* ostrel3_vmprintf(const char* fmt, va_list ap) {
  ostrel::Accum acc;
  ostrel::VaArgs args(ap);
  ostrel::format(acc, fmt, args);
  return acc.finish();
}

char* ostrel3_mprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char* z = ostrel3_vmprintf(fmt, ap);
  va_end(ap);
  return z;
}

char* ostrel3_vsnprintf(int n, char* buf, const char* fmt, va_list ap) {
  // With no room the format still runs, so that %z arguments are freed.
  ostrel::Accum acc(buf, (n <= 0 || !buf) ? 0 : size_t(n));
  ostrel::VaArgs args(ap);
  ostrel::format(acc, fmt, args);
  return acc.finish();
}

char* ostrel3_snprintf(int n, char* buf, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char* z = ostrel3_vsnprintf(n, buf, fmt, ap);
  va_end(ap);
  return z;
}

}  // extern "C"
