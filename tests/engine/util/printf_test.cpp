// The engine's formatter: every conversion, flag, width and precision form the engine and
// the shell use, against expected texts written by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "ostrel3.h"
#include "util/printf.h"

namespace {

// Formats through ostrel3_mprintf, copies the text and frees the buffer, so the tests can compare
// results inline without leaking. A null result fails the expectation and becomes "<null>",
// because building a std::string from a null pointer is undefined.
template <class... A>
std::string mp(const char* fmt, A... args) {
  char* z = ostrel3_mprintf(fmt, args...);
  EXPECT_NE(z, nullptr);
  std::string s = z ? z : "<null>";
  ostrel3_free(z);
  return s;
}

TEST(Printf, Integers) {
  EXPECT_EQ(mp("%d", 0), "0");
  EXPECT_EQ(mp("%d", -42), "-42");
  EXPECT_EQ(mp("%i", 2147483647), "2147483647");
  // The smallest int has no positive counterpart in 32 bits, so its digits can't come from a plain
  // int negation.
  EXPECT_EQ(mp("%d", (int)0x80000000u), "-2147483648");
  EXPECT_EQ(mp("%5d|", 42), "   42|");
  EXPECT_EQ(mp("%-5d|", 42), "42   |");
  // Zeros go between the sign and the digits, and the sign counts toward the width: "-" plus
  // "0042" makes 5.
  EXPECT_EQ(mp("%05d", -42), "-0042");
  EXPECT_EQ(mp("%+d %+d", 5, -5), "+5 -5");
  EXPECT_EQ(mp("% d", 5), " 5");
  EXPECT_EQ(mp("%.3d", 7), "007");
  // Precision acts first and gives "-007"; the width then adds two blanks to reach 6.
  EXPECT_EQ(mp("%6.3d|", -7), "  -007|");
  EXPECT_EQ(mp("%06.3d|", 7), "   007|");  // precision turns the 0 flag off
  // Zero with precision 0 has no digits at all, so only the bar remains.
  EXPECT_EQ(mp("%.0d|", 0), "|");
  EXPECT_EQ(mp("%u", 4294967295u), "4294967295");
  EXPECT_EQ(mp("%x %X", 255, 255), "ff FF");
  // The # prefix is dropped for zero, which prints as a bare "0".
  EXPECT_EQ(mp("%#x %#X %#x", 255, 255, 0), "0xff 0XFF 0");
  EXPECT_EQ(mp("%o %#o %#o", 8, 8, 0), "10 010 0");
  EXPECT_EQ(mp("%08x", 0xbeef), "0000beef");
  EXPECT_EQ(mp("%d (0x%08x)", 0, 0), "0 (0x00000000)");
  EXPECT_EQ(mp("%d (0x%08x)", -1, -1), "-1 (0xffffffff)");
  EXPECT_EQ(mp("%lld", (long long)INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(mp("%lld", (long long)INT64_MAX), "9223372036854775807");
  EXPECT_EQ(mp("%llu", 18446744073709551615ull), "18446744073709551615");
  EXPECT_EQ(mp("%llx", 0x123456789abcdefull), "123456789abcdef");
  EXPECT_EQ(mp("%ld", 123456789012L), "123456789012");
  // The modifier narrows the argument: 65537 is 0x10001, whose low 16 bits are 1. In the same way
  // 257 keeps its low 8 bits, again 1.
  EXPECT_EQ(mp("%hd", 65537), "1");
  EXPECT_EQ(mp("%hhu", 257), "1");
  EXPECT_EQ(mp("%zu", (size_t)77), "77");
}

// Each star takes an int from the arguments before the value itself, width first and then
// precision.
TEST(Printf, StarWidthAndPrecision) {
  EXPECT_EQ(mp("%*d|", 4, 1), "   1|");
  EXPECT_EQ(mp("%*d|", -4, 1), "1   |");  // negative width: left-aligned
  EXPECT_EQ(mp("%-*s|", 4, "ab"), "ab  |");
  EXPECT_EQ(mp("%*s|", 4, "ab"), "  ab|");
  EXPECT_EQ(mp("%.*s|", 2, "abcdef"), "ab|");
  EXPECT_EQ(mp("%.*s|", -1, "abc"), "abc|");  // negative precision: none
  EXPECT_EQ(mp("%*.s|", 3, "xyz"), "   |");   // "." alone is precision 0
  EXPECT_EQ(mp("%*.s|", 0, ""), "|");
  // The text is cut to 5 bytes, which already fills the width, so the two blanks at the end come
  // from the second %s.
  EXPECT_EQ(mp("%-*.*s%s", 5, 5, "abcdefgh", "  "), "abcde  ");
  EXPECT_EQ(mp("%-*.*s%s", 5, 5, "ab", "\n"), "ab   \n");
  EXPECT_EQ(mp("%*.*s%s", 5, 5, "ab", "\n"), "   ab\n");
  EXPECT_EQ(mp("%*s = %s\n", 5, "a", "1"), "    a = 1\n");
  EXPECT_EQ(mp("%s%-*s", "  ", 4, "t1"), "  t1  ");
  // Equal width and precision make a fixed column: longer names are cut to 9 bytes and shorter
  // ones padded to 9.
  EXPECT_EQ(mp("%9.9s: %s", "MemoryUsedLonger", "x"), "MemoryUse: x");
  EXPECT_EQ(mp("%9.9s: ", "echo"), "     echo: ");
}

TEST(Printf, PrecisionNeverReadsPastTheCut) {
  // "%.*s" on a buffer without a terminator must stop at the precision.
  char run[3] = {'a', 'b', 'c'};
  // The array has no NUL, so looking for the end of the string before applying the precision would
  // read beyond it.
  EXPECT_EQ(mp("%.*s", 3, run), "abc");
  EXPECT_EQ(mp("%.2s", run), "ab");
}

// %q doubles single quotes, %w doubles double quotes, and %Q also puts single quotes around the
// text. A null pointer gives empty text with %s but the bare word NULL with %Q.
TEST(Printf, TextConversions) {
  EXPECT_EQ(mp("%s", "plain"), "plain");
  EXPECT_EQ(mp("[%s]", (const char*)nullptr), "[]");
  EXPECT_EQ(mp("%q", "it's"), "it''s");
  // Two input quotes double to four, and the two in the format make six.
  EXPECT_EQ(mp("'%q'", "''"), "''''''");
  EXPECT_EQ(mp("%Q", "it's"), "'it''s'");
  EXPECT_EQ(mp("%Q", (const char*)nullptr), "NULL");
  EXPECT_EQ(mp("%w", "a\"b"), "a\"\"b");
  EXPECT_EQ(mp("\"%w\"", "x"), "\"x\"");
  EXPECT_EQ(mp("%q", "no quotes \""), "no quotes \"");
  // The width is measured after doubling: a''b has 4 characters, so 4 blanks are added.
  EXPECT_EQ(mp("%8q|", "a'b"), "    a''b|");
  EXPECT_EQ(mp("%.2q|", "''x"), "''''|");  // precision counts input bytes
  EXPECT_EQ(mp("%c%c", 'o', 'k'), "ok");
  EXPECT_EQ(mp("%3c|", 'x'), "  x|");
  // A precision repeats the character; the width counts the whole run.
  EXPECT_EQ(mp("%.3c|%5.2c|%-4.2c|%.1c|%.0c|", 'a', 'b', 'c', 'd', 'e'), "aaa|   bb|cc  |d|e|");
  EXPECT_EQ(mp("%c\b", '|'), "|\b");
  EXPECT_EQ(mp("100%%"), "100%");
  EXPECT_EQ(mp("%.19s", "2024-01-02 03:04:05 0123456789abcdef"), "2024-01-02 03:04:05");
  EXPECT_EQ(mp("INSERT INTO ostrel_master(type,name,tbl_name,rootpage,sql)"
               "VALUES('table','%q','%q',0,'%q');",
               "t'1", "t'1", "CREATE VIRTUAL TABLE t'1 USING m"),
            "INSERT INTO ostrel_master(type,name,tbl_name,rootpage,sql)"
            "VALUES('table','t''1','t''1',0,'CREATE VIRTUAL TABLE t''1 USING m');");
}

// Compares allocation counts before and after a chain of %z calls, so a buffer left behind at any
// link shows up as a difference.
TEST(Printf, ZFreesItsArgument) {
  ostrel3_int64 before = 0, high = 0;
  ostrel3_status64(OSTREL_STATUS_MALLOC_COUNT, &before, &high, 0);
  char* q = ostrel3_mprintf("SELECT 1");
  // Assigning over q is correct only because %z frees the old buffer once its text is used;
  // freeing it here as well would release it twice.
  q = ostrel3_mprintf("%z UNION ALL SELECT '%q.' || name FROM \"%w\".ostrel_master", q, "a'b",
                      "c\"d");
  ASSERT_NE(q, nullptr);
  EXPECT_STREQ(q, "SELECT 1 UNION ALL SELECT 'a''b.' || name FROM \"c\"\"d\".ostrel_master");
  q = ostrel3_mprintf("%z ORDER BY 1", q);
  EXPECT_STREQ(
      q, "SELECT 1 UNION ALL SELECT 'a''b.' || name FROM \"c\"\"d\".ostrel_master ORDER BY 1");
  // Only the last string is freed by hand; the two before it were consumed by %z.
  ostrel3_free(q);
  ostrel3_int64 after = 0;
  ostrel3_status64(OSTREL_STATUS_MALLOC_COUNT, &after, &high, 0);
  EXPECT_EQ(after, before);
  // %z of a null pointer writes nothing and frees nothing.
  EXPECT_EQ(mp("[%z]", (char*)nullptr), "[]");
}

TEST(Printf, Floats) {
  EXPECT_EQ(mp("%f", 1.5), "1.500000");
  EXPECT_EQ(mp("%.3f", 0.0005), "0.001");
  EXPECT_EQ(mp("%.3f", 2.0), "2.000");
  EXPECT_EQ(mp("Run Time: real %.3f user %f sys %f\n", 0.25, 0.0, 0.001),
            "Run Time: real 0.250 user 0.000000 sys 0.001000\n");
  EXPECT_EQ(mp("%8.2f|", -3.14159), "   -3.14|");
  EXPECT_EQ(mp("%-8.2f|", 3.14159), "3.14    |");
  EXPECT_EQ(mp("%08.2f", -3.14159), "-0003.14");
  EXPECT_EQ(mp("%+.1f", 2.0), "+2.0");
  // 2.5 lies exactly halfway and goes to the even neighbour, 2.
  EXPECT_EQ(mp("%.0f", 2.5), "2");
  // With #, the decimal point stays although no digits follow it.
  EXPECT_EQ(mp("%#.0f", 2.0), "2.");
  EXPECT_EQ(mp("%e", 12345.678), "1.234568e+04");
  EXPECT_EQ(mp("%.2E", 0.000123), "1.23E-04");
  // %g keeps fixed notation down to exponent -4. Smaller exponents, and those at or above the
  // precision (6 by default), switch to the e form, as the next two cases show.
  EXPECT_EQ(mp("%g", 0.0001), "0.0001");
  EXPECT_EQ(mp("%g", 1e20), "1e+20");
  EXPECT_EQ(mp("%G", 1e-10), "1E-10");
  // Fifteen significant digits hide the binary error of 0.1, and trailing zeros are dropped.
  EXPECT_EQ(mp("%.15g", 0.1), "0.1");
  EXPECT_EQ(mp("%f|%f|%5f", INFINITY, -INFINITY, NAN), "Inf|-Inf|  NaN");
  EXPECT_EQ(mp("%.2f", 1e15), "1000000000000000.00");
}

TEST(Printf, PointerAndUnknown) {
  EXPECT_EQ(mp("%p", (void*)0x1234), "0x1234");
  EXPECT_EQ(mp("%y|%d", 5), "%y|5");  // unknown conversions copy through, using no argument
  // A percent sign that ends the format is copied as it stands.
  EXPECT_EQ(mp("end%"), "end%");
}

// The size comes before the buffer, the reverse of the C library's snprintf, and the return value
// is the buffer instead of a length.
TEST(Printf, SnprintfCutsAndTerminates) {
  char buf[20];
  std::memset(buf, 'X', sizeof buf);
  EXPECT_EQ(ostrel3_snprintf(20, buf, "ostrel> "), buf);
  EXPECT_STREQ(buf, "ostrel> ");
  ostrel3_snprintf(20, buf, "%s", "abcdefghijklmnopqrstuvwxyz");
  EXPECT_STREQ(buf, "abcdefghijklmnopqrs");  // 19 bytes and the NUL
  // Size 1 leaves room for the NUL alone.
  ostrel3_snprintf(1, buf, "%d", 12345);
  EXPECT_STREQ(buf, "");
  std::memset(buf, 'X', sizeof buf);
  ostrel3_snprintf(0, buf, "%d", 12345);
  EXPECT_EQ(buf[0], 'X');  // size 0 writes nothing
  // The full text is nine blanks and a 1; the cut at 4 bytes keeps only blanks.
  ostrel3_snprintf(5, buf, "%10d", 1);
  EXPECT_STREQ(buf, "    ");
  // A %z argument is freed even when nothing of it fits.
  ostrel3_int64 before = 0, high = 0, after = 0;
  // The baseline must be read before the next statement, which allocates the %z argument inside
  // its own call.
  ostrel3_status64(OSTREL_STATUS_MALLOC_COUNT, &before, &high, 0);
  // Size 3 holds "ab" and the NUL, so the output is already full when %z is reached.
  ostrel3_snprintf(3, buf, "%s%z", "abc", ostrel3_mprintf("long text"));
  ostrel3_status64(OSTREL_STATUS_MALLOC_COUNT, &after, &high, 0);
  EXPECT_EQ(after, before);
  EXPECT_STREQ(buf, "ab");
}

TEST(Printf, LongOutputGrows) {
  // Far larger than the other outputs here, so a fixed or wrongly grown buffer would cut the text.
  std::string big(100000, 'a');
  std::string out = mp("<%s>", big.c_str());
  EXPECT_EQ(out.size(), big.size() + 2);
  EXPECT_EQ(mp("%1000d", 1).size(), 1000u);
}

TEST(Printf, StrPrintf) {
  EXPECT_EQ(ostrel::strPrintf("no such table: %s", "t"), "no such table: t");
  EXPECT_EQ(ostrel::strPrintf("page %u: %s", 917u, "checksum mismatch"),
            "page 917: checksum mismatch");
}

// Here the arguments come from an array of Value pointers, so the conversion decides how each
// value is read: %d turns 2.5 into 2, and %s turns -12 into text.
TEST(Printf, SqlValues) {
  using ostrel::Value;
  // n gets no value and stays NULL, which %s prints as nothing.
  Value i, r, t, n;
  i.setInt(-12);
  r.setDouble(2.5);
  t.setText("it's", -1);
  Value* args[] = {&i, &r, &t, &n};
  struct Case {
    const char* fmt;
    const char* want;
  } cases[] = {
      {"%d|%.2f|%s|%s", "-12|2.50|it's|"},
      {"%x", "fffffffffffffff4"},  // SQL integers are 64-bit whatever the modifier
      {"%5s|%-5d|", "  -12|2    |"},
      {"%q|%Q|%Q", "-12|'2.5'|'it''s'"},
  };
  for (const Case& c : cases) {
    int len = 0;
    bool tooBig = false;
    // All four values are passed each time; formats with fewer conversions leave the rest unused.
    char* z = ostrel::formatValues(c.fmt, args, 4, &len, &tooBig);
    ASSERT_NE(z, nullptr) << c.fmt;
    EXPECT_STREQ(z, c.want) << c.fmt;
    // The reported length leaves out the terminating NUL.
    EXPECT_EQ(len, int(std::strlen(c.want)));
    ostrel3_free(z);
  }
  // NULL for %Q; missing arguments read as NULL / 0.
  Value* nul[] = {&n};
  int len = 0;
  bool tooBig = false;
  char* z = ostrel::formatValues("%Q %d %s.", nul, 1, &len, &tooBig);
  EXPECT_STREQ(z, "NULL 0 .");
  ostrel3_free(z);
}

}  // namespace
