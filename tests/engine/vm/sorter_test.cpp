// The sorter against a model (std::stable_sort of the same keys), in memory and with runs
// spilled to the temporary file under a tiny memory budget.
#include <gtest/gtest.h>

#include <algorithm>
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

}  // namespace
}  // namespace ostrel
