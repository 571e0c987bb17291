// The storage fast paths against simple models: the page cache kept across read
// transactions (and dropped when another connection commits), seeks that reuse the path of
// the previous one and predict positions from the parents' rowid ranges, entries parsed once
// per position, appends that start a new rightmost leaf, and cursors reused after closing.
#include <fcntl.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "storage/record.h"
#include "storage_test_util.h"

namespace ostrel::testing {
namespace {

std::string rowOf(int64_t k, uint32_t version, size_t size) {
  return payloadFor(k, version, size);
}

Status putRow(BtCursor* c, int64_t k, const std::string& pl, bool append = false) {
  return c->insert(k, reinterpret_cast<const uint8_t*>(pl.data()), uint32_t(pl.size()), append);
}

std::string payloadAt(BtCursor* c) {
  const uint8_t* d = nullptr;
  uint32_t n = 0;
  Status st = c->payload(&d, &n);
  EXPECT_TRUE(st.isOk()) << st.message();
  return st.isOk() ? std::string(reinterpret_cast<const char*>(d), n) : std::string();
}

class FastPathTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_.file("fast.db"); }

  std::unique_ptr<Btree> open(int pageSize = 4096) {
    auto bt = openBtree(path_);
    EXPECT_TRUE(bt->setPageSize(pageSize).isOk());
    return bt;
  }

  // Loads rows into a new table tree in one transaction.
  uint32_t load(Btree* bt, const std::vector<int64_t>& keys, size_t size, bool append) {
    uint32_t root = 0;
    EXPECT_OK(bt->beginWrite());
    EXPECT_OK(bt->createTree(false, &root));
    std::unique_ptr<BtCursor> c;
    EXPECT_OK(BtCursor::open(bt, root, true, nullptr, &c));
    for (int64_t k : keys) EXPECT_OK(putRow(c.get(), k, rowOf(k, 1, size), append));
    c.reset();
    EXPECT_OK(bt->commit());
    return root;
  }

  TempDir dir_;
  std::string path_;
};

TEST_F(FastPathTest, CacheSurvivesReadTransactionsUntilAnotherConnectionCommits) {
  auto a = open();
  std::vector<int64_t> keys;
  for (int64_t k = 1; k <= 3000; ++k) keys.push_back(k);
  uint32_t root = load(a.get(), keys, 40, true);
  std::vector<std::pair<int64_t, std::string>> rows;
  ASSERT_OK(a->beginRead());
  ASSERT_OK(scanTable(a.get(), root, false, &rows));
  ASSERT_OK(a->commit());
  // Nothing changed: the next read transactions find every page in the cache.
  a->resetStats();
  for (int rep = 0; rep < 3; ++rep) {
    rows.clear();
    ASSERT_OK(a->beginRead());
    ASSERT_OK(scanTable(a.get(), root, rep % 2 == 1, &rows));
    ASSERT_OK(a->commit());
    ASSERT_EQ(rows.size(), keys.size());
  }
  EXPECT_EQ(a->stats().cacheMisses, 0u);
  EXPECT_GT(a->stats().cacheHits, 0u);

  // Another connection rewrites one row in place (same page count, same sizes): the first
  // connection must see the new bytes, not its cached page.
  {
    auto b = open();
    ASSERT_OK(b->beginWrite());
    std::unique_ptr<BtCursor> w;
    ASSERT_OK(BtCursor::open(b.get(), root, true, nullptr, &w));
    ASSERT_OK(putRow(w.get(), 1500, rowOf(1500, 2, 40)));
    w.reset();
    ASSERT_OK(b->commit());
  }
  uint32_t pages = 0;
  ASSERT_OK(a->pageCount(&pages));
  ASSERT_OK(a->beginRead());
  std::unique_ptr<BtCursor> r;
  ASSERT_OK(BtCursor::open(a.get(), root, false, nullptr, &r));
  int res = 1;
  ASSERT_OK(r->seekRowid(1500, &res));
  ASSERT_EQ(res, 0);
  EXPECT_EQ(payloadAt(r.get()), rowOf(1500, 2, 40));
  ASSERT_OK(r->seekRowid(1499, &res));
  EXPECT_EQ(payloadAt(r.get()), rowOf(1499, 1, 40));
  r.reset();
  ASSERT_OK(a->commit());
}

TEST_F(FastPathTest, HeaderChecksAtTheStartOfEveryReadTransaction) {
  struct Case {
    const char* name;
    std::string bytes;
    int code;  // of beginRead
  };
  std::string junk(50, 'x');
  std::string zeros(4096, '\0');
  std::vector<Case> cases = {
      {"empty file", "", OSTREL_RC_OK},
      {"short junk", junk, OSTREL_RC_NOTADB},
      {"a page of zeros", zeros, OSTREL_RC_NOTADB},
  };
  for (const Case& k : cases) {
    std::string p = dir_.file(std::string("hdr_") + std::to_string(&k - cases.data()));
    FILE* f = std::fopen(p.c_str(), "wb");
    ASSERT_TRUE(f);
    if (!k.bytes.empty()) std::fwrite(k.bytes.data(), 1, k.bytes.size(), f);
    std::fclose(f);
    auto bt = openBtree(p);
    for (int rep = 0; rep < 2; ++rep) {  // the same answer when nothing changed since
      Status st = bt->beginRead();
      EXPECT_EQ(st.code(), k.code) << k.name << ": " << st.message();
      if (st.isOk()) {
        uint32_t n = 99;
        ASSERT_OK(bt->pageCount(&n));
        EXPECT_EQ(n, 0u) << k.name;
        ASSERT_OK(bt->commit());
      }
    }
  }
}

// Every stored rowid, its neighbours and far-away targets, sought in ascending,
// descending and random order (so that a seek often starts from the previous seek's path),
// against a std::set; next() and prev() after each seek must continue from there.
TEST_F(FastPathTest, SeeksMatchTheModelInEveryOrder) {
  struct Shape {
    const char* name;
    std::vector<int64_t> keys;
  };
  std::vector<Shape> shapes;
  {
    Shape dense{"dense", {}};
    for (int64_t k = 1; k <= 4000; ++k) dense.keys.push_back(k);
    shapes.push_back(dense);
    Shape gaps{"gaps", {}};
    std::mt19937_64 rng(3);
    int64_t k = -50000;
    for (int i = 0; i < 4000; ++i) gaps.keys.push_back(k += 1 + int64_t(rng() % 40));
    shapes.push_back(gaps);
    Shape extreme{"extreme", {INT64_MIN, INT64_MIN + 1, -1000000000000LL, -2, -1, 0, 1, 2}};
    for (int64_t j = 0; j < 1500; ++j) extreme.keys.push_back(1000 + j * 1000003);
    for (int64_t j = 0; j < 1500; ++j) extreme.keys.push_back(INT64_MAX - 3000 + 2 * j);
    extreme.keys.push_back(INT64_MAX);
    shapes.push_back(extreme);
  }
  int shapeNo = 0;
  for (Shape& sh : shapes) {
    path_ = dir_.file("seek" + std::to_string(shapeNo++) + ".db");
    auto bt = open(512);  // small pages: several interior levels
    std::vector<int64_t> order = sh.keys;
    std::shuffle(order.begin(), order.end(), std::mt19937_64(5));
    uint32_t root = load(bt.get(), order, 20, false);
    std::set<int64_t> model(sh.keys.begin(), sh.keys.end());
    std::vector<int64_t> targets;
    for (int64_t k : sh.keys) {
      targets.push_back(k);
      if (k > INT64_MIN) targets.push_back(k - 1);
      if (k < INT64_MAX) targets.push_back(k + 1);
    }
    targets.push_back(INT64_MIN);
    targets.push_back(INT64_MAX);
    targets.push_back(0);
    std::sort(targets.begin(), targets.end());
    ASSERT_OK(bt->beginRead());
    std::unique_ptr<BtCursor> c;
    ASSERT_OK(BtCursor::open(bt.get(), root, false, nullptr, &c));
    for (int pass = 0; pass < 3; ++pass) {
      std::vector<int64_t> ts = targets;
      if (pass == 1) std::reverse(ts.begin(), ts.end());
      if (pass == 2) std::shuffle(ts.begin(), ts.end(), std::mt19937_64(9));
      for (size_t n = 0; n < ts.size(); ++n) {
        int64_t t = ts[n];
        int res = 99;
        ASSERT_OK(c->seekRowid(t, &res));
        auto it = model.lower_bound(t);
        if (it != model.end() && *it == t) {
          ASSERT_EQ(res, 0) << sh.name << " " << t;
        } else if (res < 0) {
          ASSERT_NE(it, model.begin()) << sh.name << " " << t;
          it = std::prev(it);
        } else {
          ASSERT_GT(res, 0) << sh.name << " " << t;
          ASSERT_NE(it, model.end()) << sh.name << " " << t;
        }
        ASSERT_EQ(c->rowid(), *it) << sh.name << " target " << t;
        ASSERT_EQ(payloadAt(c.get()), rowOf(*it, 1, 20));
        if (n % 7 == 0) {
          // Step on and back: the path the seek left behind must be sound.
          bool eof;
          bool back = n % 2 == 1;
          ASSERT_OK(back ? c->prev(&eof) : c->next(&eof));
          auto nx = back ? (it == model.begin() ? model.end() : std::prev(it)) : std::next(it);
          ASSERT_EQ(eof, nx == model.end()) << sh.name << " after " << *it;
          if (!eof) {
            ASSERT_EQ(c->rowid(), *nx);
          }
        }
      }
    }
    c.reset();
    ASSERT_OK(bt->commit());
  }
}

// A cursor's parsed entry must follow every change: replacing the row it stands on,
// inserts through another cursor (which save and restore it), a savepoint rollback, and a
// commit by another connection between two transactions.
TEST_F(FastPathTest, ParsedEntryFollowsChanges) {
  auto bt = open(512);
  std::vector<int64_t> keys;
  for (int64_t k = 10; k <= 2000; k += 10) keys.push_back(k);
  uint32_t root = load(bt.get(), keys, 30, true);
  ASSERT_OK(bt->beginWrite());
  std::unique_ptr<BtCursor> a, b;
  ASSERT_OK(BtCursor::open(bt.get(), root, true, nullptr, &a));
  ASSERT_OK(BtCursor::open(bt.get(), root, true, nullptr, &b));
  int res;
  ASSERT_OK(a->seekRowid(500, &res));
  ASSERT_EQ(payloadAt(a.get()), rowOf(500, 1, 30));
  // Same rowid, same size, new bytes, through the same cursor.
  ASSERT_OK(putRow(a.get(), 500, rowOf(500, 2, 30)));
  EXPECT_EQ(a->rowid(), 500);
  EXPECT_EQ(payloadAt(a.get()), rowOf(500, 2, 30));
  // Inserts beside it through another cursor, enough to split its leaf.
  ASSERT_OK(b->seekRowid(500, &res));
  for (int64_t k = 501; k < 510; ++k) ASSERT_OK(putRow(b.get(), k, rowOf(k, 1, 30)));
  EXPECT_EQ(a->rowid(), 500);
  EXPECT_EQ(payloadAt(a.get()), rowOf(500, 2, 30));
  bool eof;
  ASSERT_OK(a->next(&eof));
  EXPECT_EQ(a->rowid(), 501);
  // A rolled-back savepoint brings the old bytes back.
  int level;
  ASSERT_OK(bt->openSavepoint(&level));
  ASSERT_OK(putRow(a.get(), 501, rowOf(501, 7, 30)));
  EXPECT_EQ(payloadAt(a.get()), rowOf(501, 7, 30));
  ASSERT_OK(bt->rollbackToSavepoint(level));
  ASSERT_OK(a->seekRowid(501, &res));
  EXPECT_EQ(payloadAt(a.get()), rowOf(501, 1, 30));
  a.reset();
  b.reset();
  ASSERT_OK(bt->commit());

  // The same position in a later transaction, after another connection changed the row.
  ASSERT_OK(bt->beginRead());
  std::unique_ptr<BtCursor> r;
  ASSERT_OK(BtCursor::open(bt.get(), root, false, nullptr, &r));
  ASSERT_OK(r->seekRowid(1000, &res));
  EXPECT_EQ(payloadAt(r.get()), rowOf(1000, 1, 30));
  r.reset();
  ASSERT_OK(bt->commit());
  {
    auto other = open(512);
    ASSERT_OK(other->beginWrite());
    std::unique_ptr<BtCursor> w;
    ASSERT_OK(BtCursor::open(other.get(), root, true, nullptr, &w));
    ASSERT_OK(putRow(w.get(), 1000, rowOf(1000, 3, 30)));
    w.reset();
    ASSERT_OK(other->commit());
  }
  ASSERT_OK(bt->beginRead());
  ASSERT_OK(BtCursor::open(bt.get(), root, false, nullptr, &r));
  ASSERT_OK(r->seekRowid(1000, &res));
  EXPECT_EQ(payloadAt(r.get()), rowOf(1000, 3, 30));
  r.reset();
  ASSERT_OK(bt->commit());
  auto errs = integrity(bt.get(), {root});
  EXPECT_TRUE(errs.empty()) << joinErrors(errs);
}

// Appends of rows of every size (some on overflow pages) into tables and an index, mixed
// with inserts in the middle: the rightmost-leaf path must build a sound tree that reads
// back whole, and keep left pages full.
TEST_F(FastPathTest, AppendsStartNewRightmostLeaves) {
  for (int pageSize : {512, 4096}) {
    path_ = dir_.file("append" + std::to_string(pageSize) + ".db");
    auto bt = open(pageSize);
    ASSERT_OK(bt->beginWrite());
    uint32_t root, iroot;
    ASSERT_OK(bt->createTree(false, &root));
    ASSERT_OK(bt->createTree(true, &iroot));
    std::unique_ptr<BtCursor> c, ic;
    ASSERT_OK(BtCursor::open(bt.get(), root, true, nullptr, &c));
    KeyInfo ki;
    ki.nField = 2;
    ASSERT_OK(BtCursor::open(bt.get(), iroot, true, &ki, &ic));
    std::map<int64_t, std::string> model;
    std::mt19937_64 rng(17);
    for (int64_t k = 2; k <= 6000; k += 2) {
      size_t size = k % 97 == 0 ? 3000 + rng() % 3000 : rng() % 120;
      std::string pl = rowOf(k, 1, size);
      ASSERT_OK(putRow(c.get(), k, pl, true));
      model[k] = pl;
      Value v[2];
      v[0].setInt(k / 2);
      v[1].setInt(k);
      std::string key;
      ASSERT_TRUE(encodeRecord(v, 2, key));
      ASSERT_OK(
          ic->insertKey(reinterpret_cast<const uint8_t*>(key.data()), uint32_t(key.size()), true));
      if (k % 500 == 0) {
        // One insert behind the edge: the next append must find the edge again.
        std::string mid = rowOf(k - 301, 1, 50);
        ASSERT_OK(putRow(c.get(), k - 301, mid, true));
        model[k - 301] = mid;
      }
    }
    c.reset();
    ic.reset();
    ASSERT_OK(bt->commit());
    ASSERT_OK(bt->beginRead());
    std::vector<std::pair<int64_t, std::string>> fw, bw;
    ASSERT_OK(scanTable(bt.get(), root, false, &fw));
    ASSERT_OK(scanTable(bt.get(), root, true, &bw));
    ASSERT_EQ(fw.size(), model.size());
    ASSERT_EQ(bw.size(), model.size());
    size_t i = 0;
    for (auto& kv : model) {
      ASSERT_EQ(fw[i].first, kv.first);
      ASSERT_EQ(fw[i].second, kv.second);
      ASSERT_EQ(bw[model.size() - 1 - i].first, kv.first);
      ++i;
    }
    std::unique_ptr<BtCursor> r;
    ASSERT_OK(BtCursor::open(bt.get(), iroot, false, &ki, &r));
    int64_t n = 0;
    ASSERT_OK(r->count(&n));
    EXPECT_EQ(n, 3000);
    r.reset();
    ASSERT_OK(bt->commit());
    auto errs = integrity(bt.get(), {root, iroot});
    EXPECT_TRUE(errs.empty()) << joinErrors(errs);
  }
  // Ascending small rows fill their pages: the file stays close to the bytes it holds.
  path_ = dir_.file("dense.db");
  auto bt = open(4096);
  std::vector<int64_t> keys;
  for (int64_t k = 1; k <= 20000; ++k) keys.push_back(k);
  load(bt.get(), keys, 40, true);
  uint32_t pages = 0;
  ASSERT_OK(bt->pageCount(&pages));
  EXPECT_LE(double(pages) * 4096, 20000.0 * 48 * 1.15);
}

// Cursors closed and opened again (the Btree reuses their memory) start afresh: a cursor
// that ended at eof, in an error or on an index gives no trace to the next one.
TEST_F(FastPathTest, ReopenedCursorsStartAfresh) {
  auto bt = open(512);
  std::vector<int64_t> keys;
  for (int64_t k = 1; k <= 300; ++k) keys.push_back(k);
  uint32_t root = load(bt.get(), keys, 25, true);
  ASSERT_OK(bt->beginWrite());
  uint32_t iroot, empty;
  ASSERT_OK(bt->createTree(true, &iroot));
  ASSERT_OK(bt->createTree(false, &empty));
  KeyInfo ki;
  ki.nField = 1;
  for (int round = 0; round < 20; ++round) {
    std::unique_ptr<BtCursor> c;
    bool eof;
    int res;
    switch (round % 4) {
      case 0:
        ASSERT_OK(BtCursor::open(bt.get(), root, false, nullptr, &c));
        EXPECT_TRUE(c->eof());
        ASSERT_OK(c->last(&eof));
        ASSERT_OK(c->next(&eof));
        EXPECT_TRUE(eof);
        break;
      case 1:
        ASSERT_OK(BtCursor::open(bt.get(), empty, false, nullptr, &c));
        EXPECT_TRUE(c->eof());
        ASSERT_OK(c->seekRowid(5, &res));
        EXPECT_TRUE(c->eof());
        EXPECT_EQ(c->rowid(), 0);
        break;
      case 2: {
        ASSERT_OK(BtCursor::open(bt.get(), iroot, true, &ki, &c));
        Value v;
        v.setInt(round);
        std::string key;
        ASSERT_TRUE(encodeRecord(&v, 1, key));
        ASSERT_OK(c->insertKey(reinterpret_cast<const uint8_t*>(key.data()), uint32_t(key.size()),
                               false));
        EXPECT_EQ(payloadAt(c.get()), key);
        // An index cursor refuses rowid seeks; the next cursor must not inherit that.
        EXPECT_FALSE(c->seekRowid(1, &res).isOk());
        break;
      }
      default:
        ASSERT_OK(BtCursor::open(bt.get(), root, true, nullptr, &c));
        ASSERT_OK(c->seekRowid(150, &res));
        EXPECT_EQ(res, 0);
        EXPECT_EQ(c->rowid(), 150);
        EXPECT_EQ(payloadAt(c.get()), rowOf(150, 1, 25));
        break;
    }
  }
  ASSERT_OK(bt->commit());
}

}  // namespace
}  // namespace ostrel::testing
