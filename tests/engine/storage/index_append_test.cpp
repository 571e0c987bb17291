// Index keys appended in ascending order through one cursor, as an index build does: the
// keys that fit in the rightmost leaf are written into it directly and a full leaf starts
// the next one. That must leave the same file, byte for byte, as inserting the same keys
// one at a time without the append hint (the general search and insert), so that pages are
// filled alike and later writes behave alike. Checked over key kinds that take each way of
// ordering a key against the last one (leading column alone, the full comparison, keys on
// overflow pages), both directions and a collation, at two page sizes; then random writes
// and deletes after the build are checked against a model.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>

#include "storage/record.h"
#include "storage_test_util.h"

namespace ostrel::testing {
namespace {

enum class Kind { kInts, kTexts, kLongTexts, kBlobs, kMixed, kSameLead };

struct KeyCase {
  const char* name;
  Kind kind;
  bool desc;
  bool nocase;
};

// The leading column of key i (the second column is i itself, as a rowid would be).
void leadFor(Kind kind, int i, std::mt19937_64& rng, Value* v) {
  static const char kLetters[] = "aAbBcC";
  auto text = [&](size_t len) {
    std::string s(len, 'a');
    for (size_t k = 0; k < len; ++k) s[k] = kLetters[rng() % 6];
    return s;
  };
  switch (kind) {
    case Kind::kInts: {
      // Every integer width, negatives, and repeats.
      static const int64_t kScale[] = {1, 300, 70000, 1 << 30, int64_t(1) << 45};
      v->setInt((int64_t(rng() % 2001) - 1000) * kScale[i % 5]);
      return;
    }
    case Kind::kTexts: {
      std::string s = text(size_t(rng() % 12));
      v->setText(s.data(), int(s.size()));
      return;
    }
    case Kind::kLongTexts: {
      // Some keys fit the cell, others need overflow pages at either page size.
      std::string s = text(i % 4 == 0 ? 1200 + size_t(rng() % 2000) : size_t(rng() % 60));
      v->setText(s.data(), int(s.size()));
      return;
    }
    case Kind::kBlobs: {
      std::string s = text(size_t(rng() % 9));
      v->setBlob(s.data(), int(s.size()));
      return;
    }
    case Kind::kMixed:
      switch (i % 5) {
        case 0:
          v->setNull();
          return;
        case 1:
          v->setInt(int64_t(rng() % 50) - 25);
          return;
        case 2:
          v->setDouble(double(int64_t(rng() % 50) - 25) / 4);
          return;
        case 3: {
          std::string s = text(size_t(rng() % 4));
          v->setText(s.data(), int(s.size()));
          return;
        }
        default: {
          std::string s = text(size_t(rng() % 4));
          v->setBlob(s.data(), int(s.size()));
          return;
        }
      }
    case Kind::kSameLead:
      v->setText("same", 4);
      return;
  }
}

std::string keyFor(const KeyCase& kc, int i, std::mt19937_64& rng) {
  Value v[2];
  leadFor(kc.kind, i, rng, &v[0]);
  v[1].setInt(i);
  std::string rec;
  EXPECT_TRUE(encodeRecord(v, 2, rec));
  return rec;
}

KeyInfo keyInfoFor(const KeyCase& kc) {
  KeyInfo ki;
  ki.nField = 2;
  ki.coll = {kc.nocase ? collationNocase() : nullptr, nullptr};
  ki.desc = {uint8_t(kc.desc ? 1 : 0), 0};
  return ki;
}

void sortKeys(std::vector<std::string>& keys, const KeyInfo& ki) {
  std::stable_sort(keys.begin(), keys.end(), [&](const std::string& a, const std::string& b) {
    return compareRecords(reinterpret_cast<const uint8_t*>(a.data()), uint32_t(a.size()),
                          reinterpret_cast<const uint8_t*>(b.data()), uint32_t(b.size()), ki,
                          nullptr) < 0;
  });
}

std::string fileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A new database holding one index tree filled with keys (in order) through one cursor.
void buildIndex(const std::string& path, int pageSize, const KeyInfo& ki,
                const std::vector<std::string>& keys, bool append, uint32_t* root) {
  auto bt = openBtree(path);
  ASSERT_OK(bt->setPageSize(pageSize));
  bt->setCacheSize(40);  // small: dirty pages go to the file during the build
  ASSERT_OK(bt->beginWrite());
  ASSERT_OK(bt->createTree(true, root));
  std::unique_ptr<BtCursor> c;
  ASSERT_OK(BtCursor::open(bt.get(), *root, true, &ki, &c));
  for (const std::string& k : keys) {
    ASSERT_OK(c->insertKey(reinterpret_cast<const uint8_t*>(k.data()), uint32_t(k.size()), append));
  }
  c.reset();
  ASSERT_OK(bt->commit());
}

// Every key of the index tree in order against the model.
void expectKeys(Btree* bt, uint32_t root, const KeyInfo& ki, const std::vector<std::string>& want) {
  std::unique_ptr<BtCursor> c;
  ASSERT_OK(BtCursor::open(bt, root, false, &ki, &c));
  bool eof;
  ASSERT_OK(c->first(&eof));
  size_t i = 0;
  for (; !eof; ++i) {
    ASSERT_LT(i, want.size()) << "extra key";
    const uint8_t* d;
    uint32_t n;
    ASSERT_OK(c->payload(&d, &n));
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(d), n), want[i]) << "key " << i;
    ASSERT_OK(c->next(&eof));
  }
  EXPECT_EQ(i, want.size());
}

class IndexAppendTest : public ::testing::TestWithParam<int> {};

TEST_P(IndexAppendTest, OrderedAppendsLeaveTheFileOfPlainInserts) {
  const int pageSize = GetParam();
  const KeyCase cases[] = {
      {"integers", Kind::kInts, false, false},
      {"integers descending", Kind::kInts, true, false},
      {"texts", Kind::kTexts, false, false},
      {"texts descending", Kind::kTexts, true, false},
      {"texts under NOCASE", Kind::kTexts, false, true},
      {"texts with overflow", Kind::kLongTexts, false, false},
      {"blobs", Kind::kBlobs, false, false},
      {"mixed types", Kind::kMixed, false, false},
      {"one leading value", Kind::kSameLead, false, false},
  };
  for (const KeyCase& kc : cases) {
    SCOPED_TRACE(kc.name);
    TempDir dir;
    const KeyInfo ki = keyInfoFor(kc);
    std::mt19937_64 rng(uint64_t(pageSize) * 31 + uint64_t(kc.kind));
    std::vector<std::string> keys;
    for (int i = 0; i < 2500; ++i) keys.push_back(keyFor(kc, i, rng));
    sortKeys(keys, ki);

    uint32_t rootA = 0, rootB = 0;
    ASSERT_NO_FATAL_FAILURE(buildIndex(dir.file("a.db"), pageSize, ki, keys, true, &rootA));
    ASSERT_NO_FATAL_FAILURE(buildIndex(dir.file("b.db"), pageSize, ki, keys, false, &rootB));
    ASSERT_EQ(rootA, rootB);
    const std::string a = fileBytes(dir.file("a.db")), b = fileBytes(dir.file("b.db"));
    ASSERT_GT(a.size(), size_t(pageSize) * 8);  // several levels of pages
    EXPECT_TRUE(a == b) << "files differ: " << a.size() << " and " << b.size() << " bytes";

    // Later writes: keys in and out of order (with and without the hint), replacements of
    // equal keys, and deletes, against a model.
    auto bt = openBtree(dir.file("a.db"));
    bt->setCacheSize(40);
    ASSERT_OK(bt->beginWrite());
    std::vector<std::string> model = keys;
    {
      std::unique_ptr<BtCursor> c;
      ASSERT_OK(BtCursor::open(bt.get(), rootA, true, &ki, &c));
      for (int round = 0; round < 300; ++round) {
        const int what = int(rng() % 4);
        if (what == 0 && !model.empty()) {
          // Delete the key at a random position.
          size_t at = size_t(rng() % model.size());
          bool eof;
          ASSERT_OK(c->first(&eof));
          for (size_t k = 0; k < at; ++k) ASSERT_OK(c->next(&eof));
          ASSERT_FALSE(eof);
          ASSERT_OK(c->deleteCurrent());
          model.erase(model.begin() + ptrdiff_t(at));
          continue;
        }
        std::string k;
        if (what == 1 && !model.empty()) {
          k = model[size_t(rng() % model.size())];  // an equal key: replaced, not added
        } else if (what == 2 && !model.empty()) {
          k = model.back();  // the last key again, through the append path
        } else {
          k = keyFor(kc, 10000 + round, rng);
        }
        ASSERT_OK(c->insertKey(reinterpret_cast<const uint8_t*>(k.data()), uint32_t(k.size()),
                               (rng() & 1) != 0));
        auto at = std::lower_bound(
            model.begin(), model.end(), k, [&](const std::string& x, const std::string& y) {
              return compareRecords(reinterpret_cast<const uint8_t*>(x.data()), uint32_t(x.size()),
                                    reinterpret_cast<const uint8_t*>(y.data()), uint32_t(y.size()),
                                    ki, nullptr) < 0;
            });
        if (at == model.end() || *at != k) model.insert(at, k);
      }
    }
    ASSERT_OK(bt->commit());
    ASSERT_OK(bt->beginRead());
    ASSERT_NO_FATAL_FAILURE(expectKeys(bt.get(), rootA, ki, model));
    EXPECT_EQ(joinErrors(integrity(bt.get(), {rootA})), "");
    ASSERT_OK(bt->commit());
  }
}

INSTANTIATE_TEST_SUITE_P(PageSizes, IndexAppendTest, ::testing::Values(512, 4096));

// An append whose key sorts before the tree's last key (a wrong hint) still lands in its
// place, and one equal to the last key replaces it.
TEST(IndexAppend, WrongHintsFallBackToTheSearch) {
  TempDir dir;
  auto bt = openBtree(dir.file("hint.db"));
  ASSERT_OK(bt->setPageSize(512));
  KeyCase kc{"ints", Kind::kInts, false, false};
  const KeyInfo ki = keyInfoFor(kc);
  auto key = [](int64_t a, int64_t r) {
    Value v[2];
    v[0].setInt(a);
    v[1].setInt(r);
    std::string rec;
    EXPECT_TRUE(encodeRecord(v, 2, rec));
    return rec;
  };
  uint32_t root;
  ASSERT_OK(bt->beginWrite());
  ASSERT_OK(bt->createTree(true, &root));
  std::unique_ptr<BtCursor> c;
  ASSERT_OK(BtCursor::open(bt.get(), root, true, &ki, &c));
  std::vector<std::string> want;
  for (int64_t a = 0; a < 400; a += 2) {
    std::string k = key(a, a);
    ASSERT_OK(c->insertKey(reinterpret_cast<const uint8_t*>(k.data()), uint32_t(k.size()), true));
    want.push_back(k);
  }
  for (int64_t a : {1, 399, 0, 201, 398}) {
    std::string k = key(a, a);  // 0 and 398 are there already
    ASSERT_OK(c->insertKey(reinterpret_cast<const uint8_t*>(k.data()), uint32_t(k.size()), true));
    if (std::find(want.begin(), want.end(), k) == want.end()) want.push_back(k);
  }
  c.reset();
  sortKeys(want, ki);
  ASSERT_NO_FATAL_FAILURE(expectKeys(bt.get(), root, ki, want));
  EXPECT_EQ(joinErrors(integrity(bt.get(), {root})), "");
  ASSERT_OK(bt->commit());
}

}  // namespace
}  // namespace ostrel::testing
