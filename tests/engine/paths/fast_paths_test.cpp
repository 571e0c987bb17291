// The fast paths against simple models: record comparisons made in place agree with
// decoding every column and comparing the values; a statement reset and run again, row
// after row, keeps returning the right rows and ends its read transaction; ORDER BY over
// mixed types, collations and directions agrees with std::stable_sort.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "ostrel3.h"
#include "storage/record.h"
#include "util/value.h"

namespace {

using ostrel::Value;

// A random value of any type, sizes chosen around the integer widths.
Value randomValue(std::mt19937_64& rng) {
  Value v;
  static const int64_t kInts[] = {0,
                                  1,
                                  -1,
                                  127,
                                  -128,
                                  32767,
                                  -32768,
                                  8388607,
                                  2147483647,
                                  -2147483648LL,
                                  INT64_MAX,
                                  INT64_MIN,
                                  140737488355327LL};
  switch (rng() % 7) {
    case 0:
      break;  // NULL
    case 1:
      v.setInt(kInts[rng() % (sizeof kInts / sizeof kInts[0])]);
      break;
    case 2:
      v.setInt(int64_t(rng() % 2001) - 1000);
      break;
    case 3:
      // Quarter steps from -250.0 to 250.0 are exact in binary. Some equal an integer and others
      // fall between two, which tests comparisons of integers with floats.
      v.setDouble(double(int64_t(rng() % 2001) - 1000) / 4.0);
      break;
    case 4: {
      std::string s;
      int n = int(rng() % 4);
      // Few letters, both cases and a space make near-equal texts common: "a" and "A" tie under
      // NOCASE, "a" and "a " tie under RTRIM.
      for (int i = 0; i < n; ++i) s += "aAbB "[rng() % 5];
      v.setText(s.data(), int(s.size()));
      break;
    }
    case 5: {
      std::string s;
      int n = int(rng() % 3);
      // Bytes 0 to 2 include the zero byte, so a comparison that stopped at a terminator would
      // give wrong results.
      for (int i = 0; i < n; ++i) s += char(rng() % 3);
      v.setBlob(s.data(), int(s.size()));
      break;
    }
    default:
      // The index stays within the first three entries, giving 0.0, 1.0 and -1.0.
      v.setDouble(double(kInts[rng() % 3]));  // floats equal to integers
      break;
  }
  return v;
}

std::string encode(const std::vector<Value>& vals) {
  std::string out;
  EXPECT_TRUE(ostrel::encodeRecord(vals.data(), int(vals.size()), out));
  return out;
}

const uint8_t* bytes(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

// Only the sign of a comparison counts, so results are reduced to -1, 0 or 1 before they are
// checked for equality.
int sign(int c) {
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The model: decode both records into values and compare value by value.
int modelCompare(const std::vector<Value>& a, const std::vector<Value>& b, int nField,
                 const ostrel::KeyInfo& ki) {
  // Stands in for a column that one record lacks. With nField 2, {1} against {1, 5} compares NULL
  // with 5 in the second column.
  Value null;
  for (int i = 0; i < nField; ++i) {
    const Value& x = size_t(i) < a.size() ? a[size_t(i)] : null;
    const Value& y = size_t(i) < b.size() ? b[size_t(i)] : null;
    const ostrel::Collation* coll = size_t(i) < ki.coll.size() ? ki.coll[size_t(i)] : nullptr;
    int c = sign(ostrel::compareValues(x, y, coll));
    // The first differing column decides. Descending order flips its sign, and a column with no
    // entry in desc counts as ascending.
    if (c) return size_t(i) < ki.desc.size() && ki.desc[size_t(i)] ? -c : c;
  }
  return 0;
}

TEST(RecordCompareInPlace, AgreesWithDecodedValuesOverRandomRecords) {
  // The fixed seed repeats the same records on each run, so the iteration number in a failure
  // trace is enough to find the case again.
  std::mt19937_64 rng(7);
  ostrel::KeyInfo plain;
  ostrel::KeyInfo mixed;
  mixed.nField = 3;
  mixed.coll = {ostrel::collationNocase(), nullptr, ostrel::collationRtrim()};
  mixed.desc = {0, 1, 0};
  for (int iter = 0; iter < 20000; ++iter) {
    const ostrel::KeyInfo& ki = iter % 2 ? mixed : plain;
    // The two lengths are drawn separately, from one to three columns, so records of unequal
    // length are compared too.
    std::vector<Value> a(size_t(1 + rng() % 3)), b(size_t(1 + rng() % 3));
    for (Value& v : a) v = randomValue(rng);
    for (Value& v : b) v = randomValue(rng);
    if (rng() % 4 == 0) b = a;  // equal records and equal prefixes too
    std::string ea = encode(a), eb = encode(b);
    bool corrupt = false;
    SCOPED_TRACE(iter);

    // May exceed the column count of either record, which exercises the rule that missing columns
    // compare as NULL.
    int nField = 1 + int(rng() % 3);
    EXPECT_EQ(sign(ostrel::compareRecordPrefix(bytes(ea), uint32_t(ea.size()), bytes(eb),
                                               uint32_t(eb.size()), nField, ki, &corrupt)),
              modelCompare(a, b, nField, ki));

    // The key is passed as a bare array with a count, so the count must not go beyond the values b
    // holds.
    int nKey = int(std::min(b.size(), size_t(1 + rng() % 3)));
    EXPECT_EQ(sign(ostrel::compareRecordToKey(bytes(ea), uint32_t(ea.size()), b.data(), nKey, ki,
                                              &corrupt)),
              modelCompare(a, b, nKey, ki));

    // Whole records: equal on the common columns, the shorter sorts first.
    size_t common = std::min(a.size(), b.size());
    int want = modelCompare(a, b, int(common), ki);
    // Length breaks the tie here, whatever the column directions. {1} against {1, NULL} gives -1,
    // while a prefix comparison over two columns gives 0 because the missing column counts as
    // NULL.
    if (!want && a.size() != b.size()) want = a.size() < b.size() ? -1 : 1;
    EXPECT_EQ(sign(ostrel::compareRecords(bytes(ea), uint32_t(ea.size()), bytes(eb),
                                          uint32_t(eb.size()), ki, &corrupt)),
              want);
    EXPECT_FALSE(corrupt);
  }
}

TEST(RecordCompareInPlace, NanFloatInARecordComparesAsNull) {
  // A float body holding a NaN (written by hand: values never hold one) reads as NULL.
  const uint8_t nanRec[] = {2, 7, 0x7f, 0xf8, 0, 0, 0, 0, 0, 0};
  const uint8_t nullRec[] = {2, 0};
  ostrel::KeyInfo ki;
  bool corrupt = false;
  EXPECT_EQ(ostrel::compareRecords(nanRec, sizeof nanRec, nullRec, sizeof nullRec, ki, &corrupt),
            0);
  Value one;
  one.setInt(1);
  // NULL sorts before numbers, so the NaN record must come out below the integer 1.
  EXPECT_LT(ostrel::compareRecordToKey(nanRec, sizeof nanRec, &one, 1, ki, &corrupt), 0);
  EXPECT_FALSE(corrupt);
}

// Cuts a valid record at each length from one byte to one short of the whole. The other side holds
// the same two values, so no real difference can end the comparison before the cut matters. The
// comparison results are ignored, since only the flag is under test.
TEST(RecordCompareInPlace, TruncatedBodiesAreReportedNotRead) {
  std::vector<Value> v(2);
  v[0].setText("abcdef", 6);
  v[1].setInt(123456789);
  std::string good = encode(v);
  ostrel::KeyInfo ki;
  for (size_t cut = 1; cut < good.size(); ++cut) {
    std::string bad = good.substr(0, cut);
    bool corrupt = false;
    ostrel::compareRecordPrefix(bytes(bad), uint32_t(bad.size()), bytes(good),
                                uint32_t(good.size()), 2, ki, &corrupt);
    EXPECT_TRUE(corrupt) << cut;
    // The first call left the flag set. Without clearing it, the second check would pass whatever
    // the next call did.
    corrupt = false;
    ostrel::compareRecordToKey(bytes(bad), uint32_t(bad.size()), v.data(), 2, ki, &corrupt);
    EXPECT_TRUE(corrupt) << cut;
  }
}

// ---------------------------------------------------------------------------------------
// Statements run again and again.

class StatementReuse : public ::testing::Test {
 protected:
  // Builds 500 rows in which column a holds i % 50, so each of its 50 values occurs ten times. The
  // table starts empty, so row i gets rowid i, and the tests rely on that. The index exists before
  // the rows arrive, and the BEGIN at the end of the setup SQL puts the inserts into one
  // transaction.
  void SetUp() override {
    path_ = ::testing::TempDir() + "perf_paths_" + std::to_string(::getpid()) + ".db";
    std::remove(path_.c_str());
    ASSERT_EQ(ostrel3_open(path_.c_str(), &db_), OSTREL_RC_OK);
    exec("CREATE TABLE t(a INTEGER, b TEXT); CREATE INDEX t_a ON t(a); BEGIN");
    ostrel3_statement* ins = prepare("INSERT INTO t VALUES(?1, ?2)");
    for (int i = 1; i <= 500; ++i) {
      std::string b = "row" + std::to_string(i);
      ostrel3_bind_int(ins, 1, i % 50);
      // The text is a local that ends with this pass of the loop, hence the transient flag.
      ostrel3_bind_text(ins, 2, b.c_str(), -1, OSTREL_TRANSIENT);
      ASSERT_EQ(ostrel3_step(ins), OSTREL_RC_DONE);
      ostrel3_reset(ins);
    }
    ostrel3_finalize(ins);
    exec("COMMIT");
  }
  void TearDown() override {
    ostrel3_close(db_);
    std::remove(path_.c_str());
  }
  // Runs SQL on db_ unless another connection is given. A failed assertion here leaves only this
  // helper; the calling test records the failure and carries on.
  void exec(const char* sql, ostrel3_conn* db = nullptr) {
    char* err = nullptr;
    ASSERT_EQ(ostrel3_exec(db ? db : db_, sql, nullptr, nullptr, &err), OSTREL_RC_OK)
        << (err ? err : "");
  }
  // Uses EXPECT because ASSERT needs a function returning void. The caller owns the statement and
  // must finalize it before TearDown closes the connection.
  ostrel3_statement* prepare(const char* sql) {
    ostrel3_statement* st = nullptr;
    EXPECT_EQ(ostrel3_prepare_v2(db_, sql, -1, &st, nullptr), OSTREL_RC_OK) << ostrel3_errmsg(db_);
    return st;
  }
  std::string path_;
  ostrel3_conn* db_ = nullptr;
};

TEST_F(StatementReuse, LookupsRebound) {
  ostrel3_statement* byRowid = prepare("SELECT a, b FROM t WHERE rowid = ?1");
  ostrel3_statement* byIndex = prepare("SELECT rowid FROM t WHERE a = ?1 ORDER BY rowid");
  // The first pass runs each lookup outside an explicit transaction, the second runs them all
  // inside one, so reuse is checked both when a run must open its own read transaction and when
  // one is already open.
  for (int inTxn = 0; inTxn < 2; ++inTxn) {
    if (inTxn) exec("BEGIN");
    for (int i = 1; i <= 500; i += 7) {
      ostrel3_bind_int(byRowid, 1, i);
      ASSERT_EQ(ostrel3_step(byRowid), OSTREL_RC_ROW);
      EXPECT_EQ(ostrel3_column_int(byRowid, 0), i % 50);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(ostrel3_column_text(byRowid, 1))),
                "row" + std::to_string(i));
      ASSERT_EQ(ostrel3_reset(byRowid), OSTREL_RC_OK);

      // Stop after the first rows of a multi-row lookup, then run it again in full.
      int key = i % 50;
      ostrel3_bind_int(byIndex, 1, key);
      ASSERT_EQ(ostrel3_step(byIndex), OSTREL_RC_ROW);
      // The lowest matching rowid comes first. For i = 8 the key is 8 and so is the rowid; for i =
      // 50 the key is 0, and the first rowid divisible by 50 is 50.
      EXPECT_EQ(ostrel3_column_int(byIndex, 0), key == 0 ? 50 : key);
      ASSERT_EQ(ostrel3_reset(byIndex), OSTREL_RC_OK);
      // No new bind is needed, because a reset keeps the bound values. The run must start from the
      // first match again, not from where the stopped one was.
      std::vector<int> got;
      while (ostrel3_step(byIndex) == OSTREL_RC_ROW) got.push_back(ostrel3_column_int(byIndex, 0));
      std::vector<int> want;
      // Works out the answer without the engine: key 8 gives 8, 58, 108 and so on up to 458, ten
      // rowids in all.
      for (int r = 1; r <= 500; ++r) {
        if (r % 50 == key) want.push_back(r);
      }
      EXPECT_EQ(got, want);
      ostrel3_reset(byIndex);
    }
    // A missing row, then a present one again.
    ostrel3_bind_int(byRowid, 1, 100000);
    // Rowids end at 500, so this lookup finds nothing. The next run checks that a miss leaves no
    // state behind that would hide row 3.
    EXPECT_EQ(ostrel3_step(byRowid), OSTREL_RC_DONE);
    ostrel3_reset(byRowid);
    ostrel3_bind_int(byRowid, 1, 3);
    EXPECT_EQ(ostrel3_step(byRowid), OSTREL_RC_ROW);
    ostrel3_reset(byRowid);
    if (inTxn) exec("COMMIT");
  }
  ostrel3_finalize(byRowid);
  ostrel3_finalize(byIndex);
}

TEST_F(StatementReuse, ResetMidScanEndsTheReadTransaction) {
  ostrel3_statement* scan = prepare("SELECT a FROM t");
  ASSERT_EQ(ostrel3_step(scan), OSTREL_RC_ROW);
  // The scan is stopped after one of 500 rows and is finalized only at the end of the test, so the
  // reset alone has to release the file.
  ASSERT_EQ(ostrel3_reset(scan), OSTREL_RC_OK);
  // Nothing holds the file now: another connection can write and commit.
  ostrel3_conn* other = nullptr;
  ASSERT_EQ(ostrel3_open(path_.c_str(), &other), OSTREL_RC_OK);
  // A read lock still held by the scan would make this write fail, and exec would report it.
  exec("INSERT INTO t VALUES(999, 'other')", other);
  ostrel3_close(other);
  // And this connection sees the new row on its next run.
  ostrel3_statement* count = prepare("SELECT count(*) FROM t WHERE a = 999");
  ASSERT_EQ(ostrel3_step(count), OSTREL_RC_ROW);
  EXPECT_EQ(ostrel3_column_int(count, 0), 1);
  ostrel3_finalize(count);
  ostrel3_finalize(scan);
}

TEST_F(StatementReuse, ResetOfAWritingStatementStillUndoesIt) {
  // INSERT ... SELECT stopped by an error after some rows were written: none stay.
  exec("CREATE TABLE u(x INTEGER PRIMARY KEY)");
  // 250 is among the rowids 1 to 500 copied below, so the copy runs into a primary key conflict.
  exec("INSERT INTO u VALUES(250)");
  ostrel3_statement* copy = prepare("INSERT INTO u SELECT rowid FROM t");
  EXPECT_NE(ostrel3_step(copy), OSTREL_RC_DONE);
  ostrel3_reset(copy);
  ostrel3_finalize(copy);
  ostrel3_statement* count = prepare("SELECT count(*) FROM u");
  ASSERT_EQ(ostrel3_step(count), OSTREL_RC_ROW);
  // The one row left is the 250 inserted beforehand; a higher count would mean that part of the
  // failed copy had stayed.
  EXPECT_EQ(ostrel3_column_int(count, 0), 1);
  ostrel3_finalize(count);
}

// ---------------------------------------------------------------------------------------
// Sorting.

TEST(SortModel, OrderByOverMixedTypesCollationsAndDirections) {
  ostrel3_conn* db = nullptr;
  ASSERT_EQ(ostrel3_open(":memory:", &db), OSTREL_RC_OK);
  // The columns have no declared type, so the keys are stored as bound and not converted.
  ASSERT_EQ(ostrel3_exec(db, "CREATE TABLE s(k, v)", nullptr, nullptr, nullptr), OSTREL_RC_OK);
  std::mt19937_64 rng(11);
  std::vector<std::pair<Value, int>> rows;
  ostrel3_statement* ins = nullptr;
  ASSERT_EQ(ostrel3_prepare_v2(db, "INSERT INTO s VALUES(?1, ?2)", -1, &ins, nullptr),
            OSTREL_RC_OK);
  for (int i = 0; i < 3000; ++i) {
    Value k = randomValue(rng);
    ostrel3_bind_value(ins, 1, static_cast<ostrel3_value*>(&k));
    // The insertion number identifies the row, so the queries can return v alone and still show
    // exactly where each key went.
    ostrel3_bind_int(ins, 2, i);
    ASSERT_EQ(ostrel3_step(ins), OSTREL_RC_DONE);
    ostrel3_reset(ins);
    // The key is moved away only after the step that used it has finished and the statement is
    // reset.
    rows.emplace_back(std::move(k), i);
  }
  ostrel3_finalize(ins);
  struct Case {
    const char* sql;
    const ostrel::Collation* coll;
    bool desc;
  };
  const Case cases[] = {
      {"SELECT v FROM s ORDER BY k", nullptr, false},
      {"SELECT v FROM s ORDER BY k DESC", nullptr, true},
      {"SELECT v FROM s ORDER BY k COLLATE NOCASE", ostrel::collationNocase(), false},
      {"SELECT v FROM s ORDER BY k COLLATE RTRIM DESC", ostrel::collationRtrim(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // Each case sorts a fresh copy in insertion order. Sorting the previous result would carry its
    // order over into the ties.
    std::vector<std::pair<Value, int>> want = rows;
    std::stable_sort(want.begin(), want.end(), [&](const auto& x, const auto& y) {
      int r = ostrel::compareValues(x.first, y.first, c.coll);
      // Descending order reverses the comparison, not the sorted list, so equal keys stay in
      // insertion order both ways: with 1 in row 4 and 1.0 in row 9, row 4 comes first under DESC
      // too.
      return c.desc ? r > 0 : r < 0;
    });
    ostrel3_statement* q = nullptr;
    ASSERT_EQ(ostrel3_prepare_v2(db, c.sql, -1, &q, nullptr), OSTREL_RC_OK);
    size_t i = 0;
    while (ostrel3_step(q) == OSTREL_RC_ROW) {
      // Stops before want is read past its end if the query returns too many rows.
      ASSERT_LT(i, want.size());
      // Keys that compare equal may come in either order only if the engine's sort is not
      // stable; it is, so the row numbers match exactly.
      EXPECT_EQ(ostrel3_column_int(q, 0), want[i].second) << i;
      ++i;
    }
    // Catches a result that is too short, including a loop that ended because a step returned an
    // error.
    EXPECT_EQ(i, want.size());
    ostrel3_finalize(q);
  }
  ostrel3_close(db);
}

}  // namespace
