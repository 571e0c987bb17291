// strings.h: text helpers shared by the engine: ASCII case folding, UTF-8 characters, and
// the LIKE / GLOB pattern matcher behind ostrel3_strlike, ostrel3_strglob and the SQL
// functions like() and glob().
//
// Characters: a UTF-8 character is a lead byte followed by its continuation bytes
// (0x80..0xBF). A byte 0xC0 or above takes every continuation byte that follows it; any
// other byte (ASCII, or a stray continuation byte) is one character by itself. Counting,
// offsets and decoding all use this one rule, so length(), substr() and instr() agree on
// malformed text too. Decoding never reads past the given end.
//
// Matching costs at most (pattern characters x text characters) steps: there is no
// exponential backtracking whatever the pattern.
#pragma once

#include <cstdint>

namespace ostrel {

inline int asciiLower(int c) {
  return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}
inline int asciiUpper(int c) {
  return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c;
}

// Number of characters in z[0..n).
int utf8CharCount(const char* z, int n);
// Byte offset of character k (counted from 0) in z[0..n); n when the text is shorter.
int utf8Offset(const char* z, int n, int64_t k);
// Decodes the character at *p (p < end) and advances *p past it. Malformed sequences
// (overlong, surrogates, beyond U+10FFFF) give U+FFFD; a stray continuation byte gives its
// own value.
uint32_t utf8Decode(const unsigned char** p, const unsigned char* end);
// Writes cp as UTF-8 (1 to 4 bytes; invalid code points as U+FFFD); returns the length.
int utf8Encode(uint32_t cp, char out[4]);

// Longest LIKE or GLOB pattern in bytes that like() and glob() accept.
constexpr int kMaxPatternLength = 50000;

// GLOB: * any text, ? one character, [...] one character of a set ([^...] not in it;
// ranges a-z; a "]" first in the set is literal), case-sensitive.
bool globMatch(const char* pat, int np, const char* str, int ns);
// LIKE: % any text, _ one character, ASCII letters compared case-insensitively; esc (a code
// point, 0 for none) makes the next pattern character literal.
bool likeMatch(const char* pat, int np, const char* str, int ns, uint32_t esc);

}  // namespace ostrel
