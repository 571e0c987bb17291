// The sorter against a model (std::stable_sort of the same keys), in memory and with runs
// spilled to the temporary file under a tiny memory budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "storage/record.h"
#include "vm/sorter.h"

namespace ostrel {
namespace {

// A record (key, seq, padding) as the sorter sees it.
std::string makeRecord(const Value& key, int64_t seq, int pad) {
  Value vals[3];
  vals[0] = key;
  vals[1].setInt(seq);
  std::string p(size_t(pad), 'p');
  vals[2].setText(p.data(), int(p.size()));
  std::string out;
  EXPECT_TRUE(encodeRecord(vals, 3, out));
  return out;
}

// Reads column i of a record.
Value column(const uint8_t* data, uint32_t size, int i) {
  RecordReader rr;
  EXPECT_TRUE(rr.init(data, size));
  Value v;
  EXPECT_TRUE(rr.column(i, v));
  v.makeOwned();
  return v;
}

struct Item {
  int64_t key;
  int64_t seq;
};

class BudgetGuard {
 public:
  explicit BudgetGuard(int64_t b) { Sorter::setMemoryBudgetForTesting(b); }
  ~BudgetGuard() { Sorter::setMemoryBudgetForTesting(0); }
};

// Sorts n records with keys drawn from a small range (many ties) under a one-field KeyInfo,
// and checks the output against a stable sort of the model. Returns the runs spilled.
int sortAndCheck(int n, bool desc, int pad) {
  KeyInfo ki;
  ki.nField = 1;
  ki.coll = {nullptr};
  ki.desc = {uint8_t(desc)};
  Sorter s(&ki);
  std::mt19937 rng(7);
  std::vector<Item> model;
  for (int i = 0; i < n; ++i) {
    int64_t k = int64_t(rng() % 97) - 40;
    Value key;
    key.setInt(k);
    std::string rec = makeRecord(key, i, pad);
    Status st = s.insert(reinterpret_cast<const uint8_t*>(rec.data()), uint32_t(rec.size()));
    EXPECT_TRUE(st.isOk()) << st.message();
    model.push_back({k, i});
  }
  std::stable_sort(model.begin(), model.end(), [&](const Item& a, const Item& b) {
    return desc ? a.key > b.key : a.key < b.key;
  });
  bool eof = true;
  Status st = s.sort(&eof);
  EXPECT_TRUE(st.isOk()) << st.message();
  size_t got = 0;
  while (!eof) {
    if (got >= model.size()) {
      ADD_FAILURE() << "more records out than in";
      break;
    }
    Value k = column(s.data(), s.size(), 0);
    Value q = column(s.data(), s.size(), 1);
    EXPECT_EQ(k.i(), model[got].key) << "at " << got;
    EXPECT_EQ(q.i(), model[got].seq) << "at " << got << ": ties must keep insertion order";
    if (k.i() != model[got].key || q.i() != model[got].seq) break;
    ++got;
    st = s.next(&eof);
    EXPECT_TRUE(st.isOk()) << st.message();
  }
  EXPECT_EQ(got, model.size());
  return s.runsSpilled();
}

// Feeds the records to a sorter under ki and checks that it gives them back in the stable
// order of the record comparison (a model sorted with std::stable_sort). Returns the runs the
// sorter spilled; `what` names the case in failure messages.
int sortRecordsAndCheck(const KeyInfo& ki, const std::vector<std::string>& records,
                        const std::string& what) {
  Sorter s(&ki);
  for (const std::string& rec : records) {
    Status st = s.insert(reinterpret_cast<const uint8_t*>(rec.data()), uint32_t(rec.size()));
    EXPECT_TRUE(st.isOk()) << st.message() << " (" << what << ")";
    if (!st.isOk()) return -1;
  }
  std::vector<std::string> model = records;
  std::stable_sort(model.begin(), model.end(), [&](const std::string& a, const std::string& b) {
    return compareRecordPrefix(reinterpret_cast<const uint8_t*>(a.data()), uint32_t(a.size()),
                               reinterpret_cast<const uint8_t*>(b.data()), uint32_t(b.size()), 1,
                               ki, nullptr) < 0;
  });
  bool eof = true;
  Status st = s.sort(&eof);
  EXPECT_TRUE(st.isOk()) << st.message() << " (" << what << ")";
  size_t got = 0;
  while (st.isOk() && !eof && got < model.size()) {
    std::string out(reinterpret_cast<const char*>(s.data()), s.size());
    EXPECT_EQ(out, model[got]) << "at " << got << " (" << what << ")";
    if (out != model[got]) return -1;
    ++got;
    st = s.next(&eof);
    EXPECT_TRUE(st.isOk()) << st.message() << " (" << what << ")";
  }
  EXPECT_TRUE(eof) << what;
  EXPECT_EQ(got, model.size()) << what;
  return s.runsSpilled();
}

TEST(Sorter, InMemoryIsStableAndOrdered) {
  EXPECT_EQ(sortAndCheck(2000, false, 3), 0);
  EXPECT_EQ(sortAndCheck(2000, true, 3), 0);
}

TEST(Sorter, SpillsRunsAndMergesInOneMultiPassRead) {
  // About 40 bytes a record and a 4 KiB budget: hundreds of runs, more than one merge pass
  // can read at once.
  BudgetGuard budget(4096);
  int runs = sortAndCheck(30000, false, 20);
  EXPECT_GT(runs, 100);
}

TEST(Sorter, SpillsDescendingAndLargeRecords) {
  BudgetGuard budget(8192);
  // Records larger than the run reader's buffer take the direct path.
  EXPECT_GT(sortAndCheck(300, true, 70000), 10);
}

TEST(Sorter, EmptyAndReuse) {
  Sorter s(nullptr);
  bool eof = false;
  ASSERT_TRUE(s.sort(&eof).isOk());
  EXPECT_TRUE(eof);
  // Inserting after a sort starts a new sort.
  Value v;
  v.setText("b", 1);
  std::string rb = makeRecord(v, 0, 0);
  v.setText("a", 1);
  std::string ra = makeRecord(v, 1, 0);
  ASSERT_TRUE(s.insert(reinterpret_cast<const uint8_t*>(rb.data()), uint32_t(rb.size())).isOk());
  ASSERT_TRUE(s.insert(reinterpret_cast<const uint8_t*>(ra.data()), uint32_t(ra.size())).isOk());
  ASSERT_TRUE(s.sort(&eof).isOk());
  ASSERT_FALSE(eof);
  EXPECT_EQ(column(s.data(), s.size(), 0).sv(), "a");
  ASSERT_TRUE(s.next(&eof).isOk());
  ASSERT_FALSE(eof);
  EXPECT_EQ(column(s.data(), s.size(), 0).sv(), "b");
  ASSERT_TRUE(s.next(&eof).isOk());
  EXPECT_TRUE(eof);
  s.reset();
  ASSERT_TRUE(s.sort(&eof).isOk());
  EXPECT_TRUE(eof);
}

TEST(Sorter, CollationOrdersText) {
  KeyInfo ki;
  ki.nField = 1;
  ki.coll = {collationNocase()};
  Sorter s(&ki);
  const char* words[] = {"b", "A", "a", "C"};
  for (int i = 0; i < 4; ++i) {
    Value v;
    v.setText(words[i], 1);
    std::string r = makeRecord(v, i, 0);
    ASSERT_TRUE(s.insert(reinterpret_cast<const uint8_t*>(r.data()), uint32_t(r.size())).isOk());
  }
  bool eof = false;
  std::string out;
  ASSERT_TRUE(s.sort(&eof).isOk());
  while (!eof) {
    out += std::string(column(s.data(), s.size(), 0).sv());
    ASSERT_TRUE(s.next(&eof).isOk());
  }
  EXPECT_EQ(out, "AabC");  // "A" and "a" tie under NOCASE and keep their order
}

TEST(Sorter, MalformedRecordIsCorruptNotACrash) {
  KeyInfo ki;
  ki.nField = 1;
  Sorter s(&ki);
  const uint8_t bad[] = {0x7f, 0x01};  // header length past the end
  const uint8_t good[] = {0x02, 0x01, 0x05};
  ASSERT_TRUE(s.insert(bad, sizeof bad).isOk());
  ASSERT_TRUE(s.insert(good, sizeof good).isOk());
  bool eof = false;
  EXPECT_EQ(s.sort(&eof).primary(), OSTREL_RC_CORRUPT);
}

// Values whose leading bytes or rounded magnitudes tie, of every class: the order must be
// the record order exactly (the model sorts with the record comparison itself), in memory
// and merged from spilled runs, ascending and descending, BINARY and NOCASE.
TEST(Sorter, MixedValuesTieInTheirLeadingBytes) {
  std::vector<Value> pool;
  auto addInt = [&](int64_t i) {
    pool.emplace_back();
    pool.back().setInt(i);
  };
  auto addReal = [&](double r) {
    pool.emplace_back();
    pool.back().setDouble(r);
  };
  auto addText = [&](const char* z) {
    pool.emplace_back();
    pool.back().setText(z, int(strlen(z)));
  };
  pool.emplace_back();  // NULL
  for (int64_t i : {int64_t(0), int64_t(1), int64_t(-1), int64_t(9007199254740992),
                    int64_t(9007199254740993), int64_t(9007199254740991), INT64_MAX, INT64_MIN,
                    INT64_MIN + 1, int64_t(127), int64_t(-128), int64_t(32768)}) {
    addInt(i);
  }
  for (double r : {0.0, -0.0, 0.5, -0.5, 9007199254740992.0, 1e300, -1e300, 1e-300,
                   9.223372036854775807e18, -9.223372036854775808e18}) {
    addReal(r);
  }
  for (const char* z : {"", "a", "A", "abcdefg", "abcdefgh", "abcdefgH", "abcdefg\x01", "ABCDEFGh",
                        "abcdef", "b", "\xff\xfe", "zzzzzzzzzz"}) {
    addText(z);
  }
  pool.emplace_back();
  pool.back().setBlob("abcdefgh", 8);
  pool.emplace_back();
  pool.back().setBlob("abcdefg", 7);
  pool.emplace_back();
  pool.back().setBlob("", 0);
  for (int spill = 0; spill < 2; ++spill) {
    for (int desc = 0; desc < 2; ++desc) {
      for (const Collation* coll : {static_cast<const Collation*>(nullptr), collationNocase()}) {
        BudgetGuard budget(spill ? 2048 : 0);
        KeyInfo ki;
        ki.nField = 1;
        ki.coll = {coll};
        ki.desc = {uint8_t(desc)};
        std::mt19937 rng(11);
        std::vector<std::string> records;
        for (int i = 0; i < 3000; ++i)
          records.push_back(makeRecord(pool[rng() % pool.size()], i, 5));
        std::string what = "spill " + std::to_string(spill) + " desc " + std::to_string(desc) +
                           " coll " + (coll ? "NOCASE" : "BINARY");
        int runs = sortRecordsAndCheck(ki, records, what);
        if (spill) {
          EXPECT_GT(runs, 10) << what;
        }
      }
    }
  }
}

// Text keys that share prefixes of every length up to past the cached key bytes, in mixed
// case and with trailing blanks, under each built-in collation and direction: the output must
// be the stable order of the record comparison, sorted in memory (where equal and near-equal
// keys form large groups) and merged from many spilled runs plus the records left in memory.
TEST(Sorter, TextWithSharedPrefixesUnderEachCollation) {
  std::mt19937 rng(5);
  std::vector<std::string> words;
  const char* stems[] = {"", "a", "abc", "abcdef", "abcdefg", "ABCDEFG", "abcdefgh", "ABCdefgHij"};
  const char tails[] = "aAzZ_ \x01~";
  for (int i = 0; i < 400; ++i) {
    std::string w = stems[rng() % 8];
    int extra = int(rng() % 4);
    for (int k = 0; k < extra; ++k) w += tails[rng() % 8];
    words.push_back(w);
  }
  for (int spill = 0; spill < 2; ++spill) {
    for (int desc = 0; desc < 2; ++desc) {
      for (const Collation* coll :
           {static_cast<const Collation*>(nullptr), collationNocase(), collationRtrim()}) {
        BudgetGuard budget(spill ? 16384 : 0);
        KeyInfo ki;
        ki.nField = 1;
        ki.coll = {coll};
        ki.desc = {uint8_t(desc)};
        std::vector<std::string> records;
        for (int i = 0; i < 6000; ++i) {
          const std::string& w = words[rng() % words.size()];
          Value key;
          key.setText(w.data(), int(w.size()));
          records.push_back(makeRecord(key, i, 3));
        }
        std::string what = "spill " + std::to_string(spill) + " desc " + std::to_string(desc) +
                           " coll " + (coll ? coll->name : "BINARY");
        int runs = sortRecordsAndCheck(ki, records, what);
        if (spill) {
          EXPECT_GT(runs, 16) << what;  // more than one merge pass reads at once
        }
      }
    }
  }
}

// Many records under one key and keys that differ only in their last cached byte, in
// memory: ties keep the order of insertion.
TEST(Sorter, LargeGroupsOfEqualKeysKeepInsertionOrder) {
  for (int spill = 0; spill < 2; ++spill) {
    BudgetGuard budget(spill ? 65536 : 0);
    KeyInfo ki;
    ki.nField = 1;
    Sorter s(&ki);
    std::mt19937 rng(3);
    std::vector<Item> model;
    for (int i = 0; i < 20000; ++i) {
      int64_t k = (rng() % 4 == 0) ? int64_t(rng() % 3) : 1000;
      Value key;
      key.setInt(k);
      std::string rec = makeRecord(key, i, 1);
      ASSERT_TRUE(
          s.insert(reinterpret_cast<const uint8_t*>(rec.data()), uint32_t(rec.size())).isOk());
      model.push_back({k, i});
    }
    std::stable_sort(model.begin(), model.end(),
                     [](const Item& a, const Item& b) { return a.key < b.key; });
    bool eof = true;
    ASSERT_TRUE(s.sort(&eof).isOk());
    for (const Item& want : model) {
      ASSERT_FALSE(eof);
      ASSERT_EQ(column(s.data(), s.size(), 0).i(), want.key);
      ASSERT_EQ(column(s.data(), s.size(), 1).i(), want.seq) << "spill " << spill;
      ASSERT_TRUE(s.next(&eof).isOk());
    }
    EXPECT_TRUE(eof);
  }
}

// Values whose cached key could hold them whole, next to values that differ from them only
// past the key: trailing zero bytes, integers around 2^45, reals that differ in their last
// bits, and equal numbers of both kinds. Under a one-field key, equal records keep their
// order of insertion and unequal ones are told apart, in memory and through spilled runs.
TEST(Sorter, KeysThatHoldTheWholeValueAndOnesThatDoNot) {
  std::vector<Value> pool(16);
  pool[0].setText("ab", 2);
  pool[1].setText("ab\0", 3);
  pool[2].setText("ab\0\0\0\0\0", 7);
  pool[3].setText("ab\0\0\0\0\0\0", 8);
  pool[4].setBlob("ab", 2);
  pool[5].setBlob("ab\0", 3);
  pool[6].setInt(int64_t(1) << 45);
  pool[7].setInt((int64_t(1) << 45) + 1);
  pool[8].setInt(-(int64_t(1) << 45) - 1);
  pool[9].setInt(-(int64_t(1) << 45));
  pool[10].setDouble(double(int64_t(1) << 45));
  pool[11].setDouble(1.0 + 1e-15);
  pool[12].setDouble(1.0);
  pool[13].setInt(1);
  pool[14].setText("", 0);
  // pool[15] stays NULL.
  for (int spill = 0; spill < 2; ++spill) {
    for (int desc = 0; desc < 2; ++desc) {
      BudgetGuard budget(spill ? 4096 : 0);
      KeyInfo ki;
      ki.nField = 1;
      ki.desc = {uint8_t(desc)};
      std::mt19937 rng(17);
      std::vector<std::string> records;
      for (int i = 0; i < 4000; ++i) records.push_back(makeRecord(pool[rng() % pool.size()], i, 2));
      sortRecordsAndCheck(ki, records,
                          "spill " + std::to_string(spill) + " desc " + std::to_string(desc));
    }
  }
}

}  // namespace
}  // namespace ostrel
