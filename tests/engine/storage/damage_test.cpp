// Damage: bytes flipped in every kind of page of a real file (header, interior, leaf,
// overflow, free list) and in a hot journal. Every operation fails cleanly (CORRUPT or
// NOTADB, with the page named), a forward scan stops at the damaged page, and a backward
// scan from the end reads every row beyond it. Damage with a recomputed checksum reaches
// the structural checks (cell offsets, child pointers, cycles).
#include <fstream>
#include <map>
#include <random>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "storage/format.h"
#include "storage_test_util.h"

namespace ostrel::testing {
namespace {

constexpr int kPage = 1024;
constexpr int kRows = 3000;

std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void writeFile(const std::string& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}
std::string rowPayload(int64_t k) {
  return payloadFor(k, 3, k % 25 == 0 ? 3000 : 60);
}

// Recomputes the checksum of page pgno in the image (damage that the checksum misses).
void reseal(std::string& img, uint32_t pgno) {
  uint8_t* p = reinterpret_cast<uint8_t*>(&img[size_t(pgno - 1) * kPage]);
  put64le(p + kPage - kChecksumSize, XXH3_64bits_withSeed(p, kPage - kChecksumSize, pgno));
}

enum Kind { kHeader, kInterior, kLeaf, kOverflow, kTrunk, kFreeLeaf };

class DamageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    std::string p = dir_->file("pristine.db");
    auto bt = openBtree(p);
    ASSERT_OK(bt->setPageSize(kPage));
    ASSERT_OK(bt->beginWrite());
    ASSERT_OK(bt->createTree(false, &root_));
    std::unique_ptr<BtCursor> c;
    ASSERT_OK(BtCursor::open(bt.get(), root_, true, nullptr, &c));
    for (int64_t k = 1; k <= kRows; ++k) {
      std::string pl = rowPayload(k);
      ASSERT_OK(
          c->insert(k, reinterpret_cast<const uint8_t*>(pl.data()), uint32_t(pl.size()), true));
    }
    // Deleting a run of rows frees pages for the free list.
    for (int64_t k = 200; k <= 300; ++k) {
      int res;
      ASSERT_OK(c->seekRowid(k, &res));
      ASSERT_EQ(res, 0);
      ASSERT_OK(c->deleteCurrent());
    }
    c.reset();
    ASSERT_OK(bt->commit());
    bt.reset();
    pristine_ = new std::string(readFile(p));
    classify();
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete pristine_;
  }

  // Sorts the pages of the pristine image into kinds.
  static void classify() {
    const std::string& img = *pristine_;
    uint32_t n = uint32_t(img.size() / kPage);
    std::vector<int> kind(n + 1, -1);
    auto page = [&](uint32_t pg) {
      return reinterpret_cast<const uint8_t*>(&img[size_t(pg - 1) * kPage]);
    };
    kind[1] = kHeader;
    for (uint32_t t = get32(page(1) + kHdrFreeHead); t; t = get32(page(t) + kTrunkNext)) {
      kind[t] = kTrunk;
      uint32_t cnt = get32(page(t) + kTrunkCount);
      for (uint32_t i = 0; i < cnt; ++i) kind[get32(page(t) + kTrunkLeaves + 4 * i)] = kFreeLeaf;
    }
    for (uint32_t pg = 2; pg <= n; ++pg) {
      if (kind[pg] >= 0) continue;
      uint8_t t = page(pg)[0];
      kind[pg] = t == kPageTableInterior ? kInterior : t == kPageTableLeaf ? kLeaf : kOverflow;
    }
    for (uint32_t pg = 1; pg <= n; ++pg) pages_[kind[pg]].push_back(pg);
  }

  std::string fresh(const std::string& img) {
    std::string p = dir_->file("d.db");
    ::unlink((p + "-journal").c_str());
    writeFile(p, img);
    return p;
  }

  static TempDir* dir_;
  static std::string* pristine_;
  static uint32_t root_;
  static std::map<int, std::vector<uint32_t>> pages_;
};
TempDir* DamageTest::dir_;
std::string* DamageTest::pristine_;
uint32_t DamageTest::root_;
std::map<int, std::vector<uint32_t>> DamageTest::pages_;

bool cleanFailure(const Status& st) {
  return st.isOk() || st.primary() == OSTREL_RC_CORRUPT || st.primary() == OSTREL_RC_NOTADB;
}

TEST_F(DamageTest, EveryPageKindIsPresent) {
  for (int k : {kHeader, kInterior, kLeaf, kOverflow, kTrunk, kFreeLeaf}) {
    EXPECT_FALSE(pages_[k].empty()) << "kind " << k;
  }
}

// A flipped byte in a leaf, interior or overflow page: the forward scan stops with CORRUPT
// naming the page, the backward scan reads every row after it, and only rows held by the
// damaged page are missing from the two together.
TEST_F(DamageTest, ScansStopAtTheDamagedPageFromBothEnds) {
  for (int kind : {kLeaf, kInterior, kOverflow}) {
    // Not the root: damage there leaves nothing to read from either end.
    std::vector<uint32_t> list;
    for (uint32_t p : pages_[kind])
      if (p != root_) list.push_back(p);
    ASSERT_FALSE(list.empty()) << "kind " << kind;
    uint32_t pg = list[list.size() / 2];
    std::string img = *pristine_;
    img[size_t(pg - 1) * kPage + 300] ^= 0x20;
    auto bt = openBtree(fresh(img));
    ASSERT_OK(bt->beginRead());
    std::vector<std::pair<int64_t, std::string>> fw, bw;
    Status sf = scanTable(bt.get(), root_, false, &fw);
    Status sb = scanTable(bt.get(), root_, true, &bw);
    ASSERT_EQ(sf.primary(), OSTREL_RC_CORRUPT) << "kind " << kind;
    ASSERT_EQ(sb.primary(), OSTREL_RC_CORRUPT) << "kind " << kind;
    EXPECT_NE(sf.message().find("page " + std::to_string(pg) + ":"), std::string::npos)
        << sf.message();
    std::map<int64_t, std::string> got;
    for (auto& r : fw) got[r.first] = r.second;
    for (auto& r : bw) got[r.first] = r.second;
    for (auto& r : got) ASSERT_EQ(r.second, rowPayload(r.first)) << "row " << r.first;
    // An interior page at an edge of its level has nothing before (or after) it.
    if (kind != kInterior) {
      ASSERT_FALSE(fw.empty());
      ASSERT_FALSE(bw.empty());
    }
    ASSERT_FALSE(got.empty());
    if (!fw.empty() && !bw.empty()) {
      EXPECT_LT(fw.back().first, bw.back().first);  // the scans met at the damage
    }
    int64_t live = kRows - 101;
    int64_t missing = live - int64_t(got.size());
    if (kind == kOverflow) {
      EXPECT_EQ(missing, 1);
    }
    if (kind == kLeaf) {
      EXPECT_LE(missing, kPage / 60);
    }
    EXPECT_GT(missing, 0);
    ASSERT_OK(bt->commit());
    auto errs = integrity(bt.get(), {root_});
    ASSERT_FALSE(errs.empty());
    EXPECT_NE(joinErrors(errs).find("page " + std::to_string(pg) + ": checksum mismatch"),
              std::string::npos)
        << joinErrors(errs);
  }
}

TEST_F(DamageTest, HeaderDamage) {
  std::string img = *pristine_;
  img[3] ^= 1;  // the magic text
  auto bt = openBtree(fresh(img));
  Status st = bt->beginRead();
  EXPECT_EQ(st.code(), OSTREL_RC_NOTADB);
  EXPECT_EQ(st.message(), "file is not a database");
  img = *pristine_;
  img[kFileHeaderSize + 40] ^= 1;  // page 1 past the header
  bt = openBtree(fresh(img));
  st = bt->beginRead();
  EXPECT_EQ(st.primary(), OSTREL_RC_CORRUPT);
  EXPECT_EQ(st.message(), "page 1: checksum mismatch");
  bt =
      openBtree(fresh("this is a text file, long enough to hold a header of one hundred bytes "
                      "and then some more text"));
  EXPECT_EQ(bt->beginRead().code(), OSTREL_RC_NOTADB);
  bt = openBtree(fresh("short"));
  EXPECT_EQ(bt->beginRead().code(), OSTREL_RC_NOTADB);
}

// A damaged free-list trunk does not disturb reading; allocating from it fails cleanly
// and the rollback leaves the file as it was.
TEST_F(DamageTest, FreeListDamageFailsAllocationCleanly) {
  uint32_t pg = pages_[kTrunk][0];
  std::string img = *pristine_;
  img[size_t(pg - 1) * kPage + 100] ^= 0x40;
  std::string path = fresh(img);
  auto bt = openBtree(path);
  ASSERT_OK(bt->beginRead());
  std::vector<std::pair<int64_t, std::string>> rows;
  ASSERT_OK(scanTable(bt.get(), root_, false, &rows));
  ASSERT_OK(bt->commit());
  ASSERT_OK(bt->beginWrite());
  std::unique_ptr<BtCursor> c;
  ASSERT_OK(BtCursor::open(bt.get(), root_, true, nullptr, &c));
  Status st;
  for (int64_t k = 1000; k < 1200 && st.isOk(); ++k) {
    std::string pl = rowPayload(k);
    st = c->insert(k, reinterpret_cast<const uint8_t*>(pl.data()), uint32_t(pl.size()), true);
  }
  EXPECT_EQ(st.primary(), OSTREL_RC_CORRUPT) << st.message();
  c.reset();
  ASSERT_OK(bt->rollback());
  bt.reset();
  EXPECT_EQ(readFile(path), img);
}

// Damage that keeps a valid checksum reaches the structural checks.
TEST_F(DamageTest, ResealedStructuralDamage) {
  struct Case {
    const char* what;
    int kind;
    void (*edit)(uint8_t* page);
  };
  const Case cases[] = {
      {"cell offset past the page", kLeaf, [](uint8_t* p) { put16(p + kLeafHeaderSize, 0xfff0); }},
      {"cell count too large", kLeaf, [](uint8_t* p) { put16(p + kPhCellCount, 0x3000); }},
      {"bad page type", kLeaf, [](uint8_t* p) { p[0] = 0x77; }},
      {"child past the end", kInterior, [](uint8_t* p) { put32(p + kPhRightChild, 0x00ffffff); }},
      {"child is page 1", kInterior, [](uint8_t* p) { put32(p + kPhRightChild, 1); }},
      {"overflow chain loops", kOverflow, [](uint8_t* p) { put32(p, 0); }},
      {"leaf becomes an index page", kLeaf, [](uint8_t* p) { p[0] = kPageIndexLeaf; }},
  };
  for (const Case& cs : cases) {
    const auto& all = pages_[cs.kind];
    std::vector<uint32_t> sample;
    for (size_t i = 0; i < all.size(); i += std::max<size_t>(1, all.size() / 6))
      sample.push_back(all[i]);
    for (uint32_t pg : sample) {
      std::string img = *pristine_;
      cs.edit(reinterpret_cast<uint8_t*>(&img[size_t(pg - 1) * kPage]));
      reseal(img, pg);
      auto bt = openBtree(fresh(img));
      ASSERT_OK(bt->beginRead());
      std::vector<std::pair<int64_t, std::string>> fw, bw;
      Status sf = scanTable(bt.get(), root_, false, &fw);
      Status sb = scanTable(bt.get(), root_, true, &bw);
      EXPECT_TRUE(sf.primary() == OSTREL_RC_CORRUPT || sb.primary() == OSTREL_RC_CORRUPT)
          << cs.what << " on page " << pg;
      EXPECT_TRUE(cleanFailure(sf) && cleanFailure(sb)) << cs.what << ": " << sf.message();
      for (auto& r : fw) ASSERT_EQ(r.second, rowPayload(r.first)) << cs.what;
      for (auto& r : bw) ASSERT_EQ(r.second, rowPayload(r.first)) << cs.what;
      ASSERT_OK(bt->commit());
      auto errs = integrity(bt.get(), {root_});
      EXPECT_FALSE(errs.empty()) << cs.what << " on page " << pg;
      if (cs.kind == kOverflow) break;  // one is enough: every overflow page looks alike
    }
  }
}

// Random flips all over the file, sealed or not: every operation returns OK, CORRUPT or
// NOTADB, and never crashes, hangs or reads out of bounds (run under the sanitizers too).
TEST_F(DamageTest, RandomFlipsFailCleanly) {
  std::mt19937_64 rng(99);
  uint32_t n = uint32_t(pristine_->size() / kPage);
  for (int trial = 0; trial < 100; ++trial) {
    // Every kind of page gets its share: the first pages, then a random sample.
    uint32_t pg = trial < 8 ? uint32_t(trial + 1) : uint32_t(1 + rng() % n);
    for (int variant = 0; variant < 2; ++variant) {
      std::string img = *pristine_;
      int flips = 1 + int(rng() % 4);
      for (int f = 0; f < flips; ++f)
        img[size_t(pg - 1) * kPage + rng() % kPage] ^= char(1 + rng() % 255);
      if (variant > 0) reseal(img, pg);
      auto bt = openBtree(fresh(img));
      std::string where = "page " + std::to_string(pg) + " variant " + std::to_string(variant);
      Status st = bt->beginRead();
      ASSERT_TRUE(cleanFailure(st)) << where << ": " << st.message();
      if (!st.isOk()) continue;
      std::vector<std::pair<int64_t, std::string>> rows;
      st = scanTable(bt.get(), root_, false, &rows);
      ASSERT_TRUE(cleanFailure(st)) << where << ": " << st.message();
      st = scanTable(bt.get(), root_, true, &rows);
      ASSERT_TRUE(cleanFailure(st)) << where << ": " << st.message();
      std::unique_ptr<BtCursor> c;
      ASSERT_OK(BtCursor::open(bt.get(), root_, false, nullptr, &c));
      int64_t cnt;
      ASSERT_TRUE(cleanFailure(c->count(&cnt))) << where;
      for (int s = 0; s < 10; ++s) {
        int res;
        ASSERT_TRUE(cleanFailure(c->seekRowid(int64_t(rng() % 700), &res))) << where;
      }
      c.reset();
      ASSERT_OK(bt->commit());
      st = bt->beginWrite();
      if (st.isOk()) {
        std::unique_ptr<BtCursor> w;
        ASSERT_OK(BtCursor::open(bt.get(), root_, true, nullptr, &w));
        for (int k = 0; k < 30 && st.isOk(); ++k) {
          int64_t key = int64_t(rng() % 700);
          if (k % 3 == 0) {
            int res;
            st = w->seekRowid(key, &res);
            if (st.isOk() && res == 0) st = w->deleteCurrent();
          } else {
            std::string pl = rowPayload(key);
            st = w->insert(key, reinterpret_cast<const uint8_t*>(pl.data()), uint32_t(pl.size()),
                           false);
          }
        }
        ASSERT_TRUE(cleanFailure(st)) << where << ": " << st.message();
        w.reset();
        ASSERT_OK(bt->rollback());
      } else {
        ASSERT_TRUE(cleanFailure(st)) << where << ": " << st.message();
      }
      std::vector<std::string> errs;
      ASSERT_OK(bt->integrityCheck({root_}, 50, &errs));
    }
  }
}

// A crash in the middle of a commit leaves a hot journal; the next connection rolls it
// back. A journal whose header is damaged is not hot (never rolled back); damage in a
// record ends the playback there. Either way nothing crashes.
TEST_F(DamageTest, HotJournalRollbackAndJournalDamage) {
  std::string src = dir_->file("j.db");
  writeFile(src, *pristine_);
  ::unlink((src + "-journal").c_str());
  std::string dbImg, jImg;
  {
    auto bt = openBtree(src);
    bt->setCacheSize(16);  // the transaction spills pages into the file before commit
    ASSERT_OK(bt->beginWrite());
    std::unique_ptr<BtCursor> c;
    ASSERT_OK(BtCursor::open(bt.get(), root_, true, nullptr, &c));
    for (int64_t k = 1; k <= kRows; k += 2) {
      std::string pl = payloadFor(k, 99, 80);
      ASSERT_OK(
          c->insert(k, reinterpret_cast<const uint8_t*>(pl.data()), uint32_t(pl.size()), false));
    }
    // The state a crash at this instant leaves on disk.
    dbImg = readFile(src);
    jImg = readFile(src + "-journal");
    ASSERT_NE(dbImg, *pristine_) << "expected spilled pages in the file";
    ASSERT_GT(jImg.size(), size_t(kJournalHeaderSize));
    c.reset();
    ASSERT_OK(bt->rollback());
  }
  std::string path = dir_->file("d.db");
  auto crashWith = [&](const std::string& journal) {
    writeFile(path, dbImg);
    writeFile(path + "-journal", journal);
    return openBtree(path);
  };
  {
    auto bt = crashWith(jImg);
    std::vector<std::pair<int64_t, std::string>> rows;
    ASSERT_OK(bt->beginRead());
    ASSERT_OK(scanTable(bt.get(), root_, false, &rows));
    ASSERT_OK(bt->commit());
    ASSERT_EQ(rows.size(), size_t(kRows - 101));
    for (auto& r : rows) ASSERT_EQ(r.second, rowPayload(r.first));
    EXPECT_TRUE(integrity(bt.get(), {root_}).empty());
    EXPECT_EQ(readFile(path), *pristine_);
  }
  for (size_t off : {size_t(2), size_t(kJournalHeaderSize + 2),
                     size_t(kJournalHeaderSize + 4 + 500), jImg.size() / 2, jImg.size() - 3}) {
    std::string j = jImg;
    j[off] ^= 0x11;
    auto bt = crashWith(j);
    Status st = bt->beginRead();
    ASSERT_TRUE(cleanFailure(st)) << st.message();
    if (!st.isOk()) continue;
    std::vector<std::pair<int64_t, std::string>> rows;
    ASSERT_TRUE(cleanFailure(scanTable(bt.get(), root_, false, &rows)));
    ASSERT_OK(bt->commit());
    std::vector<std::string> errs;
    ASSERT_OK(bt->integrityCheck({root_}, 20, &errs));
  }
}

}  // namespace
}  // namespace ostrel::testing
