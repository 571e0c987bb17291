// The record format: round trips of every type at every size boundary, lazy decoding,
// malformed headers, varints, the value order and the collations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "storage/record.h"
#include "util/varint.h"

namespace {

using ostrel::Value;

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
// The length is passed explicitly, so text with embedded NUL bytes keeps its full size.
Value T(const std::string& s) {
  Value x;
  x.setText(s.data(), int(s.size()));
  return x;
}
// As with text, the explicit length keeps NUL bytes, which the ordering test needs for its
// one-byte zero blob.
Value B(const std::string& s) {
  Value x;
  x.setBlob(s.data(), int(s.size()));
  return x;
}

// Only a view of the string's storage: the string must stay alive and unchanged while a reader or
// comparison uses the pointer.
const uint8_t* bytes(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

// Stricter than compareValues, under which the integer 2 equals the float 2.0: here the types must
// match too. Two NULLs reach the default case and count as the same.
bool sameValue(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case OSTREL_TYPE_INTEGER:
      return a.i() == b.i();
    case OSTREL_TYPE_FLOAT:
      // 0.0 == -0.0 is true, so the sign bit is compared separately to catch a lost minus sign.
      return a.r() == b.r() && std::signbit(a.r()) == std::signbit(b.r());
    case OSTREL_TYPE_TEXT:
    case OSTREL_TYPE_BLOB:
      return a.sv() == b.sv();
    default:
      return true;
  }
}

TEST(Varint, BoundariesRoundTrip) {
  std::vector<uint64_t> vals = {0, 1, 127, 128, 16383, 16384};
  // Each varint byte below the ninth carries 7 bits, so lengths change at powers of two in steps
  // of 7. Each pass adds the largest value under such a power and the power itself: 2097151 fits
  // in 3 bytes, 2097152 needs 4.
  for (int bits = 14; bits <= 63; bits += 7) {
    vals.push_back((uint64_t(1) << bits) - 1);
    vals.push_back(uint64_t(1) << bits);
  }
  vals.push_back(UINT64_MAX);
  vals.push_back((uint64_t(1) << 56) - 1);
  vals.push_back(uint64_t(1) << 56);
  for (uint64_t v : vals) {
    // Nine bytes is the longest form: eight bytes of 7 bits and a last one of 8 make 64.
    uint8_t buf[9];
    int n = ostrel::putVarint(buf, v);
    EXPECT_EQ(n, ostrel::varintLen(v)) << v;
    uint64_t back = 0;
    EXPECT_EQ(ostrel::getVarint(buf, uint64_t(n), &back), n) << v;
    EXPECT_EQ(back, v);
    // One byte short: the reader reports a truncated varint instead of reading on.
    EXPECT_EQ(ostrel::getVarint(buf, uint64_t(n - 1), &back), 0) << v;
  }
  uint8_t one[1] = {0x7f};
  uint64_t v;
  EXPECT_EQ(ostrel::getVarint(one, 1, &v), 1);
  EXPECT_EQ(v, 127u);
  EXPECT_EQ(ostrel::varintLen(127), 1);
  EXPECT_EQ(ostrel::varintLen(128), 2);
  EXPECT_EQ(ostrel::varintLen(UINT64_MAX), 9);
  // The high bit of 0x81 says another byte follows, and its low bits hold 1; shifting that by 7
  // and adding 0 gives 128.
  uint8_t two[2] = {0x81, 0x00};
  EXPECT_EQ(ostrel::getVarint(two, 2, &v), 2);
  EXPECT_EQ(v, 128u);
}

// Pins the stored format byte for byte, which a round trip alone could not do: encoder and decoder
// might change together and still agree.
TEST(Record, ExactBytesOfSmallRecord) {
  // (NULL, 0, 1, 2, 'ab', x'ff', 1.0): header 8 bytes, codes 0 8 9 1 17 14 7.
  Value vals[] = {Value(), I(0), I(1), I(2), T("ab"), B("\xff"), R(1.0)};
  std::string out;
  ASSERT_TRUE(ostrel::encodeRecord(vals, 7, out));
  // The bytes contain zeros, so the length must be given; otherwise the string would end at the
  // first one. Text of n bytes has code 13 + 2n, here 17 (0x11), and a blob 12 + 2n, here 14
  // (0x0e). NULL, 0 and 1 live in their codes alone and add no body bytes.
  std::string want(
      "\x08\x00\x08\x09\x01\x11\x0e\x07"
      "\x02"
      "ab"
      "\xff"
      "\x3f\xf0\x00\x00\x00\x00\x00\x00",
      8 + 1 + 2 + 1 + 8);
  EXPECT_EQ(out, want);
  // The size calculated without encoding must agree with what the encoder wrote, here 20 bytes.
  EXPECT_EQ(ostrel::encodedRecordSize(vals, 7), int64_t(want.size()));
}

// Codes 1 to 4 store that many bytes, code 5 stores 6 and code 6 stores 8; the encoder must pick
// the narrowest that fits. For example, 127 fits in one signed byte, while 128 needs two and gets
// code 2.
TEST(Record, EveryIntegerWidthAtItsBoundaries) {
  struct {
    int64_t v;
    int code;
  } cases[] = {
      {0, 8},
      {1, 9},
      {2, 1},
      {-1, 1},
      {127, 1},
      {-128, 1},
      {128, 2},
      {-129, 2},
      {32767, 2},
      {-32768, 2},
      {32768, 3},
      {-32769, 3},
      {8388607, 3},
      {-8388608, 3},
      {8388608, 4},
      {-8388609, 4},
      {2147483647, 4},
      {-2147483648LL, 4},
      {2147483648LL, 5},
      {-2147483649LL, 5},
      {140737488355327LL, 5},
      {-140737488355328LL, 5},
      {140737488355328LL, 6},
      {-140737488355329LL, 6},
      {INT64_MAX, 6},
      {INT64_MIN, 6},
  };
  for (const auto& c : cases) {
    Value v = I(c.v);
    std::string out;
    ASSERT_TRUE(ostrel::encodeRecord(&v, 1, out));
    // Byte 0 is the header length, so the only column's code is at index 1.
    EXPECT_EQ(uint8_t(out[1]), c.code) << c.v;
    ostrel::RecordReader rr;
    ASSERT_TRUE(rr.init(bytes(out), uint32_t(out.size())));
    Value back;
    ASSERT_TRUE(rr.column(0, back));
    EXPECT_EQ(back.type(), OSTREL_TYPE_INTEGER);
    EXPECT_EQ(back.i(), c.v);
  }
}

TEST(Record, TextAndBlobSizesAcrossHeaderVarintBoundaries) {
  // Lengths whose type codes need 1, 2 and 3 varint bytes, and headers that outgrow one
  // byte of their own length.
  for (int len : {0, 1, 56, 57, 58, 8185, 8186, 100000}) {
    std::string s(size_t(len), 'x');
    // A repeating alphabet instead of one letter makes a body read from a shifted offset visible.
    for (int i = 0; i < len; ++i) s[size_t(i)] = char('a' + i % 26);
    Value vals[] = {T(s), B(s)};
    std::string out;
    ASSERT_TRUE(ostrel::encodeRecord(vals, 2, out));
    EXPECT_EQ(int64_t(out.size()), ostrel::encodedRecordSize(vals, 2));
    ostrel::RecordReader rr;
    ASSERT_TRUE(rr.init(bytes(out), uint32_t(out.size())));
    ASSERT_EQ(rr.columnCount(), 2);
    Value a, b;
    ASSERT_TRUE(rr.column(0, a));
    ASSERT_TRUE(rr.column(1, b));
    EXPECT_TRUE(sameValue(a, vals[0])) << len;
    EXPECT_TRUE(sameValue(b, vals[1])) << len;
    EXPECT_EQ(a.storage(), Value::kEphemeral);
  }
  // Many columns: a header longer than 127 bytes needs a 2-byte header length.
  std::vector<Value> many;
  // Columns 0, 3, 6 and so on hold text, and the others integers that need 2 or 3 bytes, so a
  // wrong offset for one column spoils the values after it.
  for (int i = 0; i < 300; ++i) many.push_back(i % 3 ? I(i * 1000) : T("t"));
  std::string out;
  ASSERT_TRUE(ostrel::encodeRecord(many.data(), int(many.size()), out));
  ostrel::RecordReader rr;
  ASSERT_TRUE(rr.init(bytes(out), uint32_t(out.size())));
  EXPECT_EQ(rr.columnCount(), 300);
  for (int i = 299; i >= 0; --i) {  // backwards: parses the header once, then indexes
    Value v;
    ASSERT_TRUE(rr.column(i, v));
    EXPECT_TRUE(sameValue(v, many[size_t(i)])) << i;
  }
}

TEST(Record, FloatsExact) {
  // 3.0 must come back as a float, not an integer, and -0.0 must keep its sign; 5e-324 is the
  // smallest positive double. NaN is left out because it never compares equal to itself.
  for (double d : {0.0, -0.0, 0.1, -1e300, 5e-324, double(INFINITY), -double(INFINITY), 3.0}) {
    Value v = R(d);
    std::string out;
    ASSERT_TRUE(ostrel::encodeRecord(&v, 1, out));
    ostrel::RecordReader rr;
    ASSERT_TRUE(rr.init(bytes(out), uint32_t(out.size())));
    Value back;
    ASSERT_TRUE(rr.column(0, back));
    EXPECT_TRUE(sameValue(back, v)) << d;
  }
}

TEST(Record, LazyDecodeTouchesOnlyTheColumnRead) {
  Value vals[] = {T("first"), I(7), T("third")};
  std::string out;
  ASSERT_TRUE(ostrel::encodeRecord(vals, 3, out));
  // Damage the body of column 2: reading column 1 still works.
  std::string damaged = out;
  // Cuts 2 of the 5 bytes of "third" while the header still promises 5. init accepts this, since
  // it does not check the bodies against the header.
  damaged.resize(damaged.size() - 2);
  ostrel::RecordReader rr;
  ASSERT_TRUE(rr.init(bytes(damaged), uint32_t(damaged.size())));
  Value v;
  EXPECT_TRUE(rr.column(1, v));
  EXPECT_EQ(v.i(), 7);
  EXPECT_FALSE(rr.column(2, v));  // its body runs past the end
  // A column past the header reads as NULL (a table that gained a column).
  ASSERT_TRUE(rr.init(bytes(out), uint32_t(out.size())));
  EXPECT_TRUE(rr.column(5, v));
  EXPECT_TRUE(v.isNull());
}

TEST(Record, MalformedHeadersAreRejected) {
  ostrel::RecordReader rr;
  Value v;
  // initOk tells where the damage is noticed. init refuses a header it can't delimit or parse; a
  // reserved code or a body that doesn't fit gets through and fails when the column is read. In
  // the last case the header is 10 bytes: its own length byte and a 9-byte varint with an enormous
  // text length.
  struct {
    const char* what;
    std::string bytes;
    bool initOk;
  } cases[] = {
      {"empty", std::string(), false},
      {"header length past the end", std::string("\x05\x01", 2), false},
      {"header length zero", std::string("\x00", 1), false},
      {"truncated varint in header", std::string("\x02\x81", 2), false},
      {"reserved type 10", std::string("\x02\x0a", 2), true},
      {"reserved type 11", std::string("\x02\x0b", 2), true},
      {"integer body missing", std::string("\x02\x04\x00", 3), true},
      {"huge text length", std::string("\x0a\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 10), true},
  };
  for (const auto& c : cases) {
    bool ok = rr.init(bytes(c.bytes), uint32_t(c.bytes.size()));
    EXPECT_EQ(ok, c.initOk) << c.what;
    if (ok) {
      EXPECT_FALSE(rr.column(0, v)) << c.what;
    }
    bool corrupt = false;
    // A one-column key makes the comparison decode column 0, where the damage that init lets
    // through lies.
    Value key = I(1);
    ostrel::KeyInfo ki;
    ki.nField = 1;
    // The order returned has no meaning for a malformed record, so only the flag is checked.
    ostrel::compareRecordToKey(bytes(c.bytes), uint32_t(c.bytes.size()), &key, 1, ki, &corrupt);
    EXPECT_TRUE(corrupt) << c.what;
  }
}

TEST(Record, CompareValuesOrder) {
  // NULL < numbers < text < blob; numbers by value across integer and float.
  std::vector<Value> ordered;
  ordered.push_back(Value());
  ordered.push_back(R(-INFINITY));
  ordered.push_back(I(INT64_MIN));
  ordered.push_back(R(-1.5));
  ordered.push_back(I(-1));
  ordered.push_back(R(0.5));
  ordered.push_back(I(1));
  // This is 2^53, and the next integer is 2^53 + 1, which a double can't hold. Converting that
  // integer to double would make the two equal, so the comparison must work without that rounding.
  ordered.push_back(R(9007199254740992.0));
  ordered.push_back(I(9007199254740993));
  ordered.push_back(I(INT64_MAX));
  ordered.push_back(R(1e300));
  ordered.push_back(T(""));
  ordered.push_back(T("A"));
  ordered.push_back(T("a"));
  ordered.push_back(T("ab"));
  ordered.push_back(B(""));
  // Built with a count because a literal "\0" would convert to an empty string.
  ordered.push_back(B(std::string(1, '\0')));
  ordered.push_back(B("\x01"));
  for (size_t i = 0; i < ordered.size(); ++i) {
    for (size_t j = 0; j < ordered.size(); ++j) {
      // Testing both (i, j) and (j, i), and each value against itself, also shows that the order
      // is antisymmetric and that equal values give 0.
      int c = ostrel::compareValues(ordered[i], ordered[j], nullptr);
      int want = i < j ? -1 : (i > j ? 1 : 0);
      // Only the sign of the result counts, so it is reduced to -1, 0 or 1 first.
      EXPECT_EQ(c < 0 ? -1 : (c > 0 ? 1 : 0), want) << i << " vs " << j;
    }
  }
  // Kept out of the list above, which needs strictly rising values: equal numbers compare equal
  // even when their types differ.
  EXPECT_EQ(ostrel::compareValues(I(2), R(2.0), nullptr), 0);
}

TEST(Record, Collations) {
  const ostrel::Collation* nocase = ostrel::builtinCollation("nocase");
  const ostrel::Collation* rtrim = ostrel::builtinCollation("RTRIM");
  // Names are found regardless of case, and a lookup returns the same object as the accessor, so
  // comparing pointers is enough. An unknown name gives null.
  ASSERT_EQ(nocase, ostrel::collationNocase());
  ASSERT_EQ(rtrim, ostrel::collationRtrim());
  EXPECT_EQ(ostrel::builtinCollation("Binary"), ostrel::collationBinary());
  EXPECT_EQ(ostrel::builtinCollation("french"), nullptr);
  EXPECT_EQ(ostrel::compareValues(T("ABC"), T("abc"), nocase), 0);
  // A null collation means plain byte order, where 'A' (65) comes before 'a' (97).
  EXPECT_LT(ostrel::compareValues(T("ABC"), T("abc"), nullptr), 0);
  EXPECT_LT(ostrel::compareValues(T("abc"), T("ABD"), nocase), 0);
  // NOCASE folds to lower case: '[' lies between 'A' and 'a'.
  EXPECT_GT(ostrel::compareValues(T("[x"), T("A"), nullptr), 0);
  // Folding turns 'A' (65) into 'a' (97), which moves it from below '[' (91) to above it and
  // reverses the result.
  EXPECT_LT(ostrel::compareValues(T("[x"), T("A"), nocase), 0);
  EXPECT_EQ(ostrel::compareValues(T("ab  "), T("ab"), rtrim), 0);
  // With the blank removed, "ab" is a prefix of "abc" and sorts first.
  EXPECT_LT(ostrel::compareValues(T("ab "), T("abc"), rtrim), 0);
  EXPECT_NE(ostrel::compareValues(T("ab\t"), T("ab"), rtrim), 0);  // only blanks trimmed
  // Collations apply to text only.
  EXPECT_LT(ostrel::compareValues(B("A"), B("a"), nocase), 0);
}

TEST(Record, CompareRecordToKeyAndRecords) {
  ostrel::KeyInfo ki;
  ki.nField = 3;
  // Collations and directions are matched to columns by position; a null entry leaves that column
  // in byte order.
  ki.coll = {ostrel::collationNocase(), nullptr, nullptr};
  ki.desc = {0, 1, 0};
  Value r1[] = {T("Apple"), I(5), I(100)};
  Value r2[] = {T("apple"), I(3), I(101)};
  std::string a, b;
  ASSERT_TRUE(ostrel::encodeRecord(r1, 3, a));
  ASSERT_TRUE(ostrel::encodeRecord(r2, 3, b));
  bool corrupt = false;
  // Column 0 equal under NOCASE; column 1 descending: 5 sorts before 3.
  EXPECT_LT(ostrel::compareRecords(bytes(a), uint32_t(a.size()), bytes(b), uint32_t(b.size()), ki,
                                   &corrupt),
            0);
  EXPECT_FALSE(corrupt);
  // Prefix keys: equal when the prefix matches.
  Value k1[] = {T("APPLE")};
  // The stored record has three columns but the key only one, so comparison stops after the first
  // and the rest can't break the tie.
  EXPECT_EQ(ostrel::compareRecordToKey(bytes(a), uint32_t(a.size()), k1, 1, ki, &corrupt), 0);
  Value k2[] = {T("apple"), I(4)};
  // Column 1 is descending, so 5 comes before the key's 4 and 3 comes after it; that is why the
  // next line expects the opposite sign.
  EXPECT_LT(ostrel::compareRecordToKey(bytes(a), uint32_t(a.size()), k2, 2, ki, &corrupt), 0);
  EXPECT_GT(ostrel::compareRecordToKey(bytes(b), uint32_t(b.size()), k2, 2, ki, &corrupt), 0);
  Value k3[] = {T("apple"), I(5), I(100)};
  EXPECT_EQ(ostrel::compareRecordToKey(bytes(a), uint32_t(a.size()), k3, 3, ki, &corrupt), 0);
  EXPECT_FALSE(corrupt);
  // Fewer columns sorts first among otherwise equal records.
  std::string shorter;
  // The same values as the longer record without the last column, so both shared columns tie and
  // only the column count decides.
  ASSERT_TRUE(ostrel::encodeRecord(r1, 2, shorter));
  EXPECT_LT(ostrel::compareRecords(bytes(shorter), uint32_t(shorter.size()), bytes(a),
                                   uint32_t(a.size()), ki, &corrupt),
            0);
}

TEST(Record, DamagedRecordsFailCleanly) {
  // Flip bytes of valid records and feed random bytes: every outcome is a value or a
  // malformed report, never a read outside the buffer (the sanitizer build checks that).
  std::mt19937 rng(7);
  Value vals[] = {T("some text"), I(-123456789), R(2.5), B("\x01\x02"), Value(), I(1)};
  std::string good;
  ASSERT_TRUE(ostrel::encodeRecord(vals, 6, good));
  ostrel::KeyInfo ki;
  ki.nField = 6;
  // Odd rounds change one byte of a valid record and cut about a quarter of those short; even
  // rounds use up to 23 random bytes. The fixed seed repeats the same sequence on each run, so a
  // failure can be reproduced.
  for (int iter = 0; iter < 5000; ++iter) {
    std::string rec = good;
    if (iter % 2) {
      rec[rng() % rec.size()] = char(rng());
      // The remainder is always below the current size, so this shortens the record, possibly to
      // nothing.
      if (rng() % 4 == 0) rec.resize(rng() % rec.size());
    } else {
      rec.resize(rng() % 24);
      for (char& c : rec) c = char(rng());
    }
    // A copy in a buffer of exactly its size, so that any overrun is caught.
    std::vector<uint8_t> buf(rec.begin(), rec.end());
    // An empty record is passed as a null pointer with length 0, so the functions below must not
    // read from it.
    const uint8_t* p = buf.empty() ? nullptr : buf.data();
    ostrel::RecordReader rr;
    if (rr.init(p, uint32_t(buf.size()))) {
      // Goes one column past the header as well, to cover the case that reads as NULL.
      for (int i = 0; i < rr.columnCount() + 1; ++i) {
        Value v;
        if (rr.column(i, v) && (v.type() == OSTREL_TYPE_TEXT || v.type() == OSTREL_TYPE_BLOB)) {
          // A damaged code may claim any length, but a value that was accepted must fit in the
          // buffer it came from.
          EXPECT_LE(v.n(), int(buf.size()));
        }
      }
    }
    bool corrupt = false;
    // Neither the order nor the flag is checked: a changed byte may still leave a well-formed
    // record with another value, so both outcomes are allowed.
    ostrel::compareRecordToKey(p, uint32_t(buf.size()), vals, 6, ki, &corrupt);
    ostrel::compareRecords(p, uint32_t(buf.size()), reinterpret_cast<const uint8_t*>(good.data()),
                           uint32_t(good.size()), ki, &corrupt);
  }
}

}  // namespace
