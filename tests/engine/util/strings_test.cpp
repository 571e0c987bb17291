// Text helpers: case-insensitive comparison, UTF-8 characters, LIKE and GLOB.
#include <gtest/gtest.h>

#include <string>

#include "ostrel3.h"
#include "util/strings.h"

namespace {

// Fixed inputs are run through the text helpers and checked against known answers. Comparison
// results pass through sign, which reduces them to -1, 0 or 1, so the tests depend on the
// direction of a difference and not its size. The UTF-8 test walks one mixed string by character
// count, by offset and by decoding, then encodes code points and reads them back. The pattern
// tests loop over tables of MatchCase rows, where a matcher result of 0 means a match.
int sign(int x) {
  return x < 0 ? -1 : (x > 0 ? 1 : 0);
}

TEST(Strings, CaseInsensitiveCompare) {
  EXPECT_EQ(ostrel3_stricmp("ABC", "abc"), 0);
  EXPECT_EQ(sign(ostrel3_stricmp("abc", "abd")), -1);
  EXPECT_EQ(sign(ostrel3_stricmp("abd", "ABC")), 1);
  EXPECT_EQ(sign(ostrel3_stricmp("ab", "abc")), -1);
  // The two letters share the lead byte c3 and differ in the next one, a9 against 89, so without
  // folding the first is greater.
  EXPECT_EQ(sign(ostrel3_stricmp("é", "É")), 1);  // only ASCII folds
  // The limit of 8 covers just ".HEADERS"; the " on" after it must not count.
  EXPECT_EQ(ostrel3_strnicmp(".HEADERS on", ".headers", 8), 0);
  EXPECT_EQ(sign(ostrel3_strnicmp("abc", "abd", 3)), -1);
  EXPECT_EQ(ostrel3_strnicmp("abc", "abd", 2), 0);
  EXPECT_EQ(ostrel3_strnicmp("abc", "xyz", 0), 0);
}

TEST(Strings, Utf8) {
  const std::string s = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";  // a é € 😀 z
  int n = int(s.size());
  EXPECT_EQ(ostrel::utf8CharCount(s.data(), n), 5);
  EXPECT_EQ(ostrel::utf8Offset(s.data(), n, 0), 0);
  EXPECT_EQ(ostrel::utf8Offset(s.data(), n, 2), 3);
  // Four characters of 1, 2, 3 and 4 bytes come before z, so it starts at byte 10; the 99 below is
  // past the end and clamps to n, which is 11.
  EXPECT_EQ(ostrel::utf8Offset(s.data(), n, 4), 10);
  EXPECT_EQ(ostrel::utf8Offset(s.data(), n, 99), n);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char* end = p + n;
  uint32_t want[] = {'a', 0xe9, 0x20ac, 0x1f600, 'z'};
  // Each call moves p past the character it read, so the order of want matters and p must finish
  // exactly at end.
  for (uint32_t w : want) EXPECT_EQ(ostrel::utf8Decode(&p, end), w);
  EXPECT_EQ(p, end);
  for (uint32_t cp : {0x41u, 0xe9u, 0x20acu, 0x1f600u, 0x10ffffu}) {
    char buf[4];
    int k = ostrel::utf8Encode(cp, buf);
    const unsigned char* q = reinterpret_cast<const unsigned char*>(buf);
    EXPECT_EQ(ostrel::utf8Decode(&q, q + k), cp);
  }
  char buf[4];
  EXPECT_EQ(ostrel::utf8Encode(0xd800, buf), 3);  // a surrogate becomes U+FFFD
  // Malformed input: a truncated sequence at the end, a stray continuation byte.
  const std::string bad = "\xe2\x82";
  p = reinterpret_cast<const unsigned char*>(bad.data());
  EXPECT_EQ(ostrel::utf8Decode(&p, p + 2), 0xfffdu);
  // The stray byte counts as one character and x as another.
  EXPECT_EQ(ostrel::utf8CharCount("\x80x", 2), 2);
}

struct MatchCase {
  const char* pattern;
  const char* text;
  bool match;
};

TEST(Strings, Glob) {
  // A "]" placed first in a set and a "-" placed last are literal members. The row with many stars
  // has no b to find, so a matcher that retried every star at every position would run for a very
  // long time.
  MatchCase cases[] = {
      {"*", "", true},
      {"*", "anything", true},
      {"a*", "abc", true},
      {"a*", "bac", false},
      {"*c", "abc", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a[bx]c", "axc", true},
      {"a[bx]c", "ayc", false},
      {"[a-c]*", "banana", true},
      {"[^a-c]*", "banana", false},
      {"[^a-c]*", "zoo", true},
      {"[]]", "]", true},
      {"[]a]", "a", true},
      {"[a-]", "-", true},
      {"ABC", "abc", false},
      {"t*", "t1", true},
      {"*.db", "x.db", true},
      {"[a", "a", false},       // an unterminated set matches nothing
      {"?", "\xc3\xa9", true},  // one character, two bytes
      {"??", "\xc3\xa9", false},
      {"[\xc3\xa9]", "\xc3\xa9", true},
      {"*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"a**b", "ab", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ostrel3_strglob(c.pattern, c.text) == 0, c.match) << c.pattern << " ~ " << c.text;
  }
}

TEST(Strings, Like) {
  MatchCase cases[] = {
      {"%", "", true},
      {"a%", "ABC", true},
      {"%B%", "abc", true},
      {"_b_", "abc", true},
      {"_", "", false},
      {"a_c",
       "a\xc3\xa9"
       "c",
       true},
      {"ostrel_%", "ostrel_master", true},
      {"ostrel_%", "ostrelXmaster", true},  // "_" is any character
      {"t%", "T1", true},
      {"\xc3\xa9", "\xc3\x89", false},  // no folding past ASCII
      {"%x%", "abc", false},
      {"abc", "abcd", false},
      {"%a%a%a%a%a%a%a%a%b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ostrel3_strlike(c.pattern, c.text, 0) == 0, c.match) << c.pattern << " ~ " << c.text;
  }
  // With an escape character.
  EXPECT_EQ(ostrel3_strlike("ostrel\\_%", "ostrel_x", '\\'), 0);
  // The escaped underscore matches only itself, so the X fails here, while the table above accepts
  // "ostrelXmaster" for the unescaped pattern.
  EXPECT_NE(ostrel3_strlike("ostrel\\_%", "ostrelXx", '\\'), 0);
  EXPECT_EQ(ostrel3_strlike("100\\%", "100%", '\\'), 0);
  EXPECT_NE(ostrel3_strlike("100\\%", "1000", '\\'), 0);
  EXPECT_NE(ostrel3_strlike("ab\\", "ab", '\\'), 0);  // a dangling escape matches nothing
}

}  // namespace
