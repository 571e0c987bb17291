// Index seeks compare keys in place for the common shapes (integers, texts under the binary
// collation) and guess positions among integer keys; everything else goes the general way.
// These tests hold both to the general record comparison: the comparer on single records
// (hand-written expected orders, malformed records), and seeks in index trees of every key
// shape, small and large pages, keys on overflow pages, damaged keys.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "storage/format.h"
#include "storage/record.h"
#include "storage_test_util.h"

namespace ostrel::testing {
namespace {

// The five one-letter and two-letter builders make one Value of each storage class, so a case can
// list a record or key as a brace list. A default-constructed Value stands for NULL.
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
Value Bl(const std::string& s) {
  Value x;
  x.setBlob(s.data(), int(s.size()));
  return x;
}
Value N() {
  return Value();
}

// Encodes the values as record bytes held in a std::string, which keeps zero bytes and the length.
// A failed encoding marks the test as failed but does not stop it, and whatever was written is
// still returned.
std::string rec(const std::vector<Value>& vals) {
  std::string out;
  EXPECT_TRUE(encodeRecord(vals.data(), int(vals.size()), out));
  return out;
}
// The pointer leads into s itself, so it must not outlive the string or a change to it.
const uint8_t* bytes(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}
// The comparisons are held only to the sign of their result, so a return of -7 and one of -1 count
// as the same order.
int sign(int c) {
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Both lists may be shorter than nField, or empty: the tests expect a field without an entry, or
// with a null collation, to compare as binary text in ascending order. So {1} for two fields turns
// only the first one round.
KeyInfo keyInfo(int nField, std::vector<const Collation*> coll = {},
                std::vector<uint8_t> desc = {}) {
  KeyInfo ki;
  ki.nField = nField;
  ki.coll = std::move(coll);
  ki.desc = std::move(desc);
  return ki;
}

// The comparer and the general comparison on one record: both must give want, and agree
// on whether the record is malformed.
void expectCompare(const std::string& what, const std::string& record,
                   const std::vector<Value>& key, const KeyInfo& ki, int want,
                   bool wantCorrupt = false) {
  // An empty record goes in as a valid address with length 0, so the verdict must come from the
  // length alone.
  static const uint8_t kEmpty = 0;
  const uint8_t* a = record.empty() ? &kEmpty : bytes(record);
  // Two flags, so that one comparison noticing the damage cannot hide that the other missed it.
  bool badGeneral = false, badFast = false;
  int general =
      compareRecordToKey(a, uint32_t(record.size()), key.data(), int(key.size()), ki, &badGeneral);
  // The comparer takes the key and its KeyInfo once in init and then only record bytes, whereas
  // the general function gets everything on each call.
  KeyComparer kc;
  kc.init(key.data(), int(key.size()), ki);
  int fast = kc.compare(a, uint32_t(record.size()), &badFast);
  EXPECT_EQ(badGeneral, wantCorrupt) << what;
  EXPECT_EQ(badFast, wantCorrupt) << what;
  // A malformed record has no order, so the returned numbers are ignored then and want is just a
  // filler in such cases.
  if (!wantCorrupt) {
    EXPECT_EQ(sign(general), want) << what;
    EXPECT_EQ(sign(fast), want) << what;
  }
}

TEST(KeyComparerTest, IntegersOfEverySerialSizeAndSign) {
  // The edges of every stored integer size (1, 2, 3, 4, 6, 8 bytes, and the constants 0
  // and 1), each side of each edge.
  const int64_t edges[] = {0,
                           1,
                           -1,
                           2,
                           127,
                           128,
                           -128,
                           -129,
                           32767,
                           32768,
                           -32768,
                           -32769,
                           8388607,
                           8388608,
                           -8388608,
                           -8388609,
                           2147483647,
                           2147483648,
                           -2147483648LL,
                           -2147483649LL,
                           140737488355327LL,
                           140737488355328LL,
                           -140737488355328LL,
                           -140737488355329LL,
                           INT64_MAX,
                           INT64_MIN,
                           INT64_MAX - 1};
  // Both describe two fields while the keys below have one, so the comparison must stop after the
  // first field. The trailing 7 of each record must never affect the result.
  const KeyInfo asc = keyInfo(2), desc = keyInfo(2, {}, {1});
  for (int64_t r : edges) {
    const std::string record = rec({I(r), I(7)});
    for (int64_t k : edges) {
      // Compared rather than subtracted: INT64_MIN - 1 would overflow. The sign is that of the
      // record relative to the key, so record 127 against key 128 wants -1, and 1 under DESC.
      const int want = r < k ? -1 : (r > k ? 1 : 0);
      const std::string what = std::to_string(r) + " vs " + std::to_string(k);
      expectCompare(what, record, {I(k)}, asc, want);
      expectCompare(what + " desc", record, {I(k)}, desc, -want);
    }
  }
}

TEST(KeyComparerTest, KeyShapes) {
  // The type code of a text of n bytes is 13 + 2n, here 133, which no longer fits the 7 bits of a
  // one-byte varint.
  const std::string long60(60, 'q');  // a text whose type code takes two bytes
  // The 141 fields need one type code byte each, and the header length counts itself in two bytes,
  // giving a header of 143. This drives the comparers through a length that is itself a two-byte
  // varint.
  std::vector<Value> wide{I(5)};
  for (int i = 0; i < 140; ++i) wide.push_back(N());  // a header longer than 127 bytes
  // want is the sign of the record relative to the key, after any DESC has been applied.
  struct Case {
    const char* what;
    std::vector<Value> record;
    std::vector<Value> key;
    KeyInfo ki;
    int want;
  };
  // The classes order as NULL, numbers, text, blob, and integers and reals compare by value. A key
  // with fewer fields than the record ties once its own fields tie. A record with fewer fields
  // reads as NULL in the missing ones: (5) against (5, 3) gives -1, against (5, NULL) gives 0.
  // DESC turns the result of its own field only: 7 against 8 would be -1 and becomes 1.
  const Case cases[] = {
      {"real equal to the integer key", {R(3.0), I(1)}, {I(3)}, keyInfo(2), 0},
      {"integer equal to the real key", {I(3), I(1)}, {R(3.0)}, keyInfo(2), 0},
      {"real below the integer key", {R(2.5), I(1)}, {I(3)}, keyInfo(2), -1},
      {"real above the integer key", {R(3.5), I(1)}, {I(3)}, keyInfo(2), 1},
      {"integer above the real key", {I(3), I(1)}, {R(2.5)}, keyInfo(2), 1},
      {"text shorter with a common prefix", {T("abc"), I(1)}, {T("abcd")}, keyInfo(2), -1},
      {"text longer with a common prefix", {T("abcd"), I(1)}, {T("abc")}, keyInfo(2), 1},
      {"text differing before the end", {T("abd"), I(1)}, {T("abcd")}, keyInfo(2), 1},
      {"empty text", {T(""), I(1)}, {T("a")}, keyInfo(2), -1},
      {"empty text equal", {T(""), I(1)}, {T("")}, keyInfo(2), 0},
      {"long text equal", {T(long60), I(1)}, {T(long60)}, keyInfo(2), 0},
      {"long text vs its prefix", {T(long60), I(1)}, {T(long60.substr(1))}, keyInfo(2), 1},
      {"bytes above ASCII", {T("\xc3\xa9"), I(1)}, {T("z")}, keyInfo(2), 1},
      {"NULL before an integer", {N(), I(1)}, {I(-5)}, keyInfo(2), -1},
      {"NULL before a text", {N(), I(1)}, {T("")}, keyInfo(2), -1},
      {"NULL equal to a NULL key", {N(), I(1)}, {N()}, keyInfo(2), 0},
      {"integer after a NULL key", {I(1), I(1)}, {N()}, keyInfo(2), 1},
      {"text after an integer key", {T("1"), I(1)}, {I(99)}, keyInfo(2), 1},
      {"integer before a text key", {I(99), I(1)}, {T("1")}, keyInfo(2), -1},
      {"blob after a text key", {Bl("a"), I(1)}, {T("z")}, keyInfo(2), 1},
      {"text before a blob key", {T("z"), I(1)}, {Bl("a")}, keyInfo(2), -1},
      {"NOCASE folds letters", {T("ABC"), I(1)}, {T("abc")}, keyInfo(2, {collationNocase()}), 0},
      {"BINARY does not", {T("ABC"), I(1)}, {T("abc")}, keyInfo(2, {collationBinary()}), -1},
      {"NOCASE order", {T("b"), I(1)}, {T("ABC")}, keyInfo(2, {collationNocase()}), 1},
      {"RTRIM ignores trailing blanks",
       {T("ab  "), I(1)},
       {T("ab")},
       keyInfo(2, {collationRtrim()}),
       0},
      {"DESC text", {T("abc"), I(1)}, {T("abd")}, keyInfo(2, {}, {1}), 1},
      {"DESC NULL", {N(), I(1)}, {I(0)}, keyInfo(2, {}, {1}), 1},
      {"prefix key equal", {I(5), T("x"), I(1)}, {I(5)}, keyInfo(3), 0},
      {"first ties, second decides", {I(5), T("x"), I(1)}, {I(5), T("y")}, keyInfo(3), -1},
      {"first ties, second DESC", {I(5), I(7), I(1)}, {I(5), I(8)}, keyInfo(3, {}, {0, 1}), 1},
      {"first ties, second NOCASE",
       {I(5), T("Q"), I(1)},
       {I(5), T("q")},
       keyInfo(3, {nullptr, collationNocase()}),
       0},
      {"first ties, second real", {I(5), R(0.5), I(1)}, {I(5), I(1)}, keyInfo(3), -1},
      {"all fields equal", {I(5), T("x"), I(9)}, {I(5), T("x"), I(9)}, keyInfo(3), 0},
      {"rowid decides", {I(5), T("x"), I(9)}, {I(5), T("x"), I(10)}, keyInfo(3), -1},
      {"text ties, integer decides", {T("k"), I(3), I(1)}, {T("k"), I(2)}, keyInfo(3), 1},
      {"first decides before a NULL key field", {I(4), I(1)}, {I(5), N()}, keyInfo(2), -1},
      {"record shorter than the key: NULL", {I(5)}, {I(5), I(3)}, keyInfo(2), -1},
      {"record shorter than a NULL key", {I(5)}, {I(5), N()}, keyInfo(2), 0},
      {"header longer than 127 bytes", wide, {I(5)}, keyInfo(141), 0},
      {"header longer than 127 bytes, below", wide, {I(6)}, keyInfo(141), -1},
  };
  for (const Case& cs : cases) expectCompare(cs.what, rec(cs.record), cs.key, cs.ki, cs.want);
}

TEST(KeyComparerTest, MalformedRecords) {
  struct Case {
    const char* what;
    std::string record;
    std::vector<Value> key;
    int want;  // when not malformed
    bool corrupt;
  };
  using S = std::string;
  // Each record is a header length that counts itself, then type codes, then bodies. In 03 01 0a
  // 07 the header is 3 bytes, code 1 is a one-byte integer with body 7, and code 10 is unused. Key
  // 5 is decided by 7 > 5, while key 7 ties and must read the bad code. Code 0x17 announces a text
  // of (23 - 13) / 2 = 5 bytes where 2 follow. That literal is split because "ab" would otherwise
  // be read as more hex digits of the escape. Explicit lengths keep the zero bytes.
  const Case cases[] = {
      {"empty record", S(), {I(5)}, 0, true},
      {"header length zero", S("\x00", 1), {I(5)}, 0, true},
      {"header past the record", S("\x09\x01\x05", 3), {I(5)}, 0, true},
      {"unused type code", S("\x03\x0a\x01\x05", 4), {I(5)}, 0, true},
      {"integer body past the record", S("\x03\x06\x01\x00\x05", 5), {I(5)}, 0, true},
      {"text body past the record",
       S("\x03\x17\x01"
         "ab",
         5),
       {T("abcde")},
       0,
       true},
      {"header varint runs off the header", S("\x02\x81", 2), {T("a")}, 0, true},
      // The first field decides before the malformed one is reached...
      {"malformed second field, first decides", S("\x03\x01\x0a\x07", 4), {I(5), I(1)}, 1, false},
      // ...and is read when the first ties.
      {"malformed second field, first ties", S("\x03\x01\x0a\x07", 4), {I(7), I(1)}, 0, true},
  };
  for (const Case& cs : cases) {
    expectCompare(cs.what, cs.record, cs.key, keyInfo(2), cs.want, cs.corrupt);
  }
}

// ---------------------------------------------------------------------------------------
// Seeks in index trees against a sorted model searched with the general comparison.

struct Shape {
  const char* what;
  // Cursors are opened with the address of this member, so the Shape has to stay in place until
  // they are closed.
  KeyInfo ki;
  std::vector<std::vector<Value>> keys;    // entry keys (the rowid is appended)
  std::vector<std::vector<Value>> probes;  // extra probe keys
};

std::string repeat(char c, int n) {
  return std::string(size_t(n), c);
}

std::vector<Shape> shapes() {
  std::vector<Shape> v;
  {
    // The probes fall just outside both ends, between two neighbours (1500.5) and, with NULL,
    // before everything.
    Shape s{"dense integers", keyInfo(2), {}, {{I(0)}, {I(3001)}, {I(-1)}, {R(1500.5)}, {N()}}};
    for (int64_t k = 1; k <= 3000; ++k) s.keys.push_back({I(k)});
    v.push_back(std::move(s));
  }
  {
    Shape s{"integers of every size and sign, repeated, with NULLs and reals",
            keyInfo(2),
            {},
            {{R(3.0)}, {R(2.5)}, {R(-0.5)}, {R(1e300)}, {R(-1e300)}, {T("a")}, {N()}}};
    const int64_t edges[] = {0,
                             1,
                             127,
                             128,
                             -128,
                             -129,
                             32767,
                             32768,
                             -32768,
                             -32769,
                             8388607,
                             8388608,
                             -8388609,
                             2147483647,
                             2147483648LL,
                             -2147483649LL,
                             140737488355328LL,
                             -140737488355329LL,
                             INT64_MAX,
                             INT64_MIN};
    for (int64_t e : edges) {
      for (int64_t d : {int64_t(-1), int64_t(0), int64_t(1)}) {
        // e + d would overflow a signed integer here.
        if ((e == INT64_MAX && d > 0) || (e == INT64_MIN && d < 0)) continue;
        // Equal keys that differ only in rowid make the lower and the upper bound of a probe land
        // on different entries.
        for (int rep = 0; rep < 3; ++rep) s.keys.push_back({I(e + d)});
      }
    }
    // Cubes up to 199^3 = 7880599 punish a guess that assumes even spacing: half that value lies
    // near k = 158, not near the middle at k = 100.
    for (int k = 0; k < 200; ++k) s.keys.push_back({I(int64_t(k) * k * k)});  // skewed
    for (int k = 0; k < 5; ++k) s.keys.push_back({N()});
    // 0.0 ties with the stored integer 0, so the two are ordered by rowid alone.
    for (double r : {3.0, 2.5, -0.5, 1e18, 0.0}) s.keys.push_back({R(r)});
    v.push_back(std::move(s));
  }
  {
    Shape s{"texts with common prefixes, some on overflow pages",
            keyInfo(2),
            {},
            {{T("")}, {T("abcc")}, {T("abce")}, {T("zzzz")}, {I(5)}, {N()}, {Bl("a")}}};
    // Lengths run 0 to 40 one by one, then in steps of 37 up to 373. The probe made of n x's and
    // "a" sorts directly after the n x's and before n + 1 of them, so only the byte after a long
    // common prefix decides.
    for (int n = 0; n <= 400; n += (n < 40 ? 1 : 37)) {
      s.keys.push_back({T(repeat('x', n))});
      s.keys.push_back({T(repeat('x', n) + "y")});
      s.probes.push_back({T(repeat('x', n) + "a")});
    }
    for (const char* t : {"a", "ab", "abc", "abcd", "abd", "b", "B", "\xc3\xa9t\xc3\xa9", "x y"})
      s.keys.push_back({T(t)});
    v.push_back(std::move(s));
  }
  {
    Shape s{"NOCASE texts",
            keyInfo(2, {collationNocase()}),
            {},
            {{T("APPLE")}, {T("b")}, {T("CHERRYZ")}, {T("")}, {I(1)}}};
    // "[" and "_" lie between the upper-case and lower-case letters in ASCII, so their place
    // depends on how letters are folded. The three spellings of apple tie, which makes a run of 60
    // equal keys.
    for (const char* t : {"Apple", "apple", "APPLE", "Banana", "banana", "cherry", "Cherry", "date",
                          "[", "_", "a_b", "A_C"})
      for (int rep = 0; rep < 20; ++rep) s.keys.push_back({T(t)});
    v.push_back(std::move(s));
  }
  {
    // The order is turned round: probe 5000 belongs before the first entry, 10.5 between 12 and
    // 10, and 0 after the integers but before the NULLs.
    Shape s{"DESC integers", keyInfo(2, {}, {1}), {}, {{I(0)}, {I(5000)}, {R(10.5)}, {N()}}};
    for (int64_t k = 1; k <= 2000; ++k) s.keys.push_back({I(k * 2)});
    for (int k = 0; k < 3; ++k) s.keys.push_back({N()});
    v.push_back(std::move(s));
  }
  {
    Shape s{"two columns where the first ties",
            keyInfo(3),
            {},
            {{I(5), T("t1055zz")}, {I(5), I(7)}, {I(5), N()}, {I(10)}, {I(-1), T("z")}}};
    // Each first value is shared by 200 texts, plus one NULL added below, so the one-field key (5)
    // ties with 201 entries. The probe (5, "t1055zz") falls right after an existing text, and (5,
    // 7) between the NULL and the texts.
    for (int64_t k = 0; k < 2000; ++k) s.keys.push_back({I(k % 10), T("t" + std::to_string(k))});
    for (int64_t k = 0; k < 10; ++k) s.keys.push_back({I(k), N()});
    v.push_back(std::move(s));
  }
  {
    Shape s{"texts then integers under DESC and NOCASE",
            keyInfo(3, {nullptr, collationNocase()}, {0, 1}),
            {},
            {{T("k"), T("M")}, {T("k")}, {T("k"), I(3)}}};
    // The three remainders repeat together every 182 steps, so each pair occurs three or four
    // times. Second fields start with A to G: under DESC the probe "M" comes before all of them,
    // and the integer 3 after them.
    for (int k = 0; k < 600; ++k)
      s.keys.push_back({T(std::string(1, char('a' + k % 26))),
                        T(std::string(1, char('A' + k % 7)) + std::to_string(k % 13))});
    v.push_back(std::move(s));
  }
  return v;
}

class KeySeekTest : public ::testing::TestWithParam<int> {
 protected:
  TempDir dir_;
};

// Every prefix of every entry, and the shape's extra probes, sought both ways: the cursor
// lands where a linear search with the general comparison says.
TEST_P(KeySeekTest, SeeksAgreeWithTheGeneralComparison) {
  const int pageSize = GetParam();
  // The vector returned by shapes() lives until the loop ends, which keeps s.ki valid for the
  // cursors opened on it.
  for (Shape& s : shapes()) {
    SCOPED_TRACE(s.what);
    auto bt = openBtree(dir_.file(std::string("k") + std::to_string(pageSize) + ".db"));
    ASSERT_OK(bt->setPageSize(pageSize));
    ASSERT_OK(bt->beginWrite());
    uint32_t root = 0;
    ASSERT_OK(bt->createTree(true, &root));
    // The entries in random order, each with its own rowid, so that cells scatter over the
    // pages as inserts in no particular order leave them.
    std::vector<std::string> entries;
    for (size_t i = 0; i < s.keys.size(); ++i) {
      std::vector<Value> vals = s.keys[i];
      // A rowid unique to each entry gives even equal keys a total order, so every bound below
      // names exactly one entry.
      vals.push_back(I(int64_t(i) + 1));
      entries.push_back(rec(vals));
    }
    // The shuffle has a fixed seed, so a failure can be repeated with the same insert order.
    std::vector<std::string> order = entries;
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    {
      std::unique_ptr<BtCursor> w;
      ASSERT_OK(BtCursor::open(bt.get(), root, true, &s.ki, &w));
      for (const std::string& e : order)
        ASSERT_OK(w->insertKey(bytes(e), uint32_t(e.size()), false));
    }
    // The model is sorted with the general record comparison, independently of where the tree put
    // its entries, so a misplaced insert shows up as a mismatch too.
    std::sort(entries.begin(), entries.end(), [&](const std::string& a, const std::string& b) {
      return compareRecords(bytes(a), uint32_t(a.size()), bytes(b), uint32_t(b.size()), s.ki,
                            nullptr) < 0;
    });
    std::vector<std::vector<Value>> probes = s.probes;
    // The prefixes leave out the rowid, so even a full key still ties with all its duplicates.
    for (const auto& k : s.keys)
      for (size_t n = 1; n <= k.size(); ++n) probes.emplace_back(k.begin(), k.begin() + long(n));

    std::unique_ptr<BtCursor> c;
    // The write transaction is still open, so this cursor reads the tree before it is committed.
    ASSERT_OK(BtCursor::open(bt.get(), root, false, &s.ki, &c));
    auto cmpAt = [&](size_t i, const std::vector<Value>& key) {
      return sign(compareRecordToKey(bytes(entries[i]), uint32_t(entries[i].size()), key.data(),
                                     int(key.size()), s.ki, nullptr));
    };
    // Copies the payload out, so the comparison does not depend on the cursor's buffer.
    auto here = [&]() {
      const uint8_t* d = nullptr;
      uint32_t n = 0;
      EXPECT_OK(c->payload(&d, &n));
      return std::string(reinterpret_cast<const char*>(d), n);
    };
    int failures = 0;
    for (const auto& key : probes) {
      // Ends the shape after six failed checks, so one broken rule does not flood the log with
      // thousands of probes.
      if (failures > 5) break;
      // First entry >= key, and last entry <= key.
      size_t ge = 0;
      while (ge < entries.size() && cmpAt(ge, key) < 0) ++ge;
      // Entries that tie with the key are neighbours in the sorted model, so the run of ties is
      // [ge, gt), empty when ge equals gt.
      size_t gt = ge;
      while (gt < entries.size() && cmpAt(gt, key) == 0) ++gt;
      // 9 is a value that the lower-bound checks never accept, so a seek that leaves res unset is
      // noticed.
      int res = 9;
      // With false the cursor must stand on the first entry at or above the key, and res gives
      // that entry's order relative to the key. Among the dense integers, probe 1500.5 lands on
      // 1501 with res 1.
      ASSERT_OK(c->seekKey(key.data(), int(key.size()), false, &res));
      ASSERT_FALSE(c->eof());
      if (ge < entries.size()) {
        bool ok = here() == entries[ge] && res == (cmpAt(ge, key) == 0 ? 0 : 1);
        EXPECT_TRUE(ok) << "lower bound of probe " << (&key - probes.data());
        failures += !ok;
      } else {
        // No entry reaches the key: the cursor stays on the last one, and the negative res tells
        // the caller that it is still below.
        bool ok = here() == entries.back() && res < 0;
        EXPECT_TRUE(ok) << "lower bound past the end, probe " << (&key - probes.data());
        failures += !ok;
      }
      // With true the cursor must stand on the last entry at or below the key, so 1500.5 lands on
      // 1500 with res -1, and a run of duplicates gives its last entry rather than its first.
      ASSERT_OK(c->seekKey(key.data(), int(key.size()), true, &res));
      ASSERT_FALSE(c->eof());
      if (gt > 0) {
        bool ok = here() == entries[gt - 1] && res == (cmpAt(gt - 1, key) == 0 ? 0 : -1);
        EXPECT_TRUE(ok) << "upper bound of probe " << (&key - probes.data());
        failures += !ok;
      } else {
        // Each entry is above the key, so the cursor rests on the first one with a positive res.
        bool ok = here() == entries.front() && res > 0;
        EXPECT_TRUE(ok) << "upper bound before the start, probe " << (&key - probes.data());
        failures += !ok;
      }
    }
    c.reset();
    EXPECT_EQ(joinErrors(integrity(bt.get(), {root})), "");
    ASSERT_OK(bt->commit());
    // Closed before the file is removed, because the next shape creates its database under the
    // same name.
    bt.reset();
    ::unlink(dir_.file(std::string("k") + std::to_string(pageSize) + ".db").c_str());
  }
}

// Small pages give deeper trees and push long keys to overflow pages; large ones put many more
// cells in a leaf to search.
INSTANTIATE_TEST_SUITE_P(PageSizes, KeySeekTest, ::testing::Values(512, 4096));

// A key whose bytes are damaged but whose page still checks out (sizes intact, checksum
// recomputed): a seek that compares against it fails with CORRUPT naming the page and the
// cell, whichever path the comparison takes.
TEST(KeySeekDamageTest, MalformedKeysFailTheSeek) {
  constexpr int kPage = 1024;
  TempDir dir;
  const std::string path = dir.file("d.db");
  uint32_t root = 0;
  const KeyInfo ki = keyInfo(2);
  {
    auto bt = openBtree(path);
    ASSERT_OK(bt->setPageSize(kPage));
    ASSERT_OK(bt->beginWrite());
    ASSERT_OK(bt->createTree(true, &root));
    std::unique_ptr<BtCursor> w;
    ASSERT_OK(BtCursor::open(bt.get(), root, true, &ki, &w));
    // One leaf of keys (k, k) with k below 128: each record is 3 + 1 + 1 bytes.
    for (int64_t k = 10; k < 60; ++k) {
      // With its size byte and two-byte cell pointer an entry takes 8 bytes, so all 50 need 400
      // and stay in the root leaf. The edits below rely on that.
      std::string e = rec({I(k), I(k)});
      ASSERT_OK(w->insertKey(bytes(e), uint32_t(e.size()), true));
    }
    w.reset();
    ASSERT_OK(bt->commit());
  }
  std::string pristine;
  {
    std::ifstream in(path, std::ios::binary);
    pristine.assign(std::istreambuf_iterator<char>(in), {});
  }
  struct Case {
    const char* what;
    // r[0] is the header length 3, r[1] and r[2] are the type codes, r[3] and r[4] the bodies.
    // Setting r[1] to 6 asks for an 8-byte integer where 2 bytes remain. The edits leave the
    // cell's size byte alone.
    void (*edit)(uint8_t* record);  // the record of one cell (5 bytes)
  };
  const Case cases[] = {
      {"unused type code", [](uint8_t* r) { r[1] = 10; }},
      {"integer body past the record", [](uint8_t* r) { r[1] = 6; }},
      {"header past the record", [](uint8_t* r) { r[0] = 9; }},
      {"header length zero", [](uint8_t* r) { r[0] = 0; }},
  };
  for (const Case& cs : cases) {
    std::string img = pristine;
    // Page numbers start at 1, hence root - 1.
    uint8_t* page = reinterpret_cast<uint8_t*>(&img[size_t(root - 1) * kPage]);
    ASSERT_EQ(page[0], kPageIndexLeaf);
    const int nCell = int(get16(page + kPhCellCount));
    ASSERT_EQ(nCell, 50);
    // All cells are damaged alike, so the seek meets a malformed key whichever cell it compares
    // first.
    for (int i = 0; i < nCell; ++i) {
      uint8_t* cell = page + get16(page + kLeafHeaderSize + 2 * i);
      ASSERT_EQ(cell[0], 5);  // payload size
      cs.edit(cell + 1);
    }
    // The checksum covers the page up to its trailer and is seeded with the page number. Without
    // this the page would be refused as a whole before any key is compared.
    put64le(page + kPage - kChecksumSize, XXH3_64bits_withSeed(page, kPage - kChecksumSize, root));
    // Every case reuses this name, so a journal left from the previous case is removed lest it be
    // applied to the new image.
    const std::string p = dir.file("damaged.db");
    ::unlink((p + "-journal").c_str());
    {
      std::ofstream out(p, std::ios::binary | std::ios::trunc);
      out << img;
    }
    auto bt = openBtree(p);
    ASSERT_OK(bt->beginRead());
    std::unique_ptr<BtCursor> c;
    ASSERT_OK(BtCursor::open(bt.get(), root, false, &ki, &c));
    // An integer, a two-field key, a text and a real, so that both the in-place comparisons and
    // the general one meet the damage.
    for (const std::vector<Value>& key :
         std::vector<std::vector<Value>>{{I(30)}, {I(30), I(30)}, {T("x")}, {R(30.5)}}) {
      int res = 0;
      Status st = c->seekKey(key.data(), int(key.size()), false, &res);
      EXPECT_EQ(st.primary(), OSTREL_RC_CORRUPT) << cs.what;
      const std::string prefix = "page " + std::to_string(root) + ": malformed key in cell ";
      // Only the start of the message is checked, since the cell number depends on where the
      // search begins.
      EXPECT_EQ(st.message().substr(0, prefix.size()), prefix) << cs.what << ": " << st.message();
    }
    c.reset();
    ASSERT_OK(bt->commit());
  }
}

}  // namespace
}  // namespace ostrel::testing
