// Values: float rendering, numeric parsing, affinities and the storage rules of Value.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "util/value.h"

namespace {

using ostrel::Affinity;
using ostrel::Value;

// Tables of inputs and expected results cover number formatting, number parsing and affinity, and
// step-by-step tests follow how a Value holds its bytes. fd renders a double and also checks that
// the returned length agrees with the terminator. I, R, T and Bl build integer, float, text and
// blob values for the later tests. The storage tests compare pointers to tell a shared buffer from
// a copied one, and count calls to a free function through the global gFreed, which has to be
// reset before counting.
std::string fd(double v) {
  char buf[40];
  int n = ostrel::formatDouble(v, buf);
  EXPECT_EQ(n, int(std::strlen(buf)));
  return buf;
}

TEST(FormatDouble, ShortestRoundTrip) {
  // Each finite rendering has a decimal point or an exponent, so the text still reads as a float:
  // 30.0 gives "30.0" and 1e20 gives "1e+20", never bare digits.
  struct {
    double v;
    const char* want;
  } cases[] = {
      {0.1, "0.1"},
      {30.0, "30.0"},
      {1e300, "1e+300"},
      {1.5e300, "1.5e+300"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1.5e-7, "1.5e-07"},
      {9007199254740993.0, "9007199254740992.0"},  // the nearest double
      {100000000000000000000.0, "1e+20"},
      {0.30000000000000004, "0.30000000000000004"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {-2.5, "-2.5"},
      {INFINITY, "Inf"},
      {-INFINITY, "-Inf"},
      {5e-324, "4.94065645841247e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    std::string got = fd(c.v);
    // The comparison is on text, which tells "-0.0" from "0.0"; as doubles the two would be equal.
    EXPECT_EQ(got, c.want) << c.want;
  }
  // Every finite rendering reads back as the same double.
  for (double v : {0.1, 2.0 / 3.0, 1e-310, 123.456, 9007199254740993.0, -1e22}) {
    EXPECT_EQ(std::strtod(fd(v).c_str(), nullptr), v);
  }
}

TEST(ParseNumber, WholeText) {
  int64_t i = 0;
  double r = 0;
  // A type of 0 means the text as a whole is not a number. The i and r columns count only when the
  // type selects them. One past INT64_MAX turns into a float instead of wrapping, and 1e999
  // overflows to infinity although the word "inf" is refused.
  struct {
    const char* text;
    int type;
    int64_t i;
    double r;
  } cases[] = {
      {"12", OSTREL_TYPE_INTEGER, 12, 0},
      {"  -7  ", OSTREL_TYPE_INTEGER, -7, 0},
      {"+3", OSTREL_TYPE_INTEGER, 3, 0},
      {"9223372036854775807", OSTREL_TYPE_INTEGER, INT64_MAX, 0},
      {"-9223372036854775808", OSTREL_TYPE_INTEGER, INT64_MIN, 0},
      {"9223372036854775808", OSTREL_TYPE_FLOAT, 0, 9223372036854775808.0},
      {"1.5", OSTREL_TYPE_FLOAT, 0, 1.5},
      {".5", OSTREL_TYPE_FLOAT, 0, 0.5},
      {"5.", OSTREL_TYPE_FLOAT, 0, 5.0},
      {"1e3", OSTREL_TYPE_FLOAT, 0, 1000.0},
      {"-2.5E-2", OSTREL_TYPE_FLOAT, 0, -0.025},
      {"1e999", OSTREL_TYPE_FLOAT, 0, INFINITY},
      {"", 0, 0, 0},
      {"   ", 0, 0, 0},
      {"abc", 0, 0, 0},
      {"12abc", 0, 0, 0},
      {"0x10", 0, 0, 0},
      {"inf", 0, 0, 0},
      {"nan", 0, 0, 0},
      {"1e", 0, 0, 0},
      {".", 0, 0, 0},
      {"-", 0, 0, 0},
      {"1 2", 0, 0, 0},
  };
  for (const auto& c : cases) {
    // Clearing both outputs keeps a row from passing on a value left by the row before it.
    i = 0;
    r = 0;
    // A length of -1 means the text runs to its terminator.
    int t = ostrel::parseNumber(c.text, -1, &i, &r);
    EXPECT_EQ(t, c.type) << c.text;
    if (t == OSTREL_TYPE_INTEGER) {
      EXPECT_EQ(i, c.i) << c.text;
    }
    if (t == OSTREL_TYPE_FLOAT) {
      EXPECT_EQ(r, c.r) << c.text;
    }
  }
  // Length-bounded: bytes past n are not looked at.
  EXPECT_EQ(ostrel::parseNumber("12x", 2, &i, &r), OSTREL_TYPE_INTEGER);
  EXPECT_EQ(i, 12);
}

TEST(ParseNumber, Prefix) {
  int64_t i = -1;
  double r = -1;
  EXPECT_EQ(ostrel::parseNumericPrefix("12abc", -1, &i, &r), OSTREL_TYPE_INTEGER);
  EXPECT_EQ(i, 12);
  // The leading space is skipped and the scan stops at x, leaving 3.5e1, which is 35.
  EXPECT_EQ(ostrel::parseNumericPrefix(" 3.5e1x", -1, &i, &r), OSTREL_TYPE_FLOAT);
  EXPECT_EQ(r, 35.0);
  // An exponent without digits is dropped, so only the 1 is used and the result stays an integer.
  EXPECT_EQ(ostrel::parseNumericPrefix("1e+", -1, &i, &r), OSTREL_TYPE_INTEGER);
  EXPECT_EQ(i, 1);
  // With no digits at all the prefix parser still reports an integer, where parseNumber returns 0
  // for the same text. Since i held 1 from the call before, the 0 checked next must have been
  // written by this call.
  EXPECT_EQ(ostrel::parseNumericPrefix("abc", -1, &i, &r), OSTREL_TYPE_INTEGER);
  EXPECT_EQ(i, 0);
  EXPECT_EQ(ostrel::parseNumericPrefix("-", -1, &i, &r), OSTREL_TYPE_INTEGER);
  EXPECT_EQ(i, 0);
}

TEST(Affinity, OfDeclaredType) {
  // The order of the rules shows in names that fit several: INT anywhere wins over CHAR in
  // "CHARINT" and over FLOA in "FLOATING POINT". A name that fits no rule, such as "BOOLEAN", gets
  // numeric, while a null or empty one gets blob.
  struct {
    const char* decl;
    Affinity aff;
  } cases[] = {
      {nullptr, Affinity::kBlob},
      {"", Affinity::kBlob},
      {"INTEGER", Affinity::kInteger},
      {"bigint", Affinity::kInteger},
      {"VARCHAR(10)", Affinity::kText},
      {"clob", Affinity::kText},
      {"Text", Affinity::kText},
      {"BLOB", Affinity::kBlob},
      {"REAL", Affinity::kReal},
      {"float", Affinity::kReal},
      {"DOUBLE PRECISION", Affinity::kReal},
      {"NUMERIC", Affinity::kNumeric},
      {"DECIMAL(10,2)", Affinity::kNumeric},
      {"BOOLEAN", Affinity::kNumeric},
      {"FLOATING POINT", Affinity::kInteger},  // has INT
      {"CHARINT", Affinity::kInteger},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ostrel::affinityOfType(c.decl), c.aff) << (c.decl ? c.decl : "(null)");
  }
}

// The input is converted in place, so after the call the in field holds the result that type and
// text describe.
struct AffCase {
  Affinity aff;
  Value in;
  int type;
  std::string text;  // expected text form of the result
};

Value I(int64_t v) {
  Value x;
  x.setInt(v);
  return x;
}
Value R(double v) {
  Value x;
  x.setDouble(v);
  return x;
}
Value T(const char* z) {
  Value x;
  x.setText(z, -1);
  return x;
}
Value Bl(const char* z) {
  Value x;
  x.setBlob(z, int(std::strlen(z)));
  return x;
}

TEST(Affinity, Apply) {
  // Numeric affinity prefers an integer when nothing is lost: "3.0e+5" becomes 300000, but 1e19 is
  // beyond int64_t and stays a float. Text that is not wholly a number keeps its type, and a blob
  // is left alone even if its bytes are digits.
  AffCase cases[] = {
      {Affinity::kNumeric, T("12"), OSTREL_TYPE_INTEGER, "12"},
      {Affinity::kNumeric, T(" 12 "), OSTREL_TYPE_INTEGER, "12"},
      {Affinity::kNumeric, T("3.0e+5"), OSTREL_TYPE_INTEGER, "300000"},
      {Affinity::kNumeric, T("1.5"), OSTREL_TYPE_FLOAT, "1.5"},
      {Affinity::kNumeric, T("abc"), OSTREL_TYPE_TEXT, "abc"},
      {Affinity::kNumeric, T("0x10"), OSTREL_TYPE_TEXT, "0x10"},
      {Affinity::kNumeric, T("99999999999999999999"), OSTREL_TYPE_FLOAT, "1e+20"},
      {Affinity::kNumeric, R(3.0), OSTREL_TYPE_INTEGER, "3"},
      {Affinity::kNumeric, R(3.5), OSTREL_TYPE_FLOAT, "3.5"},
      {Affinity::kNumeric, R(1e19), OSTREL_TYPE_FLOAT, "1e+19"},
      {Affinity::kNumeric, Bl("12"), OSTREL_TYPE_BLOB, "12"},
      {Affinity::kInteger, T("-4"), OSTREL_TYPE_INTEGER, "-4"},
      {Affinity::kInteger, T("2.5"), OSTREL_TYPE_FLOAT, "2.5"},
      {Affinity::kReal, I(3), OSTREL_TYPE_FLOAT, "3.0"},
      {Affinity::kReal, T("7"), OSTREL_TYPE_FLOAT, "7.0"},
      {Affinity::kReal, T("x7"), OSTREL_TYPE_TEXT, "x7"},
      {Affinity::kText, I(42), OSTREL_TYPE_TEXT, "42"},
      {Affinity::kText, R(0.5), OSTREL_TYPE_TEXT, "0.5"},
      {Affinity::kText, R(30.0), OSTREL_TYPE_TEXT, "30.0"},
      {Affinity::kBlob, T("12"), OSTREL_TYPE_TEXT, "12"},
      {Affinity::kBlob, R(2.0), OSTREL_TYPE_FLOAT, "2.0"},
  };
  for (auto& c : cases) {
    // Asking for the text first does more than label failures: it makes a number cache its
    // rendering. The conversion must then not leave that text behind, as when 3.0 with "3.0"
    // cached becomes the integer 3 and has to read "3".
    std::string before = c.in.asText() ? c.in.asText() : "";
    c.in.applyAffinity(c.aff);
    EXPECT_EQ(c.in.type(), c.type) << before;
    const char* t = c.in.asText();
    EXPECT_EQ(std::string(t ? t : ""), c.text) << before;
  }
}

TEST(ValueConv, AccessorsAndText) {
  EXPECT_EQ(T("12abc").asInt64(), 12);
  EXPECT_EQ(T("abc").asInt64(), 0);
  EXPECT_EQ(T("2.9").asInt64(), 2);
  // Conversion to an integer cuts toward zero, giving -2 and not -3; the two values after it lie
  // outside the int64_t range and clamp to its ends.
  EXPECT_EQ(R(-2.9).asInt64(), -2);
  EXPECT_EQ(R(1e30).asInt64(), INT64_MAX);
  EXPECT_EQ(R(-1e30).asInt64(), INT64_MIN);
  EXPECT_EQ(T(" 1e2").asDouble(), 100.0);
  EXPECT_EQ(Value().asInt64(), 0);
  EXPECT_EQ(Value().asText(), nullptr);

  // The text of a number is cached but the value keeps its type.
  Value v = R(0.1);
  EXPECT_STREQ(v.asText(), "0.1");
  EXPECT_EQ(v.n(), 3);
  EXPECT_EQ(v.type(), OSTREL_TYPE_FLOAT);
  EXPECT_EQ(v.r(), 0.1);
  Value w = I(-5);
  EXPECT_STREQ(w.asText(), "-5");
  EXPECT_EQ(w.type(), OSTREL_TYPE_INTEGER);
  // The new number must discard the cached "-5", or the next asText would return stale text.
  w.setInt(7);
  EXPECT_STREQ(w.asText(), "7");

  Value nan;
  // A NaN is stored as NULL, so it does not appear as a float value.
  nan.setDouble(NAN);
  EXPECT_TRUE(nan.isNull());
}

TEST(ValueStorage, OwnedStaticEphemeral) {
  // The array has no terminator, and the text used below is only its first five bytes.
  char page[8] = {'h', 'e', 'l', 'l', 'o', '!', '!', '!'};
  Value e;
  e.setText(page, 5, Value::kEphemeral);
  EXPECT_EQ(e.storage(), Value::kEphemeral);
  EXPECT_EQ(e.z(), page);
  // textNul must copy: the byte after the text is not a NUL.
  EXPECT_TRUE(e.textNul());
  EXPECT_NE(e.z(), page);
  EXPECT_STREQ(e.z(), "hello");

  Value s;
  s.setText(page, 5, Value::kEphemeral);
  Value copy;
  copy.copyFrom(s);  // ephemeral: deep
  // Changing the source buffer shows who still points at it: copy keeps "hello", while s, which
  // only refers to page, now reads "Jello".
  page[0] = 'J';
  EXPECT_EQ(copy.sv(), "hello");
  EXPECT_EQ(s.sv(), "Jello");

  static const char kLit[] = "literal";
  Value lit;
  lit.setText(kLit, 7, Value::kStatic);
  Value shallow;
  shallow.copyFrom(lit);
  EXPECT_EQ(shallow.z(), kLit);  // static: referenced
  // Unlike copyFrom, the copy constructor duplicates static bytes too, and adds a terminator after
  // the seven characters.
  Value deep(lit);
  EXPECT_NE(deep.z(), kLit);  // copy constructor: owned
  EXPECT_EQ(deep.sv(), "literal");
  EXPECT_EQ(deep.z()[7], 0);

  // A value cut from itself.
  Value self = T("abcdef");
  // The source lies inside the buffer being overwritten, so the bytes must survive the move: three
  // characters from offset 2 of "abcdef" are "cde".
  self.setText(self.z() + 2, 3);
  EXPECT_EQ(self.sv(), "cde");
  EXPECT_EQ(self.z()[3], 0);

  // Reuse: an owned register overwritten with shorter text keeps its buffer.
  Value reg = T("a fairly long text value for the register");
  const char* buf = reg.z();
  reg.setText("short", 5);
  EXPECT_EQ(reg.z(), buf);

  Value z;
  ASSERT_TRUE(z.setZeroBlob(4));
  EXPECT_EQ(z.type(), OSTREL_TYPE_BLOB);
  // The explicit length is needed because the first byte is zero, and a plain C string read would
  // stop there.
  EXPECT_EQ(std::string(z.z(), 4), std::string(4, '\0'));

  // Moves leave the source NULL and keep the bytes.
  Value m = T("moved");
  Value m2(std::move(m));
  EXPECT_TRUE(m.isNull());
  EXPECT_EQ(m2.sv(), "moved");
}

int gFreed = 0;
// Passed to setExternal as the release function; it counts the call and then returns the memory to
// the allocator it came from.
void countingFree(void* p) {
  ++gFreed;
  ostrel3_free(p);
}

TEST(ValueStorage, ExternalIsFreedOnce) {
  gFreed = 0;
  {
    char* z = static_cast<char*>(ostrel3_malloc(4));
    std::memcpy(z, "abc", 4);
    Value v;
    v.setExternal(OSTREL_TYPE_TEXT, z, 3, countingFree);
    Value c;
    c.copyFrom(v);  // must not share the external bytes
    EXPECT_NE(c.z(), z);
    // Overwriting v must release the external bytes at once, and c must still hold "abc" from its
    // own copy.
    v.setInt(1);
    EXPECT_EQ(gFreed, 1);
    EXPECT_EQ(c.sv(), "abc");
  }
  // Both values are gone by now, and a count still at 1 shows that neither destructor freed the
  // bytes again.
  EXPECT_EQ(gFreed, 1);
  {
    char* z = static_cast<char*>(ostrel3_malloc(2));
    Value v;
    v.setExternal(OSTREL_TYPE_BLOB, z, 2, countingFree);
  }
  // Here nothing overwrote v, so its destructor made the one call that raises the count to 2.
  EXPECT_EQ(gFreed, 2);
}

TEST(ValueNumbers, CompareIntDouble) {
  EXPECT_EQ(ostrel::compareIntDouble(3, 3.0), 0);
  EXPECT_LT(ostrel::compareIntDouble(3, 3.5), 0);
  EXPECT_GT(ostrel::compareIntDouble(-3, -3.5), 0);
  // Converting INT64_MAX to double would round it up to 2^63 and make the two look equal, so the
  // comparison has to be exact.
  EXPECT_LT(ostrel::compareIntDouble(INT64_MAX, 9223372036854775808.0), 0);
  EXPECT_GT(ostrel::compareIntDouble(INT64_MIN, -1e300), 0);
  // 2^53 + 1 is not representable: the integer is larger than the double 2^53.
  EXPECT_GT(ostrel::compareIntDouble(9007199254740993, 9007199254740992.0), 0);
  int64_t out;
  EXPECT_TRUE(ostrel::doubleIsExactInt(-0.0, &out));
  EXPECT_EQ(out, 0);
  // 2^63 is one more than INT64_MAX and is refused, while -2^63 is exactly INT64_MIN and is
  // accepted.
  EXPECT_FALSE(ostrel::doubleIsExactInt(9223372036854775808.0, &out));
  EXPECT_TRUE(ostrel::doubleIsExactInt(-9223372036854775808.0, &out));
  EXPECT_EQ(out, INT64_MIN);
}

}  // namespace
