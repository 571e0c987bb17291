// tokenizer.cpp: splits SQL text into tokens, and the keyword table.
//
// The scanner is written once as a template over how bytes are read: bounded (a statement
// inside a longer script, where the parser knows the length) or NUL-terminated (getToken,
// used by the completeness test). Tokens are never copied: callers keep offsets into the
// text. Identifier characters are ASCII letters, digits, '_', '$' and every byte >= 0x80,
// so UTF-8 names need no decoding here.
#include <cstring>

#include "sql/tokenize.h"

namespace ostrel {
namespace {

// Bytes of a text whose length is known; reading past the end yields NUL.
struct BoundedText {
  const unsigned char* z;
  size_t n;
  unsigned char operator[](size_t i) const { return i < n ? z[i] : 0; }
};

// Bytes of a NUL-terminated text; the scanner never reads past the first NUL.
struct TerminatedText {
  const unsigned char* z;
  unsigned char operator[](size_t i) const { return z[i]; }
};

inline bool isDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
inline bool isHexDigit(unsigned char c) {
  return isDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
inline bool isIdStart(unsigned char c) {
  return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_' || c >= 0x80;
}
inline bool isIdChar(unsigned char c) {
  return isIdStart(c) || isDigit(c) || c == '$';
}

// 'text', "name", `name`: the delimiter doubled stands for itself. Unterminated quotes make
// an illegal token that runs to the end of the text.
template <class Text>
int scanQuoted(const Text& z, TokenType quotedType, TokenType* type) {
  unsigned char delim = z[0];
  size_t i = 1;
  for (;;) {
    unsigned char c = z[i];
    if (c == 0) {
      *type = TokenType::kIllegal;
      return int(i);
    }
    if (c == delim) {
      if (z[i + 1] == delim) {
        i += 2;
        continue;
      }
      *type = quotedType;
      return int(i + 1);
    }
    i++;
  }
}

// 123, 0x1F, 1.5, .5, 1e10, 1.5E-3. A number that runs straight into identifier
// characters ("12abc", "0x", "1e") is one illegal token.
template <class Text>
int scanNumber(const Text& z, TokenType* type) {
  size_t i = 0;
  *type = TokenType::kInteger;
  if (z[0] == '0' && (z[1] | 0x20) == 'x' && isHexDigit(z[2])) {
    i = 3;
    while (isHexDigit(z[i])) i++;
  } else {
    while (isDigit(z[i])) i++;
    if (z[i] == '.') {
      i++;
      while (isDigit(z[i])) i++;
      *type = TokenType::kFloat;
    }
    if ((z[i] | 0x20) == 'e' &&
        (isDigit(z[i + 1]) || ((z[i + 1] == '+' || z[i + 1] == '-') && isDigit(z[i + 2])))) {
      i += 2;
      while (isDigit(z[i])) i++;
      *type = TokenType::kFloat;
    }
  }
  if (isIdChar(z[i])) {
    *type = TokenType::kIllegal;
    while (isIdChar(z[i])) i++;
  }
  return int(i);
}

// :name, @name, $name; the name may hold "::" separators and end in a "(...)" suffix
// without blanks inside.
template <class Text>
int scanNamedVariable(const Text& z, TokenType* type) {
  size_t i = 1;
  int nameChars = 0;
  *type = TokenType::kVariable;
  for (;;) {
    unsigned char c = z[i];
    if (isIdChar(c)) {
      i++;
      nameChars++;
    } else if (c == ':' && z[i + 1] == ':') {
      i += 2;
    } else if (c == '(' && nameChars > 0) {
      size_t j = i + 1;
      while (z[j] != 0 && z[j] != ')' && !isSqlSpace(z[j])) j++;
      if (z[j] != ')') {
        *type = TokenType::kIllegal;
        return int(j);
      }
      i = j + 1;
      break;
    } else {
      break;
    }
  }
  if (nameChars == 0) *type = TokenType::kIllegal;
  return int(i);
}

// X'0A0B': an even number of hex digits between the quotes, or the whole thing (to the
// closing quote) is illegal.
template <class Text>
int scanBlob(const Text& z, TokenType* type) {
  size_t i = 2;
  while (isHexDigit(z[i])) i++;
  if (z[i] == '\'' && (i - 2) % 2 == 0) {
    *type = TokenType::kBlob;
    return int(i + 1);
  }
  while (z[i] != 0 && z[i] != '\'') i++;
  if (z[i] == '\'') i++;
  *type = TokenType::kIllegal;
  return int(i);
}

template <class Text>
int scan(const Text& z, TokenType* type) {
  unsigned char c = z[0];
  size_t i;
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      for (i = 1; isSqlSpace(z[i]); i++) {
      }
      *type = TokenType::kSpace;
      return int(i);
    case '-':
      if (z[1] == '-') {
        for (i = 2; z[i] != 0 && z[i] != '\n'; i++) {
        }
        *type = TokenType::kComment;
        return int(i);
      }
      *type = TokenType::kOperator;
      return 1;
    case '/':
      if (z[1] == '*') {
        for (i = 2; z[i] != 0 && !(z[i] == '*' && z[i + 1] == '/'); i++) {
        }
        if (z[i] != 0) i += 2;
        *type = TokenType::kComment;
        return int(i);
      }
      *type = TokenType::kOperator;
      return 1;
    case ';':
      *type = TokenType::kSemi;
      return 1;
    case '(':
    case ')':
    case '+':
    case '*':
    case '%':
    case ',':
    case '&':
    case '~':
      *type = TokenType::kOperator;
      return 1;
    case '=':
      *type = TokenType::kOperator;
      return z[1] == '=' ? 2 : 1;
    case '<':
      *type = TokenType::kOperator;
      return (z[1] == '=' || z[1] == '>' || z[1] == '<') ? 2 : 1;
    case '>':
      *type = TokenType::kOperator;
      return (z[1] == '=' || z[1] == '>') ? 2 : 1;
    case '!':
      *type = z[1] == '=' ? TokenType::kOperator : TokenType::kIllegal;
      return z[1] == '=' ? 2 : 1;
    case '|':
      *type = TokenType::kOperator;
      return z[1] == '|' ? 2 : 1;
    case '\'':
      return scanQuoted(z, TokenType::kString, type);
    case '"':
    case '`':
      return scanQuoted(z, TokenType::kQuotedId, type);
    case '[':
      for (i = 1; z[i] != 0 && z[i] != ']'; i++) {
      }
      if (z[i] == ']') {
        *type = TokenType::kQuotedId;
        return int(i + 1);
      }
      *type = TokenType::kIllegal;
      return int(i);
    case '.':
      if (isDigit(z[1])) return scanNumber(z, type);
      *type = TokenType::kOperator;
      return 1;
    case '?':
      for (i = 1; isDigit(z[i]); i++) {
      }
      *type = TokenType::kVariable;
      return int(i);
    case ':':
    case '@':
    case '$':
      return scanNamedVariable(z, type);
    case 'x':
    case 'X':
      if (z[1] == '\'') return scanBlob(z, type);
      break;
    default:
      if (isDigit(c)) return scanNumber(z, type);
      break;
  }
  if (isIdStart(c)) {
    for (i = 1; isIdChar(z[i]); i++) {
    }
    *type = TokenType::kId;
    return int(i);
  }
  *type = TokenType::kIllegal;
  return 1;
}

// ---------------------------------------------------------------------------------------
// Keywords.

struct KeywordInfo {
  const char* spelling;
  uint8_t length;
  bool reserved;
};

constexpr KeywordInfo kKeywords[] = {{"", 0, false},
#define OSTREL_KW_INFO(code, spelling, reserved) \
  {spelling, uint8_t(sizeof(spelling) - 1), reserved != 0},
                                     OSTREL_KEYWORDS(OSTREL_KW_INFO)
#undef OSTREL_KW_INFO
};
static_assert(sizeof(kKeywords) / sizeof(kKeywords[0]) == size_t(Kw::kCount));

constexpr size_t kMaxKeywordLength = 17;  // CURRENT_TIMESTAMP
constexpr size_t kHashSlots = 512;        // a power of two, well above twice the keywords

inline unsigned char foldAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

inline uint32_t hashWord(const char* z, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; i++) h = (h ^ foldAscii(uint8_t(z[i]))) * 16777619u;
  return h;
}

// Open-addressed table of keyword codes; slot value 0 (kNone) is empty.
struct KeywordTable {
  uint8_t slots[kHashSlots] = {};
  KeywordTable() {
    for (size_t k = 1; k < size_t(Kw::kCount); k++) {
      size_t s = hashWord(kKeywords[k].spelling, kKeywords[k].length) & (kHashSlots - 1);
      while (slots[s] != 0) s = (s + 1) & (kHashSlots - 1);
      slots[s] = uint8_t(k);
    }
  }
};

const KeywordTable& keywordTable() {
  static const KeywordTable table;
  return table;
}

bool sameWord(const char* word, const char* z, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (foldAscii(uint8_t(z[i])) != foldAscii(uint8_t(word[i]))) return false;
  }
  return true;
}

}  // namespace

int scanToken(const unsigned char* z, size_t n, TokenType* type) {
  return scan(BoundedText{z, n}, type);
}

int getToken(const unsigned char* z, TokenType* type) {
  return scan(TerminatedText{z}, type);
}

Kw keywordCode(const char* z, size_t n) {
  if (n < 2 || n > kMaxKeywordLength) return Kw::kNone;
  const KeywordTable& t = keywordTable();
  size_t s = hashWord(z, n) & (kHashSlots - 1);
  while (t.slots[s] != 0) {
    const KeywordInfo& k = kKeywords[t.slots[s]];
    if (k.length == n && sameWord(k.spelling, z, n)) return Kw(t.slots[s]);
    s = (s + 1) & (kHashSlots - 1);
  }
  return Kw::kNone;
}

bool isReservedKeyword(Kw kw) {
  return kKeywords[size_t(kw)].reserved;
}

const char* keywordSpelling(Kw kw) {
  return kKeywords[size_t(kw)].spelling;
}

bool isKeyword(const char* z, int n) {
  return n > 0 && keywordCode(z, size_t(n)) != Kw::kNone;
}

}  // namespace ostrel
