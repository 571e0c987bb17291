// Arithmetic, comparison with affinity, CAST and integer coercion, as tables of cases with
// hand-written expectations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vm/vmvalue.h"

namespace ostrel {
namespace {

// I, F, T, Bl and N build integer, float, text, blob and NULL operands, which keeps each table row
// on one line.
Value I(int64_t v) {
  Value x;
  x.setInt(v);
  return x;
}
Value F(double v) {
  Value x;
  x.setDouble(v);
  return x;
}
Value T(const char* s) {
  Value x;
  // The length runs to the first zero byte, so a literal with an embedded zero would be cut short
  // there.
  x.setText(s, int(std::char_traits<char>::length(s)));
  return x;
}
Value Bl(const char* s) {
  Value x;
  x.setBlob(s, int(std::char_traits<char>::length(s)));
  return x;
}
Value N() {
  return Value();
}

// A readable rendering of a value with its type, for comparing results.
std::string show(const Value& v) {
  switch (v.type()) {
    case OSTREL_TYPE_NULL:
      return "NULL";
    case OSTREL_TYPE_INTEGER:
      return "i:" + std::to_string(v.i());
    case OSTREL_TYPE_FLOAT: {
      char buf[48];
      int n = formatDouble(v.r(), buf);
      return "f:" + std::string(buf, size_t(n));
    }
    case OSTREL_TYPE_TEXT:
      return "t:" + std::string(v.sv());
    default:
      return "b:" + std::string(v.sv());
  }
}

// Operands and the expected rendering in the form that show() produces.
struct ArithCase {
  ArithOp op;
  Value a, b;
  const char* want;
};

// Integer results that leave the 64-bit range become floats: INT64_MIN / -1 is 2^63, one past
// INT64_MAX. Integer division truncates toward zero, so -7 / 2 is -3, and a zero divisor gives
// NULL. Remainder drops fractions first but keeps the float type: 5.5 and 2 give 5 % 2 = 1, shown
// as 1.0. INT64_MIN % -1 has to be 0 although the plain C++ expression is undefined.
TEST(VmArithmetic, Table) {
  const ArithCase cases[] = {
      {ArithOp::kAdd, I(2), I(3), "i:5"},
      {ArithOp::kAdd, I(2), F(0.5), "f:2.5"},
      {ArithOp::kAdd, I(INT64_MAX), I(1), "f:9.223372036854776e+18"},
      {ArithOp::kSubtract, I(INT64_MIN), I(1), "f:-9.223372036854776e+18"},
      {ArithOp::kMultiply, I(INT64_MAX), I(2), "f:1.8446744073709552e+19"},
      {ArithOp::kMultiply, I(-4), I(5), "i:-20"},
      {ArithOp::kDivide, I(7), I(2), "i:3"},
      {ArithOp::kDivide, I(-7), I(2), "i:-3"},
      {ArithOp::kDivide, F(7), I(2), "f:3.5"},
      {ArithOp::kDivide, I(7), I(0), "NULL"},
      {ArithOp::kDivide, F(7), F(0), "NULL"},
      {ArithOp::kDivide, I(INT64_MIN), I(-1), "f:9.223372036854776e+18"},
      {ArithOp::kRemainder, I(7), I(3), "i:1"},
      {ArithOp::kRemainder, I(-7), I(3), "i:-1"},
      {ArithOp::kRemainder, I(7), I(0), "NULL"},
      {ArithOp::kRemainder, I(INT64_MIN), I(-1), "i:0"},
      {ArithOp::kRemainder, F(5.5), I(2), "f:1.0"},
      {ArithOp::kAdd, N(), I(1), "NULL"},
      {ArithOp::kMultiply, I(1), N(), "NULL"},
      // Text takes the value of its numeric prefix.
      {ArithOp::kAdd, T("3abc"), I(1), "i:4"},
      {ArithOp::kAdd, T("abc"), I(1), "i:1"},
      {ArithOp::kAdd, T(" 2.5"), I(1), "f:3.5"},
      {ArithOp::kMultiply, Bl("6"), I(7), "i:42"},
  };
  for (const ArithCase& c : cases) {
    // A fresh result for each row, so a value left by the previous row cannot satisfy this one.
    Value out;
    arithmetic(c.op, c.a, c.b, &out);
    EXPECT_EQ(show(out), c.want) << show(c.a) << " op" << int(c.op) << " " << show(c.b);
  }
}

// The output is also the left operand, so both operands must be read before the result is written.
TEST(VmArithmetic, ResultMayOverwriteAnOperand) {
  Value a = I(40);
  Value b = I(2);
  arithmetic(ArithOp::kAdd, a, b, &a);
  EXPECT_EQ(show(a), "i:42");
}

TEST(VmArithmetic, ConcatRendersNumbersAndPropagatesNull) {
  // One scratch string serves every call below, so leftovers from an earlier concatenation must
  // not show up in a later result.
  std::string scratch;
  struct {
    Value a, b;
    const char* want;
  } cases[] = {
      {T("ab"), T("cd"), "t:abcd"}, {I(1), F(2.0), "t:12.0"}, {F(0.1), T("x"), "t:0.1x"},
      {T("x"), N(), "NULL"},        {N(), N(), "NULL"},       {Bl("b"), I(-3), "t:b-3"},
  };
  for (auto& c : cases) {
    Value out;
    // A failed concatenation ends the test here, because its output would mean nothing.
    ASSERT_TRUE(concatValues(c.a, c.b, scratch, &out));
    EXPECT_EQ(show(out), c.want);
  }
  // The result register may be an operand.
  Value a = T("left");
  Value b = T("right");
  ASSERT_TRUE(concatValues(a, b, scratch, &a));
  EXPECT_EQ(show(a), "t:leftright");
  // Long operands, and the other operand as the result; empty text stays text.
  std::string longText(300, 'x');
  Value l = T(longText.c_str());
  Value r = I(INT64_MIN);
  // Here the result replaces the right operand, which must still be readable after the left one
  // has been handled.
  ASSERT_TRUE(concatValues(l, r, scratch, &r));
  EXPECT_EQ(show(r), "t:" + longText + "-9223372036854775808");
  ASSERT_TRUE(concatValues(r, r, scratch, &r));
  // INT64_MIN takes 20 characters, a sign and 19 digits, so r held 300 + 20 = 320 and doubling it
  // gives 640. All three arguments are the same object in this call.
  EXPECT_EQ(r.n(), 2 * int(longText.size() + 20));
  Value e1 = T(""), e2 = T("");
  ASSERT_TRUE(concatValues(e1, e2, scratch, &e1));
  EXPECT_EQ(show(e1), "t:");
}

// Shift counts at or beyond 64 are undefined in C++, so they need defined results: a left shift by
// 64 gives 0, and a right shift of a negative number by 100 gives -1. In binary, 12 & 10 is 1100 &
// 1010 = 1000, which is 8.
TEST(VmArithmetic, BitsShiftsAndNegation) {
  Value out;
  bitOperation(BitOp::kAnd, I(12), I(10), &out);
  EXPECT_EQ(show(out), "i:8");
  bitOperation(BitOp::kOr, I(12), I(3), &out);
  EXPECT_EQ(show(out), "i:15");
  bitOperation(BitOp::kShiftLeft, I(1), I(62), &out);
  EXPECT_EQ(show(out), "i:4611686018427387904");
  bitOperation(BitOp::kShiftLeft, I(1), I(64), &out);
  EXPECT_EQ(show(out), "i:0");
  bitOperation(BitOp::kShiftLeft, I(8), I(-2), &out);  // negative count shifts right
  EXPECT_EQ(show(out), "i:2");
  bitOperation(BitOp::kShiftRight, I(-8), I(100), &out);  // sign kept
  EXPECT_EQ(show(out), "i:-1");
  bitOperation(BitOp::kShiftRight, I(-8), I(1), &out);
  EXPECT_EQ(show(out), "i:-4");
  bitOperation(BitOp::kAnd, N(), I(1), &out);
  EXPECT_EQ(show(out), "NULL");

  // The positive counterpart, 2^63, does not fit in 64 bits, so negation switches to a float.
  Value v = I(INT64_MIN);
  negateValue(v);
  EXPECT_EQ(show(v), "f:9.223372036854776e+18");
  v = T("12");
  negateValue(v);
  EXPECT_EQ(show(v), "i:-12");
  v = N();
  negateValue(v);
  EXPECT_EQ(show(v), "NULL");
}

// Truth has three outcomes: -1 for NULL, 0 for false, 1 for true. Fractions count, so 0.25 and
// "0.5" are true and must not be truncated to 0 first. Text is judged by its numeric prefix, which
// makes "abc" false.
TEST(VmLogic, Truth) {
  EXPECT_EQ(valueTruth(N()), -1);
  EXPECT_EQ(valueTruth(I(0)), 0);
  EXPECT_EQ(valueTruth(I(-1)), 1);
  EXPECT_EQ(valueTruth(F(0.0)), 0);
  EXPECT_EQ(valueTruth(F(0.25)), 1);
  EXPECT_EQ(valueTruth(T("1abc")), 1);
  EXPECT_EQ(valueTruth(T("abc")), 0);
  EXPECT_EQ(valueTruth(T("0.5")), 1);
}

struct CmpCase {
  Value a, b;
  // Zero means no affinity. In the rows below, 'B' compares as text, 'C', 'D' and 'E' read numeric
  // text as numbers, and 'A' converts nothing.
  char aff;
  int want;  // sign
};

// Reduces a comparison result to -1, 0 or 1, so the expectations rely on its sign and not on its
// size.
int sign(int x) {
  return x < 0 ? -1 : x > 0 ? 1 : 0;
}

// The literal 9223372036854775807.0 rounds to 2^63, one more than INT64_MAX. Converting the
// integer to a double would round it to the same value and report a false tie, so the expected -1
// demands an exact comparison.
TEST(VmCompare, AffinityDecidesMixedComparisons) {
  const CmpCase cases[] = {
      // No affinity: numbers sort before text.
      {I(10), T("10"), 0, -1},
      {T("10"), I(10), 'A', 1},
      // Numeric affinity reads text that is wholly a number as that number.
      {I(10), T("10"), 'C', 0},
      {T("10.0"), I(10), 'D', 0},
      {T(" 9 "), I(10), 'C', -1},
      {T("10"), T("9"), 'C', 1},  // both converted: 10 > 9
      {T("10"), T("9"), 0, -1},   // as text: "10" < "9"
      {T("abc"), I(5), 'C', 1},   // not a number: stays text
      {T("1e3"), I(1000), 'E', 0},
      // TEXT affinity renders numbers as text.
      {I(10), T("10"), 'B', 0},
      {I(9), T("10"), 'B', 1},
      {F(1.5), T("1.5"), 'B', 0},
      // Integers and floats compare by value.
      {I(3), F(3.0), 0, 0},
      {I(INT64_MAX), F(9223372036854775807.0), 0, -1},
      // NULL sorts first; blobs last.
      {N(), I(1), 0, -1},
      {Bl("a"), T("z"), 0, 1},
  };
  for (const CmpCase& c : cases) {
    EXPECT_EQ(sign(compareWithAffinity(c.a, c.b, c.aff, nullptr)), c.want)
        << show(c.a) << " vs " << show(c.b) << " aff " << (c.aff ? c.aff : '0');
  }
}

// The two calls convert opposite sides: 'C' reads the text in a as a number, 'B' renders the
// integer in b as text. Neither converted form may remain in the caller's value.
TEST(VmCompare, AffinityLeavesOperandsUnchanged) {
  Value a = T("10");
  Value b = I(10);
  EXPECT_EQ(compareWithAffinity(a, b, 'C', nullptr), 0);
  EXPECT_EQ(show(a), "t:10");
  EXPECT_EQ(compareWithAffinity(b, a, 'B', nullptr), 0);
  EXPECT_EQ(show(b), "i:10");
}

// With no collation given, case matters; the other two make case and trailing spaces irrelevant.
TEST(VmCompare, CollationAppliesToText) {
  EXPECT_NE(compareWithAffinity(T("ABC"), T("abc"), 0, nullptr), 0);
  EXPECT_EQ(compareWithAffinity(T("ABC"), T("abc"), 0, collationNocase()), 0);
  EXPECT_EQ(compareWithAffinity(T("x  "), T("x"), 0, collationRtrim()), 0);
}

struct CastCase {
  Value v;
  char aff;
  const char* want;
};

// CAST accepts a numeric prefix, or 0 when there is none, whereas a comparison keeps "abc" as
// text. 'D' truncates toward zero and clamps at the integer limits, so 1e300 becomes INT64_MAX.
// 'C' picks the type by value: "3.0" gives integer 3, while "3.5" and the too large "1e20" stay
// floats.
TEST(VmCast, Table) {
  const CastCase cases[] = {
      {T("12abc"), 'D', "i:12"},
      {T("abc"), 'D', "i:0"},
      {T("3.9"), 'D', "i:3"},
      {T("-1e3"), 'D', "i:-1000"},
      {F(-3.9), 'D', "i:-3"},
      {F(1e300), 'D', "i:9223372036854775807"},
      {F(-1e300), 'D', "i:-9223372036854775808"},
      {T("2.5x"), 'E', "f:2.5"},
      {I(3), 'E', "f:3.0"},
      {T("x"), 'E', "f:0.0"},
      {T("3.0"), 'C', "i:3"},
      {T("3.5"), 'C', "f:3.5"},
      {T("1e20"), 'C', "f:1e+20"},
      {T("abc"), 'C', "i:0"},
      {F(2.5), 'C', "f:2.5"},
      {I(7), 'B', "t:7"},
      {F(0.5), 'B', "t:0.5"},
      {Bl("hi"), 'B', "t:hi"},
      {T("hi"), 'A', "b:hi"},
      {I(42), 'A', "b:42"},
      {N(), 'D', "NULL"},
      {N(), 'B', "NULL"},
  };
  std::string scratch;
  for (const CastCase& c : cases) {
    // The cast works in place, so it gets a copy and c.v stays intact for the failure message.
    Value v = c.v;
    ASSERT_TRUE(castValue(v, c.aff, scratch));
    EXPECT_EQ(show(v), c.want) << show(c.v) << " AS " << c.aff;
  }
}

// Stricter than CAST: the value must be exactly an integer. Surrounding spaces and exponents pass,
// so "1e2" gives 100, but 5.5 is not truncated, "5x" is not cut to its prefix, and 1e19, above
// 2^63, is not clamped. A blob is refused even when its bytes are digits.
TEST(VmCast, MustBeInt) {
  struct {
    Value v;
    bool ok;
    int64_t want;
  } cases[] = {
      {I(5), true, 5},       {F(5.0), true, 5},   {T(" 17 "), true, 17},
      {T("1e2"), true, 100}, {F(5.5), false, 0},  {T("5x"), false, 0},
      {N(), false, 0},       {Bl("5"), false, 0}, {F(1e19), false, 0},
  };
  for (auto& c : cases) {
    Value v = c.v;
    // Taken before the call, because mustBeInt changes its argument on success.
    std::string before = show(v);
    EXPECT_EQ(mustBeInt(v), c.ok) << before;
    if (c.ok) {
      EXPECT_EQ(show(v), "i:" + std::to_string(c.want));
    } else {
      EXPECT_EQ(show(v), before);  // unchanged when it cannot be made an integer
    }
  }
}

}  // namespace
}  // namespace ostrel

// Number-to-text conversions, against the plain formatted-print renderings they replace: the
// bytes must not change. Integers cover every digit count and both ends of the range; floats
// cover the fast paths (integral, short shortest form), their borders (1e15, normal versus
// subnormal, exponent layout changes at 1e-5 and 1e15) and random bit patterns.
namespace ostrel {
namespace {

// Finds the shortest of 15, 16 or 17 significant digits that reads back as the same double; 17
// always suffice. For 0.1, 15 digits do. For 0.1 + 0.2, both 15 and 16 digits print 0.3, which is
// a different double, so the result is 0.30000000000000004.
std::string referenceDouble(double v) {
  char buf[40];
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Inf" : "Inf";
  int n = 0;
  for (int prec = 15; prec <= 17; ++prec) {
    n = std::snprintf(buf, 33, "%.*g", prec, v);
    if (prec == 17 || std::strtod(buf, nullptr) == v) break;
  }
  std::string s(buf, size_t(n));
  // An integral value prints without a point, so "3" becomes "3.0" and still reads as a float.
  // Exponent forms such as "1e+20" are left alone.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string formatted(double v) {
  char buf[40];
  int n = formatDouble(v, buf);
  // The returned length must agree with the terminating zero byte. EXPECT is used because ASSERT
  // cannot appear in a function that returns a value.
  EXPECT_EQ(size_t(n), std::strlen(buf));
  return std::string(buf, size_t(n));
}

// An xorshift generator that updates its state in place. The state must start nonzero, since zero
// would stay zero forever. Fixed seeds make each run produce the same cases.
uint64_t nextRandom(uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

TEST(NumberText, IntegersAsDecimal) {
  std::vector<int64_t> cases = {0,   1,    -1,        9,         10,           99,
                                100, -100, INT64_MAX, INT64_MIN, INT64_MIN + 1};
  int64_t p = 1;
  // p runs from 10 to 10^18, the largest power of ten that fits; one more step would overflow. Its
  // neighbours straddle each change in digit count, such as 999, 1000 and 1001.
  for (int d = 1; d < 19; ++d) {
    p *= 10;
    cases.insert(cases.end(), {p - 1, p, p + 1, -(p - 1), -p, -(p + 1)});
  }
  uint64_t s = 88172645463325252ull;
  for (int i = 0; i < 20000; ++i) {
    uint64_t r = nextRandom(s);
    // Raw 64-bit values mostly have 19 digits, so shifting by a random 0 to 63 bits spreads cases
    // over the shorter lengths too.
    cases.push_back(int64_t(r >> (r & 63)));
    cases.push_back(int64_t(r));
  }
  for (int64_t v : cases) {
    char want[40];
    std::snprintf(want, sizeof want, "%lld", static_cast<long long>(v));
    char got[40];
    int n = formatInt64(v, got);
    ASSERT_STREQ(got, want);
    ASSERT_EQ(size_t(n), std::strlen(want));
  }
}

// The list includes both sides of the border between the smallest normal double,
// 2.2250738585072014e-308, and the subnormals, down to the smallest, 5e-324.
TEST(NumberText, FloatsAsBefore) {
  std::vector<double> cases = {0.0,
                               -0.0,
                               1.0,
                               -1.0,
                               0.5,
                               1.5,
                               0.1,
                               0.2,
                               0.3,
                               0.1 + 0.2,
                               1.0 / 3,
                               2.0 / 3,
                               1e15,
                               1e15 - 1,
                               1e15 + 1,
                               999999999999999.9,
                               1e16,
                               1e17,
                               123456789012345.6,
                               0.0001,
                               0.00001,
                               0.000123,
                               1.5e-5,
                               1e-4,
                               9.99999999999999e-5,
                               1e21,
                               1e22,
                               1e100,
                               1e-100,
                               1.5e300,
                               1e308,
                               1.7976931348623157e308,
                               2.2250738585072014e-308,
                               2.2250738585072009e-308,
                               5e-324,
                               1e-310,
                               4503599627370496.5,
                               9007199254740993.0,
                               -123.456,
                               3.14159,
                               100.25,
                               1e-7,
                               12345e-300};
  for (int i = 0; i < 1000; ++i) cases.push_back(i * 1.5);
  for (int i = 1; i < 1000; ++i) cases.push_back(1.0 / i);
  // Each power of ten comes with its nearest doubles on both sides. Just below 1, for example, 15
  // digits would round to 1, so more digits are needed. The range starts among the subnormals, and
  // even 1.5e308 stays finite.
  for (int e = -320; e <= 308; ++e) {
    double b = std::pow(10.0, e);
    cases.insert(cases.end(), {b, std::nextafter(b, 0.0), std::nextafter(b, INFINITY), 1.5 * b});
  }
  uint64_t s = 0x9e3779b97f4a7c15ull;
  for (int i = 0; i < 100000; ++i) {
    uint64_t bits = nextRandom(s);
    double v;
    // Copying the bits gives any sign and exponent, including NaN patterns, which the loop below
    // skips.
    std::memcpy(&v, &bits, sizeof v);
    cases.push_back(v);
    // Short decimals too: the common case of stored data.
    cases.push_back(double(int64_t(bits % 2000000) - 1000000) / 1000.0);
    // The shift leaves 44 bits, so the values run from 0 to about 175921.86 with up to eight
    // decimals.
    cases.push_back(double(int64_t(bits >> 20)) / 1e8);
    // Magnitudes up to 0.001, around the point below 1e-4 where %g changes from fixed to exponent
    // notation.
    cases.push_back(double(int64_t(bits % 20000000) - 10000000) / 1e7 * 1e-3);
  }
  for (double v : cases) {
    if (std::isnan(v)) continue;
    // Hexadecimal output identifies the failing double exactly, without relying on the decimal
    // conversion under test.
    ASSERT_EQ(formatted(v), referenceDouble(v)) << std::hexfloat << v;
  }
  EXPECT_EQ(formatted(NAN), "NaN");
}

}  // namespace
}  // namespace ostrel
