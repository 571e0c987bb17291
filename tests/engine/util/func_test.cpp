// Built-in SQL functions through the VM's entry points (callScalar, aggStep, aggFinal), and
// the registry's lookup rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "util/random.h"
#include "vm/func.h"

namespace {

using ostrel::Value;

// I, R, T, B and N each build a Value of one storage class, so the test tables below can write
// arguments and expected results as literals.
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
Value T(const std::string& s) {
  Value x;
  x.setText(s.data(), int(s.size()));
  return x;
}
// The length is passed explicitly, so zero bytes inside the string count as data:
// B(std::string("\x00\xff", 2)) is a two-byte blob, which quote() must print as X'00FF'.
Value B(const std::string& s) {
  Value x;
  x.setBlob(s.data(), int(s.size()));
  return x;
}
// A default-constructed Value is NULL.
Value N() {
  return Value();
}

// Renders the type along with the content, so comparing two rendered strings checks both: integer
// 3 gives "int 3" and text 3 gives "text '3'", which differ. Doubles are compared as formatDouble
// prints them, not bit by bit.
std::string show(const Value& v0) {
  Value v(v0);
  switch (v.type()) {
    case OSTREL_TYPE_NULL:
      return "NULL";
    case OSTREL_TYPE_INTEGER:
      return "int " + std::to_string(v.i());
    case OSTREL_TYPE_FLOAT: {
      char buf[40];
      ostrel::formatDouble(v.r(), buf);
      return std::string("real ") + buf;
    }
    case OSTREL_TYPE_TEXT:
      return "text '" + std::string(v.sv()) + "'";
    default: {
      std::string s = "blob x'";
      // The loop variable is unsigned so that the shift and the mask both yield an index from 0 to
      // 15. Byte 0xab gives h[10] and h[11], "ab"; as a negative signed char it would index before
      // the table.
      for (unsigned char c : v.sv()) {
        static const char* h = "0123456789abcdef";
        s += h[c >> 4];
        s += h[c & 15];
      }
      return s + "'";
    }
  }
}

// One registry, built on first use and shared by the tests that only look up built-ins. Tests that
// add or replace functions make their own registry, so an override cannot leak into another test.
ostrel::FunctionRegistry& registry() {
  static ostrel::FunctionRegistry r;
  return r;
}

struct Outcome {
  Value value;
  ostrel::Status status;
};

// Finds the definition by name and argument count, then runs it through callScalar. args is taken
// by value and owns the arguments for the whole call; ptrs points into it, so args must not be
// resized once ptrs is filled.
Outcome call(const char* name, std::vector<Value> args, const ostrel::Collation* coll = nullptr) {
  const ostrel::FuncDef* def = registry().find(name, int(args.size()));
  EXPECT_NE(def, nullptr) << name;
  Outcome o;
  // The ASSERT macros of gtest need a function returning void, so the check above only records the
  // failure, and this return keeps the null definition from being used. The value is then still
  // NULL.
  if (!def) return o;
  std::vector<Value*> ptrs;
  for (auto& a : args) ptrs.push_back(&a);
  o.status = ostrel::callScalar(def, ptrs.data(), int(ptrs.size()), &o.value, nullptr, coll);
  return o;
}

// The type of want matters as much as its value: abs() of the text '-3' must give the real 3.0,
// not the integer 3.
struct ScalarCase {
  const char* name;
  std::vector<Value> args;
  Value want;
};

TEST(Builtins, ScalarTable) {
  const std::string utf = "h\xc3\xa9llo";  // 5 characters, 6 bytes
  // In the substr rows, position 0 lies just before the first character and still uses up one of
  // the count: ('abc', 0, 2) covers positions 0 and 1 and gives 'a'. A start of -7 in six
  // characters is also position 0, so a count of 3 gives 'ab'. A negative count takes the
  // characters before the start: (4, -2) gives positions 2 and 3, 'bc'. The second argument of
  // trim is a set of whole characters: U+00E8 must not trim U+00E9, though both start with byte
  // 0xc3.
  std::vector<ScalarCase> cases = {
      {"abs", {I(-5)}, I(5)},
      {"abs", {R(-2.5)}, R(2.5)},
      {"abs", {N()}, N()},
      {"abs", {T("-3")}, R(3.0)},
      {"char", {I(72), I(105), I(0x20ac)}, T("Hi\xe2\x82\xac")},
      {"char", {}, T("")},
      {"coalesce", {N(), N(), I(3), I(4)}, I(3)},
      {"coalesce", {N(), N()}, N()},
      {"ifnull", {N(), T("x")}, T("x")},
      {"ifnull", {I(1), T("x")}, I(1)},
      {"iif", {I(1), T("yes"), T("no")}, T("yes")},
      {"iif", {T("0"), T("yes"), T("no")}, T("no")},
      {"iif", {N(), T("yes"), T("no")}, T("no")},
      {"iif", {R(0.5), T("yes"), T("no")}, T("yes")},
      {"glob", {T("a*"), T("abc")}, I(1)},
      {"glob", {T("A*"), T("abc")}, I(0)},
      {"glob", {N(), T("abc")}, N()},
      {"like", {T("A%"), T("abc")}, I(1)},
      {"like", {T("a\\_c"), T("a_c"), T("\\")}, I(1)},
      {"like", {T("a\\_c"), T("abc"), T("\\")}, I(0)},
      {"like", {T("%"), N()}, N()},
      {"hex", {B("\x01\xab")}, T("01AB")},
      {"hex", {T("hi")}, T("6869")},
      {"hex", {I(12)}, T("3132")},
      {"hex", {N()}, T("")},
      {"instr", {T("hello"), T("ll")}, I(3)},
      {"instr", {T(utf), T("l")}, I(3)},  // characters, not bytes
      {"instr", {B("\x01\x02\x03"), B("\x03")}, I(3)},
      {"instr", {T("abc"), T("")}, I(1)},
      {"instr", {T("abc"), T("z")}, I(0)},
      {"instr", {N(), T("z")}, N()},
      {"length", {T(utf)}, I(5)},
      {"length", {B(utf)}, I(6)},
      {"length", {I(-123)}, I(4)},
      {"length", {R(1.5)}, I(3)},
      {"length", {N()}, N()},
      {"lower", {T("AbC\xc3\x89")}, T("abc\xc3\x89")},  // ASCII only
      {"upper", {T("abc\xc3\xa9")}, T("ABC\xc3\xa9")},
      {"upper", {N()}, N()},
      {"ltrim", {T("  x  ")}, T("x  ")},
      {"rtrim", {T("  x  ")}, T("  x")},
      {"trim", {T("  x  ")}, T("x")},
      {"trim", {T("xxhixx"), T("x")}, T("hi")},
      {"trim", {T("abchicba"), T("cab")}, T("hi")},
      {"trim", {T("\xc3\xa9hi\xc3\xa9"), T("\xc3\xa9")}, T("hi")},
      {"trim", {T("\xc3\xa9hi\xc3\xa9"), T("\xc3\xa8")}, T("\xc3\xa9hi\xc3\xa9")},
      {"rtrim", {T("x\t")}, T("x\t")},  // the default set is the blank alone
      {"trim", {N()}, N()},
      {"max", {I(1), R(2.5), I(2)}, R(2.5)},
      {"max", {T("a"), I(99)}, T("a")},  // text sorts after numbers
      {"max", {I(1), N()}, N()},
      {"min", {I(3), R(2.5), I(7)}, R(2.5)},
      {"min", {B("a"), T("b")}, T("b")},
      {"nullif", {I(1), I(1)}, N()},
      {"nullif", {I(1), R(1.0)}, N()},
      {"nullif", {I(1), I(2)}, I(1)},
      {"nullif", {I(1), T("1")}, I(1)},
      {"quote", {T("it's")}, T("'it''s'")},
      {"quote", {I(-7)}, T("-7")},
      {"quote", {R(0.1)}, T("0.1")},
      {"quote", {R(30.0)}, T("30.0")},
      {"quote", {R(1e300)}, T("1e+300")},
      {"quote", {R(INFINITY)}, T("9.0e+999")},
      {"quote", {R(-INFINITY)}, T("-9.0e+999")},
      {"quote", {B(std::string("\x00\xff", 2))}, T("X'00FF'")},
      {"quote", {B("")}, T("X''")},
      {"quote", {N()}, T("NULL")},
      {"replace", {T("aXbXc"), T("X"), T("--")}, T("a--b--c")},
      {"replace", {T("abc"), T(""), T("z")}, T("abc")},
      {"replace", {T("aaa"), T("aa"), T("b")}, T("ba")},
      {"replace", {I(1000), T("0"), T("1")}, T("1111")},
      {"replace", {T("abc"), N(), T("z")}, N()},
      {"round", {R(2.5)}, R(3.0)},
      {"round", {R(-2.5)}, R(-3.0)},
      {"round", {R(0.49999999999999994)}, R(0.0)},
      {"round", {R(-0.4)}, R(0.0)},
      {"round", {R(-0.004), I(2)}, R(0.0)},
      {"round", {R(1.125), I(2)}, R(1.13)},  // an exact tie: away from zero
      {"round", {R(-1.125), I(2)}, R(-1.13)},
      {"round", {R(2.675), I(2)}, R(2.68)},  // rounds the shortest decimal form, 2.675
      {"round", {R(9.995), I(2)}, R(10.0)},
      {"round", {R(9.5), I(0)}, R(10.0)},
      {"round", {R(99.95), I(1)}, R(100.0)},
      {"round", {I(7)}, R(7.0)},
      {"round", {T("3.7")}, R(4.0)},
      {"round", {R(1.23456), I(-2)}, R(1.0)},
      {"round", {R(1.5), N()}, N()},
      {"round", {N()}, N()},
      {"round", {R(1e300), I(2)}, R(1e300)},
      {"substr", {T("abcdef"), I(2)}, T("bcdef")},
      {"substr", {T("abcdef"), I(2), I(3)}, T("bcd")},
      {"substr", {T("abc"), I(0), I(2)}, T("a")},
      {"substr", {T("abc"), I(0), I(1)}, T("")},
      {"substr", {T("abcdef"), I(-2)}, T("ef")},
      {"substr", {T("abcdef"), I(-2), I(1)}, T("e")},
      {"substr", {T("abcdef"), I(-10), I(3)}, T("")},
      {"substr", {T("abcdef"), I(-7), I(3)}, T("ab")},
      {"substr", {T("abcdef"), I(-10)}, T("abcdef")},
      {"substr", {T("abcdef"), I(0)}, T("abcdef")},
      {"substr", {T("abcdef"), I(4), I(-2)}, T("bc")},
      {"substr", {T("abcdef"), I(2), I(-5)}, T("a")},
      {"substr", {T("abcdef"), I(10)}, T("")},
      {"substr", {T("abcdef"), I(3), I(100)}, T("cdef")},
      {"substr", {T(utf), I(2), I(2)}, T("\xc3\xa9l")},
      {"substr", {B("\x01\x02\x03"), I(2), I(1)}, B("\x02")},
      {"substr", {I(12345), I(2), I(2)}, T("23")},
      {"substr", {N(), I(1)}, N()},
      {"substr", {T("abc"), N()}, N()},
      {"substring", {T("abc"), I(2)}, T("bc")},
      {"typeof", {I(1)}, T("integer")},
      {"typeof", {R(1)}, T("real")},
      {"typeof", {T("1")}, T("text")},
      {"typeof", {B("1")}, T("blob")},
      {"typeof", {N()}, T("null")},
      {"unicode", {T("\xe2\x82\xac")}, I(0x20ac)},
      {"unicode", {T("")}, N()},
      {"unicode", {N()}, N()},
      {"zeroblob", {I(3)}, B(std::string(3, '\0'))},
      {"zeroblob", {I(-1)}, B("")},
      {"printf", {T("%d-%s-%.2f"), I(7), T("x"), R(1.005)}, T("7-x-1.00")},
      {"printf", {T("%5.1f|%-4d|%q"), R(3.14159), I(3), T("a'b")}, T("  3.1|3   |a''b")},
      {"printf", {T("%s %s"), T("only")}, T("only ")},
      {"printf", {N(), I(1)}, N()},
      {"format", {T("%03d"), I(5)}, T("005")},
      {"changes", {}, I(0)},
      {"last_insert_rowid", {}, I(0)},
  };
  for (auto& c : cases) {
    // The description is built before the call because the arguments are moved into call() and may
    // no longer be read afterwards.
    std::string desc = c.name;
    desc += "(";
    for (size_t i = 0; i < c.args.size(); ++i) desc += (i ? ", " : "") + show(c.args[i]);
    desc += ")";
    Outcome o = call(c.name, std::move(c.args));
    // EXPECT rather than ASSERT, so one wrong row does not hide the results of the rows after it.
    EXPECT_TRUE(o.status.isOk()) << desc << ": " << o.status.message();
    EXPECT_EQ(show(o.value), show(c.want)) << desc;
  }
}

// Checks the code and the exact message of each failure, and that the result stays NULL, so that a
// caller never sees a partial value next to an error.
TEST(Builtins, ScalarErrors) {
  // abs(INT64_MIN) has no integer result, since 9223372036854775808 is one more than INT64_MAX.
  // coalesce with one argument is found by the registry and refused only by callScalar, which is
  // why call() can be used here: a failed lookup would itself fail the test.
  struct {
    const char* name;
    std::vector<Value> args;
    int code;
    const char* msg;
  } cases[] = {
      {"abs", {I(INT64_MIN)}, OSTREL_RC_ERROR, "integer overflow"},
      {"like",
       {T("a"), T("a"), T("xy")},
       OSTREL_RC_ERROR,
       "ESCAPE expression must be a single character"},
      {"like",
       {T(std::string(60000, '%')), T("a")},
       OSTREL_RC_ERROR,
       "LIKE or GLOB pattern too complex"},
      {"zeroblob", {I(2000000000)}, OSTREL_RC_TOOBIG, "string or blob too big"},
      {"randomblob", {I(2000000000)}, OSTREL_RC_TOOBIG, "string or blob too big"},
      {"coalesce", {I(1)}, OSTREL_RC_ERROR, "wrong number of arguments to function coalesce()"},
      {"printf", {T("%2000000000d"), I(1)}, OSTREL_RC_TOOBIG, "string or blob too big"},
  };
  for (auto& c : cases) {
    Outcome o = call(c.name, std::move(c.args));
    EXPECT_EQ(o.status.code(), c.code) << c.name;
    EXPECT_EQ(o.status.message(), c.msg) << c.name;
    EXPECT_TRUE(o.value.isNull()) << c.name;
  }
}

TEST(Builtins, CollationReachesMinMaxAndNullif) {
  const ostrel::Collation* nocase = ostrel::collationNocase();
  EXPECT_EQ(show(call("nullif", {T("ABC"), T("abc")}, nocase).value), "NULL");
  EXPECT_EQ(show(call("nullif", {T("ABC"), T("abc")}).value), "text 'ABC'");
  EXPECT_EQ(show(call("max", {T("b"), T("A")}, nocase).value), "text 'b'");
  EXPECT_EQ(show(call("max", {T("b"), T("A")}).value), "text 'b'");
  EXPECT_EQ(show(call("min", {T("b"), T("A")}, nocase).value), "text 'A'");
  // This pair tells the collations apart. Without case 'a' sorts before 'B', so 'B' is the
  // maximum; by bytes 'B' (0x42) sorts before 'a' (0x61), so 'a' is. For 'b' and 'A' above, both
  // orders agree.
  EXPECT_EQ(show(call("max", {T("a"), T("B")}, nocase).value), "text 'B'");
  EXPECT_EQ(show(call("max", {T("a"), T("B")}).value), "text 'a'");
}

TEST(Builtins, ResultRegisterMayBeAnArgument) {
  const ostrel::FuncDef* def = registry().find("substr", 3);
  ASSERT_NE(def, nullptr);
  Value a = T("abcdef"), b = I(2), c = I(3);
  Value* args[] = {&a, &b, &c};
  // The output is the same object as the first argument. A callScalar that cleared or overwrote
  // the output before the function had read its input would lose 'abcdef' here.
  ASSERT_TRUE(ostrel::callScalar(def, args, 3, &a, nullptr, nullptr).isOk());
  EXPECT_EQ(show(a), "text 'bcd'");
}

TEST(Builtins, RandomIsReproducibleAfterReset) {
  ostrel::prngReset();
  Value r1 = call("random", {}).value;
  Value b1 = call("randomblob", {I(16)}).value;
  // Saves the state reached after r1 and b1. The reset below replays those two draws from the
  // start, and the restore returns to this point, so the next number must be r2 again whatever was
  // drawn in between.
  ostrel::prngSave();
  Value r2 = call("random", {}).value;
  ostrel::prngReset();
  EXPECT_EQ(call("random", {}).value.i(), r1.i());
  EXPECT_EQ(call("randomblob", {I(16)}).value.sv(), b1.sv());
  ostrel::prngRestore();
  EXPECT_EQ(call("random", {}).value.i(), r2.i());
  EXPECT_EQ(b1.n(), 16);
  // A length of zero still gives one random byte, not an empty blob.
  EXPECT_EQ(call("randomblob", {I(0)}).value.n(), 1);
  EXPECT_EQ(call("random", {}).value.type(), OSTREL_TYPE_INTEGER);
  // The public function is held to the same rule: two resets, one with 0 and one with a negative
  // count, must each be followed by the same eight bytes.
  unsigned char a[8], b[8];
  ostrel3_randomness(0, nullptr);  // n <= 0 resets
  ostrel3_randomness(8, a);
  ostrel3_randomness(-1, nullptr);
  ostrel3_randomness(8, b);
  EXPECT_EQ(std::memcmp(a, b, 8), 0);
}

// Runs an aggregate over rows of arguments and returns the outcome.
Outcome aggregate(const char* name, int nArg, std::vector<std::vector<Value>> rows,
                  const ostrel::Collation* coll = nullptr, std::vector<bool>* changed = nullptr) {
  // nArg selects the definition: "max" with one argument is the aggregate, while with three it is
  // the scalar function. As in call(), a failed lookup is recorded and then left through an
  // explicit return.
  const ostrel::FuncDef* def = registry().find(name, nArg);
  EXPECT_TRUE(def && def->isAggregate()) << name;
  Outcome o;
  if (!def) return o;
  // Carries the state of the group from step to step. The pointer array is rebuilt for each row,
  // so nothing may depend on it after its step.
  ostrel::AggAccumulator acc;
  for (auto& row : rows) {
    std::vector<Value*> ptrs;
    for (auto& a : row) ptrs.push_back(&a);
    ostrel::Status st = ostrel::aggStep(def, &acc, ptrs.data(), int(ptrs.size()), nullptr, coll);
    // Recorded before the status is looked at, so a failing step gets an entry too and the entries
    // line up with the rows that were stepped.
    if (changed) changed->push_back(acc.changed);
    // A failed step ends the group without aggFinal; what the accumulator holds is then left to
    // its destructor.
    if (!st.isOk()) {
      o.status = st;
      return o;
    }
  }
  o.status = ostrel::aggFinal(def, &acc, &o.value, nullptr);
  EXPECT_EQ(acc.block, nullptr);  // reset for the next group
  return o;
}

// Turns a list of values into rows of one argument each. An empty list gives no rows, so
// aggregate() goes straight to aggFinal, which is how the empty-group results are tested.
std::vector<std::vector<Value>> column(std::vector<Value> vals) {
  std::vector<std::vector<Value>> rows;
  for (auto& v : vals) rows.push_back({v});
  return rows;
}

TEST(Builtins, Aggregates) {
  // A sum row that wants NULL although its first value is not NULL stands for an expected overflow
  // error; the loop below tells the two meanings apart. INT64_MAX, 1, -1 must fail even though the
  // exact total would fit, while a real among the values makes the sum real and avoids the error.
  // For 1e100, 1, -1e100, plain double addition would lose the 1 and return 0.
  struct {
    const char* name;
    std::vector<Value> vals;
    Value want;
  } cases[] = {
      {"count", {I(1), N(), T("x")}, I(2)},
      {"count", {}, I(0)},
      {"sum", {I(1), I(2), I(3)}, I(6)},
      {"sum", {I(1), R(2.5)}, R(3.5)},
      {"sum", {I(1), T("2")}, I(3)},
      {"sum", {I(1), T("abc")}, R(1.0)},
      {"sum", {N(), N()}, N()},
      {"sum", {}, N()},
      {"sum", {I(INT64_MAX), I(1), R(0.0)}, R(9223372036854775808.0)},
      {"sum", {I(INT64_MAX), I(1), I(-1)}, N()},                      // overflow: an error (below)
      {"sum", {R(0.1), R(0.2), R(-0.3)}, R(2.7755575615628914e-17)},  // exactly rounded,
      {"sum", {R(1e100), R(1.0), R(-1e100)}, R(1.0)},                 // compensated summation
      {"total", {}, R(0.0)},
      {"total", {I(1), I(2)}, R(3.0)},
      {"total", {N()}, R(0.0)},
      {"avg", {I(1), I(2)}, R(1.5)},
      {"avg", {I(1), N(), I(4)}, R(2.5)},
      {"avg", {}, N()},
      {"group_concat", {T("a"), N(), I(1), R(2.5)}, T("a,1,2.5")},
      {"group_concat", {N()}, N()},
      {"group_concat", {B("xy")}, T("xy")},
      {"max", {I(3), N(), R(7.5), T("a"), I(1)}, T("a")},
      {"max", {N()}, N()},
      {"min", {I(3), N(), R(-7.5), T("a")}, R(-7.5)},
      {"min", {}, N()},
  };
  for (auto& c : cases) {
    std::string desc = c.name;
    for (auto& v : c.vals) desc += " " + show(v);
    // The values are copied, not moved, because the condition below reads them again.
    Outcome o = aggregate(c.name, 1, column(c.vals));
    // sum() over no rows or over NULLs alone has NULL as its true result, so those rows must skip
    // this branch and be compared below. The message is checked on the final outcome, whether the
    // error came from a step or from aggFinal.
    if (std::string(c.name) == "sum" && c.want.isNull() && !c.vals.empty() && !c.vals[0].isNull()) {
      EXPECT_EQ(o.status.message(), "integer overflow") << desc;
      continue;
    }
    EXPECT_TRUE(o.status.isOk()) << desc << ": " << o.status.message();
    EXPECT_EQ(show(o.value), show(c.want)) << desc;
  }
}

TEST(Builtins, CountStarAndSeparators) {
  const ostrel::FuncDef* star = registry().find("count", 0);
  ASSERT_NE(star, nullptr);
  EXPECT_TRUE(star->flags & ostrel::kFuncCountStar);
  ostrel::AggAccumulator acc;
  // The form without arguments counts steps, not values, so it has to work with a null argument
  // array.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(ostrel::aggStep(star, &acc, nullptr, 0, nullptr, nullptr).isOk());
  Value out;
  ASSERT_TRUE(ostrel::aggFinal(star, &acc, &out, nullptr).isOk());
  EXPECT_EQ(show(out), "int 3");

  // A row's separator goes in front of its own value. The first row's "; " is therefore unused,
  // the row with a NULL value is dropped together with its "!", the NULL separator joins b
  // directly, and "-" precedes c: 'ab-c'.
  std::vector<std::vector<Value>> rows;
  rows.push_back({T("a"), T("; ")});
  rows.push_back({N(), T("!")});
  rows.push_back({T("b"), N()});  // a NULL separator joins with nothing
  rows.push_back({T("c"), T("-")});
  Outcome o = aggregate("group_concat", 2, std::move(rows));
  EXPECT_EQ(show(o.value), "text 'ab-c'");
}

TEST(Builtins, MinMaxAggregateReportsTheRowThatWon) {
  std::vector<bool> changed;
  // The flag is set when a row becomes the new maximum: 2 and 5 do, NULL does not, the second 5
  // only ties and so leaves the earlier row as the winner, 1 is smaller, and 9 wins.
  Outcome o = aggregate("max", 1, column({I(2), I(5), N(), I(5), I(1), I(9)}), nullptr, &changed);
  EXPECT_EQ(show(o.value), "int 9");
  EXPECT_EQ(changed, (std::vector<bool>{true, true, false, false, false, true}));
  // aggregate() appends to the vector, so the flags of the first run must go before the second.
  changed.clear();
  // Under the case-insensitive collation 'a' ties with 'A', so the last row does not count as a
  // change and the result keeps the spelling of the earlier row.
  o = aggregate("min", 1, column({T("b"), T("A"), T("a")}), ostrel::collationNocase(), &changed);
  EXPECT_EQ(show(o.value), "text 'A'");
  EXPECT_EQ(changed, (std::vector<bool>{true, true, false}));
  const ostrel::FuncDef* def = registry().find("max", 1);
  EXPECT_TRUE(def->flags & ostrel::kFuncMinMaxAgg);
}

TEST(Builtins, AbandonedGroupLeaksNothing) {
  ostrel3_int64 before = 0, high = 0, after = 0;
  ostrel3_status64(OSTREL_STATUS_MEMORY_USED, &before, &high, 0);
  {
    const ostrel::FuncDef* gc = registry().find("group_concat", 1);
    const ostrel::FuncDef* mx = registry().find("max", 1);
    ostrel::AggAccumulator a1, a2;
    Value big = T(std::string(10000, 'z'));
    Value* args[] = {&big};
    ASSERT_TRUE(ostrel::aggStep(gc, &a1, args, 1, nullptr, nullptr).isOk());
    ASSERT_TRUE(ostrel::aggStep(mx, &a2, args, 1, nullptr, nullptr).isOk());
    // No final: the accumulators are dropped mid-group (an error ended the statement).
  }
  // Read after the inner scope has closed: by then the text and both accumulators are destroyed,
  // so memory still counted would be what an unfinished group left behind.
  ostrel3_status64(OSTREL_STATUS_MEMORY_USED, &after, &high, 0);
  EXPECT_EQ(after, before);
}

TEST(Registry, LookupRules) {
  // A registry of its own, because this test replaces and removes functions.
  ostrel::FunctionRegistry reg;
  // exists() looks at the name alone, ignoring case; find() also takes the argument count into
  // account.
  EXPECT_TRUE(reg.exists("SUBSTR"));
  EXPECT_FALSE(reg.exists("nosuch"));
  EXPECT_EQ(reg.find("substr", 1), nullptr);  // wrong count: the resolver reports it
  const ostrel::FuncDef* mx = reg.find("MAX", 1);
  ASSERT_NE(mx, nullptr);
  EXPECT_TRUE(mx->isAggregate());
  const ostrel::FuncDef* mx3 = reg.find("max", 3);
  ASSERT_NE(mx3, nullptr);
  EXPECT_FALSE(mx3->isAggregate());
  EXPECT_EQ(mx3->minArg, 2);
  // Unlike substr with one argument, this lookup succeeds although the count is below the minimum.
  // A caller must therefore compare the count with minArg, or leave the refusal to callScalar.
  EXPECT_EQ(reg.find("coalesce", 1)->minArg, 2);

  // A user function overrides the built-in of the same name and count.
  ostrel::FuncDef mine;
  mine.name = "Upper";
  mine.nArg = 1;
  mine.xFunc = [](ostrel3_context* ctx, int, ostrel3_value**) {
    ostrel3_result_text(ctx, "mine", -1, OSTREL_STATIC);
  };
  ASSERT_TRUE(reg.add(mine).isOk());
  const ostrel::FuncDef* up = reg.find("upper", 1);
  ASSERT_NE(up, nullptr);
  Value x = T("a"), out;
  Value* args[] = {&x};
  ASSERT_TRUE(ostrel::callScalar(up, args, 1, &out, nullptr, nullptr).isOk());
  EXPECT_EQ(show(out), "text 'mine'");
  // Replacing keeps the same definition object; removing brings the built-in back.
  ASSERT_TRUE(reg.add(mine).isOk());
  // A pointer obtained from find() thus stays usable when the function is defined again.
  EXPECT_EQ(reg.find("upper", 1), up);
  // A definition with no callbacks at all is the request to remove the user function of that name
  // and count.
  ostrel::FuncDef gone;
  gone.name = "upper";
  gone.nArg = 1;
  ASSERT_TRUE(reg.add(gone).isOk());
  EXPECT_TRUE(reg.find("upper", 1)->flags & ostrel::kFuncBuiltin);
  // An exact count beats "any number".
  ostrel::FuncDef any;
  any.name = "f";
  any.nArg = -1;
  any.xFunc = mine.xFunc;
  // Both definitions share one callback, so nArg is what tells them apart: a call with 2 arguments
  // must find the exact one, and a call with 5 falls back to -1.
  ostrel::FuncDef two = any;
  two.nArg = 2;
  ASSERT_TRUE(reg.add(any).isOk());
  ASSERT_TRUE(reg.add(two).isOk());
  EXPECT_EQ(reg.find("f", 2)->nArg, 2);
  EXPECT_EQ(reg.find("f", 5)->nArg, -1);
  // Misuse: both scalar and aggregate callbacks; a step without a final.
  ostrel::FuncDef bad = any;
  bad.xStep = [](ostrel3_context*, int, ostrel3_value**) {};
  EXPECT_EQ(reg.add(bad).code(), OSTREL_RC_MISUSE);
  bad.xFunc = nullptr;
  EXPECT_EQ(reg.add(bad).code(), OSTREL_RC_MISUSE);
}

TEST(FuncApi, UserFunctionSeesValuesAndSetsResults) {
  ostrel::FuncDef def;
  def.name = "probe";
  def.nArg = -1;
  // Static, so the lambda can name it without a capture and compare its address with the user data
  // it receives.
  static int userTag = 42;
  def.userData = &userTag;
  def.xFunc = [](ostrel3_context* ctx, int argc, ostrel3_value** argv) {
    if (ostrel3_user_data(ctx) != &userTag) {
      ostrel3_result_error(ctx, "bad user data", -1);
      return;
    }
    // Builds "type:text:bytes:integer;" for each argument. The text 7x gives 3:7x:2:7, since the
    // integer conversion takes the leading digits, and the real 2.5 gives 2:2.5:3:2. NULL has no
    // text, hence the null check on t, and reports 0 bytes and 0.
    std::string s;
    for (int i = 0; i < argc; ++i) {
      const unsigned char* t = ostrel3_value_text(argv[i]);
      s += std::to_string(ostrel3_value_type(argv[i])) + ":" +
           (t ? reinterpret_cast<const char*>(t) : "null") + ":" +
           std::to_string(ostrel3_value_bytes(argv[i])) + ":" +
           std::to_string(ostrel3_value_int64(argv[i])) + ";";
    }
    // s is destroyed when the callback returns, so the result is passed as OSTREL_TRANSIENT;
    // OSTREL_STATIC suits only text that outlives the call, such as a literal.
    ostrel3_result_text(ctx, s.c_str(), -1, OSTREL_TRANSIENT);
  };
  Value a = I(12), b = R(2.5), c = T("7x"), d = N();
  Value* args[] = {&a, &b, &c, &d};
  Value out;
  ASSERT_TRUE(ostrel::callScalar(&def, args, 4, &out, nullptr, nullptr).isOk());
  EXPECT_EQ(show(out), "text '1:12:2:12;2:2.5:3:2;3:7x:2:7;5:null:0:0;'");
  // The value keeps its type after its text was asked for.
  EXPECT_EQ(ostrel3_value_type(static_cast<ostrel3_value*>(&a)), OSTREL_TYPE_INTEGER);

  // The blanks around the digits do not stop the text from counting as an integer.
  Value num = T(" 42 ");
  EXPECT_EQ(ostrel3_value_numeric_type(static_cast<ostrel3_value*>(&num)), OSTREL_TYPE_INTEGER);

  ostrel::FuncDef err;
  err.name = "err";
  err.nArg = 0;
  // The order of the three calls is the point. The error replaces the text result, its length of 7
  // cuts the message to "custom " with the blank, and the code set last changes the code but keeps
  // that message. out still holds the previous result, and the failed call must leave it NULL.
  err.xFunc = [](ostrel3_context* ctx, int, ostrel3_value**) {
    ostrel3_result_text(ctx, "partial", -1, OSTREL_STATIC);
    ostrel3_result_error(ctx, "custom failure", 7);
    ostrel3_result_error_code(ctx, OSTREL_RC_CONSTRAINT);
  };
  ostrel::Status st = ostrel::callScalar(&err, nullptr, 0, &out, nullptr, nullptr);
  EXPECT_EQ(st.code(), OSTREL_RC_CONSTRAINT);
  EXPECT_EQ(st.message(), "custom ");
  EXPECT_TRUE(out.isNull());

  ostrel::FuncDef blob;
  blob.name = "blob";
  blob.nArg = 0;
  blob.xFunc = [](ostrel3_context* ctx, int, ostrel3_value**) {
    char* z = static_cast<char*>(ostrel3_malloc(3));
    std::memcpy(z, "\x01\x02\x03", 3);
    // Passing ostrel3_free hands the buffer over with the result, so the callback must not free it
    // itself.
    ostrel3_result_blob(ctx, z, 3, ostrel3_free);
  };
  ASSERT_TRUE(ostrel::callScalar(&blob, nullptr, 0, &out, nullptr, nullptr).isOk());
  EXPECT_EQ(show(out), "blob x'010203'");
  out.setNull();
}

TEST(FuncApi, AggregateContext) {
  ostrel::FuncDef def;
  def.name = "cnt";
  def.nArg = 1;
  // The first request for the context in a group yields a zeroed block and later steps get the
  // same one, so the counter needs no setup.
  def.xStep = [](ostrel3_context* ctx, int, ostrel3_value**) {
    int* n = static_cast<int*>(ostrel3_aggregate_context(ctx, sizeof(int)));
    if (n) ++*n;
  };
  def.xFinal = [](ostrel3_context* ctx) {
    // A size of 0 asks for the existing block without creating one. The result is null when no
    // step ran, which the -1 below makes visible.
    int* n = static_cast<int*>(ostrel3_aggregate_context(ctx, 0));
    ostrel3_result_int(ctx, n ? *n : -1);
  };
  // One accumulator serves three groups in turn: no steps gives -1, four steps give 4, and one
  // step gives 1. If aggFinal did not reset it, the last group would give 5.
  ostrel::AggAccumulator acc;
  Value v = I(1);
  Value* args[] = {&v};
  Value out;
  ASSERT_TRUE(ostrel::aggFinal(&def, &acc, &out, nullptr).isOk());
  EXPECT_EQ(out.i(), -1);  // no step: no block
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(ostrel::aggStep(&def, &acc, args, 1, nullptr, nullptr).isOk());
  ASSERT_TRUE(ostrel::aggFinal(&def, &acc, &out, nullptr).isOk());
  EXPECT_EQ(out.i(), 4);
  ASSERT_TRUE(ostrel::aggStep(&def, &acc, args, 1, nullptr, nullptr).isOk());
  ASSERT_TRUE(ostrel::aggFinal(&def, &acc, &out, nullptr).isOk());
  EXPECT_EQ(out.i(), 1);  // the next group starts from zero
}

}  // namespace
