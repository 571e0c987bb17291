// strings.cpp: case folding, UTF-8 helpers and the pattern matcher (see strings.h).
#include "util/strings.h"

#include <cstring>

#include "ostrel3.h"

namespace ostrel {

namespace {

using uchar = unsigned char;

// The matcher's view of one pattern element: a literal, any one character, any text, or
// a set (GLOB).
struct Matcher {
  bool like;
  uint32_t esc;
};

// Tests character c against the set starting just after "[" at *pp; on success *pp moves
// past the closing "]". Returns -1 when the set is unterminated (the pattern then matches
// nothing), else 1 for a hit and 0 for a miss.
int matchSet(const uchar** pp, const uchar* end, uint32_t c) {
  const uchar* p = *pp;
  bool invert = false;
  bool hit = false;
  if (p < end && *p == '^') {
    invert = true;
    ++p;
  }
  bool first = true;
  uint32_t prev = 0;
  bool havePrev = false;
  for (;;) {
    if (p >= end) return -1;
    if (*p == ']' && !first) {
      ++p;
      break;
    }
    first = false;
    if (*p == '-' && havePrev && p + 1 < end && p[1] != ']') {
      ++p;
      uint32_t hi = utf8Decode(&p, end);
      if (c >= prev && c <= hi) hit = true;
      havePrev = false;
      continue;
    }
    uint32_t x = utf8Decode(&p, end);
    if (x == c) hit = true;
    prev = x;
    havePrev = true;
  }
  *pp = p;
  return hit != invert ? 1 : 0;
}

bool match(const char* pat, int np, const char* str, int ns, const Matcher& m) {
  const uchar* p = reinterpret_cast<const uchar*>(pat);
  const uchar* pend = p + (np > 0 ? np : 0);
  const uchar* s = reinterpret_cast<const uchar*>(str);
  const uchar* send = s + (ns > 0 ? ns : 0);
  // An escape character that is also a wildcard is only the escape: LIKE 'a%%' ESCAPE '%'
  // matches the text "a%". No decoded character equals kNone.
  const uint32_t kNone = 0xffffffffu;
  const uint32_t kAll = m.like ? (m.esc == '%' ? kNone : '%') : '*';
  const uint32_t kOne = m.like ? (m.esc == '_' ? kNone : '_') : '?';
  // The pattern position just after the latest "any text" element and the text position it
  // was tried at: on a mismatch the element takes one more character and matching resumes.
  const uchar* starP = nullptr;
  const uchar* starS = nullptr;
  while (s < send) {
    if (p < pend) {
      const uchar* q = p;
      uint32_t pc = utf8Decode(&q, pend);
      if (pc == kAll) {
        p = q;
        starP = p;
        starS = s;
        continue;
      }
      const uchar* s2 = s;
      uint32_t sc = utf8Decode(&s2, send);
      bool ok;
      if (pc == kOne) {
        ok = true;
      } else if (!m.like && pc == '[') {
        int r = matchSet(&q, pend, sc);
        if (r < 0) return false;
        ok = r == 1;
      } else {
        if (m.like && m.esc && pc == m.esc) {
          if (q >= pend) return false;  // an escape with nothing after it matches nothing
          pc = utf8Decode(&q, pend);
        }
        if (m.like) {
          ok = (pc < 128 && sc < 128) ? asciiLower(int(pc)) == asciiLower(int(sc)) : pc == sc;
        } else {
          ok = pc == sc;
        }
      }
      if (ok) {
        p = q;
        s = s2;
        continue;
      }
    }
    if (!starP) return false;
    const uchar* t = starS;
    utf8Decode(&t, send);
    starS = t;
    s = t;
    p = starP;
  }
  while (p < pend) {
    const uchar* q = p;
    if (utf8Decode(&q, pend) != kAll) return false;
    p = q;
  }
  return true;
}

}  // namespace

int utf8CharCount(const char* z, int n) {
  int count = 0;
  for (int i = 0; i < n;) {
    uchar c = uchar(z[i++]);
    if (c >= 0xc0) {
      while (i < n && (uchar(z[i]) & 0xc0) == 0x80) ++i;
    }
    ++count;
  }
  return count;
}

int utf8Offset(const char* z, int n, int64_t k) {
  int i = 0;
  while (k > 0 && i < n) {
    uchar c = uchar(z[i++]);
    if (c >= 0xc0) {
      while (i < n && (uchar(z[i]) & 0xc0) == 0x80) ++i;
    }
    --k;
  }
  return i;
}

uint32_t utf8Decode(const unsigned char** pp, const unsigned char* end) {
  const uchar* p = *pp;
  uint32_t c = *p++;
  if (c >= 0xc0) {
    int need;
    uint32_t min;
    if (c < 0xe0) {
      c &= 0x1f, need = 1, min = 0x80;
    } else if (c < 0xf0) {
      c &= 0x0f, need = 2, min = 0x800;
    } else if (c < 0xf8) {
      c &= 0x07, need = 3, min = 0x10000;
    } else {
      c = 0, need = 0, min = 1;  // no valid sequence starts this way
    }
    int got = 0;
    while (p < end && (*p & 0xc0) == 0x80) {
      if (got < need) c = (c << 6) | (*p & 0x3f);
      ++got;
      ++p;
    }
    if (got != need || c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) c = 0xfffd;
  }
  *pp = p;
  return c;
}

int utf8Encode(uint32_t cp, char out[4]) {
  if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) cp = 0xfffd;
  if (cp < 0x80) {
    out[0] = char(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = char(0xc0 | (cp >> 6));
    out[1] = char(0x80 | (cp & 0x3f));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = char(0xe0 | (cp >> 12));
    out[1] = char(0x80 | ((cp >> 6) & 0x3f));
    out[2] = char(0x80 | (cp & 0x3f));
    return 3;
  }
  out[0] = char(0xf0 | (cp >> 18));
  out[1] = char(0x80 | ((cp >> 12) & 0x3f));
  out[2] = char(0x80 | ((cp >> 6) & 0x3f));
  out[3] = char(0x80 | (cp & 0x3f));
  return 4;
}

bool globMatch(const char* pat, int np, const char* str, int ns) {
  return match(pat, np, str, ns, Matcher{false, 0});
}

bool likeMatch(const char* pat, int np, const char* str, int ns, uint32_t esc) {
  return match(pat, np, str, ns, Matcher{true, esc});
}

}  // namespace ostrel

extern "C" {

int ostrel3_stricmp(const char* a, const char* b) {
  if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
  for (;; ++x, ++y) {
    int d = ostrel::asciiLower(*x) - ostrel::asciiLower(*y);
    if (d || !*x) return d;
  }
}

int ostrel3_strnicmp(const char* a, const char* b, int n) {
  if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
  for (; n > 0; --n, ++x, ++y) {
    int d = ostrel::asciiLower(*x) - ostrel::asciiLower(*y);
    if (d || !*x) return d;
  }
  return 0;
}

int ostrel3_strglob(const char* zGlob, const char* zStr) {
  if (!zGlob || !zStr) return 1;
  return ostrel::globMatch(zGlob, int(std::strlen(zGlob)), zStr, int(std::strlen(zStr))) ? 0 : 1;
}

int ostrel3_strlike(const char* zPattern, const char* zStr, unsigned int esc) {
  if (!zPattern || !zStr) return 1;
  return ostrel::likeMatch(zPattern, int(std::strlen(zPattern)), zStr, int(std::strlen(zStr)), esc)
             ? 0
             : 1;
}

}  // extern "C"
