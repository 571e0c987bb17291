// B-trees against a std::map model: random inserts, replacements, deletes, seeks and scans
// in both directions, across commits, rollbacks, savepoints and reopening, for table and
// index trees, with payloads that need overflow pages, at small and default page sizes.
#include <map>
#include <random>
#include <tuple>

#include "storage/record.h"
#include "storage_test_util.h"

namespace ostrel::testing {
namespace {

// Runs random inserts, deletes and seeks on one tree and on a std::map at the same time, and fails
// as soon as the two disagree. The fixture makes a fresh file and tree per test, and a parameter
// picks page size and whether entries are rowid rows or encoded index records. Each round is one
// write transaction that ends in commit or rollback; the model is kept or restored to match, then
// the whole tree is compared with it. A second fixture reuses the setup to follow pages through
// the free list.
struct Params {
  int pageSize;
  bool index;
};

// Params{512, true} gives "Index512", so a failing case shows its kind and page size in the test
// name.
std::string paramName(const ::testing::TestParamInfo<Params>& p) {
  return std::string(p.param.index ? "Index" : "Table") + std::to_string(p.param.pageSize);
}

// Table model: rowid -> payload. Index model: (a, text, rowid) -> encoded record.
using TableModel = std::map<int64_t, std::string>;
using IndexKey = std::tuple<int64_t, std::string, int64_t>;
using IndexModel = std::map<IndexKey, std::string>;

std::string encodeKey(const IndexKey& k) {
  Value v[3];
  v[0].setInt(std::get<0>(k));
  v[1].setText(std::get<1>(k).data(), int(std::get<1>(k).size()));
  v[2].setInt(std::get<2>(k));
  std::string out;
  EXPECT_TRUE(encodeRecord(v, 3, out));
  return out;
}

// The tree is created and committed in SetUp, so root_ stays valid when a test reopens the file or
// rolls back its own work.
class BtreeModelTest : public ::testing::TestWithParam<Params> {
 protected:
  void SetUp() override {
    path_ = dir_.file("model.db");
    reopen();
    ASSERT_OK(bt_->beginWrite());
    ASSERT_OK(bt_->createTree(GetParam().index, &root_));
    ASSERT_OK(bt_->commit());
    // Matches the three fields encodeKey writes; a seek may still pass fewer, as verifyIndex does
    // with one.
    ki_.nField = 3;
  }
  void TearDown() override {
    // An integrity check ends every test, also one that stopped at a failed assertion, unless no
    // Btree was opened.
    if (bt_) {
      auto errs = integrity(bt_.get(), {root_});
      EXPECT_TRUE(errs.empty()) << joinErrors(errs);
    }
  }
  void reopen() {
    // Destroys the old connection first. With the assignment alone, the new one would be opened
    // while the old one still existed.
    bt_.reset();
    bt_ = openBtree(path_);
    ASSERT_OK(bt_->setPageSize(GetParam().pageSize));
    bt_->setCacheSize(64);  // small enough that big rounds spill dirty pages
  }

  // Of 100 draws about 70 give 0 to 59 bytes, 20 give 0 to 599 and 10 give 0 to 8999, so the
  // middle band can already exceed a 512-byte page.
  size_t randomSize(std::mt19937_64& rng) {
    int r = int(rng() % 100);
    if (r < 70) return rng() % 60;
    if (r < 90) return rng() % 600;
    return rng() % 9000;  // beyond a page: overflow chains
  }

  // Checks the tree against the model: both scans, counts, and seeks.
  void verifyTable(const TableModel& m, std::mt19937_64& rng) {
    std::vector<std::pair<int64_t, std::string>> fw, bw;
    ASSERT_OK(scanTable(bt_.get(), root_, false, &fw));
    ASSERT_OK(scanTable(bt_.get(), root_, true, &bw));
    ASSERT_EQ(fw.size(), m.size());
    ASSERT_EQ(bw.size(), m.size());
    size_t i = 0;
    for (auto& kv : m) {
      ASSERT_EQ(fw[i].first, kv.first);
      ASSERT_EQ(fw[i].second, kv.second) << "rowid " << kv.first;
      // The backward scan is read from its far end: with 3 rows, the model's first row must equal
      // bw[2].
      ASSERT_EQ(bw[m.size() - 1 - i].first, kv.first);
      ++i;
    }
    std::unique_ptr<BtCursor> c;
    ASSERT_OK(BtCursor::open(bt_.get(), root_, false, nullptr, &c));
    int64_t n;
    ASSERT_OK(c->count(&n));
    ASSERT_EQ(size_t(n), m.size());
    for (int k = 0; k < 50; ++k) {
      // Targets run from -100 to 3899. Model keys are never negative, so some seeks fall before
      // the first row.
      int64_t target = int64_t(rng() % 4000) - 100;
      int res;
      ASSERT_OK(c->seekRowid(target, &res));
      auto it = m.lower_bound(target);
      // An empty tree has no neighbour to land on, so only eof is checked and res is ignored.
      if (m.empty()) {
        ASSERT_TRUE(c->eof());
        continue;
      }
      // A missed seek may stop on either neighbour, and the sign of res must tell which. With rows
      // 5 and 9 and target 7, res < 0 requires rowid 5 and res > 0 requires rowid 9. The checks
      // against begin and end also keep std::prev and the dereference valid.
      if (it != m.end() && it->first == target) {
        ASSERT_EQ(res, 0);
        ASSERT_EQ(c->rowid(), target);
      } else if (res < 0) {
        ASSERT_NE(it, m.begin());
        ASSERT_EQ(c->rowid(), std::prev(it)->first);
      } else {
        ASSERT_GT(res, 0);
        ASSERT_NE(it, m.end());
        ASSERT_EQ(c->rowid(), it->first);
      }
    }
  }

  void verifyIndex(const IndexModel& m, std::mt19937_64& rng) {
    std::unique_ptr<BtCursor> c;
    ASSERT_OK(BtCursor::open(bt_.get(), root_, false, &ki_, &c));
    for (int dir = 0; dir < 2; ++dir) {
      bool eof;
      ASSERT_OK(dir ? c->last(&eof) : c->first(&eof));
      std::vector<std::string> got;
      while (!eof) {
        const uint8_t* d;
        uint32_t n;
        ASSERT_OK(c->payload(&d, &n));
        got.emplace_back(reinterpret_cast<const char*>(d), n);
        ASSERT_OK(dir ? c->prev(&eof) : c->next(&eof));
      }
      ASSERT_EQ(got.size(), m.size());
      size_t i = 0;
      for (auto& kv : m) {
        // The map sorts by number, then text, then rowid, so comparing by position tests the
        // tree's key order as well as its contents.
        ASSERT_EQ(got[dir ? m.size() - 1 - i : i], kv.second);
        ++i;
      }
    }
    // Prefix seeks on the first column, both biases.
    for (int k = 0; k < 30; ++k) {
      int64_t a = int64_t(rng() % 60);
      Value key;
      key.setInt(a);
      for (int bias = 0; bias < 2; ++bias) {
        int res;
        ASSERT_OK(c->seekKey(&key, 1, bias == 1, &res));
        // The half-open range [lo, hi) holds the model entries whose first column is a. If it is
        // empty, lo is the entry just after the gap and std::prev(lo) the one just before.
        auto lo = m.lower_bound(IndexKey(a, "", INT64_MIN));
        auto hi = m.lower_bound(IndexKey(a + 1, "", INT64_MIN));
        bool any = lo != hi;
        if (m.empty()) {
          ASSERT_TRUE(c->eof());
          continue;
        }
        const uint8_t* d;
        uint32_t n;
        ASSERT_OK(c->payload(&d, &n));
        std::string at(reinterpret_cast<const char*>(d), n);
        if (any) {
          ASSERT_EQ(res, 0);
          // Several entries can share the one-column prefix: the seek with bias must land on the
          // last of them, the one without on the first.
          ASSERT_EQ(at, bias ? std::prev(hi)->second : lo->second);
        } else if (res < 0) {
          ASSERT_NE(lo, m.begin());
          ASSERT_EQ(at, std::prev(lo)->second);
        } else {
          ASSERT_NE(lo, m.end());
          ASSERT_EQ(at, lo->second);
        }
      }
    }
  }

  // Declared before bt_ and so destroyed after it: the connection is gone before the directory
  // object is.
  TempDir dir_;
  std::string path_;
  std::unique_ptr<Btree> bt_;
  uint32_t root_ = 0;
  KeyInfo ki_;
};

// The cursor stays open for a whole round, across savepoint rollbacks and releases; every
// operation positions it anew by an insert or a seek before relying on where it stands.
TEST_P(BtreeModelTest, RandomWorkloadMatchesModel) {
  // The seed depends on the parameters alone, giving each case its own repeatable sequence.
  std::mt19937_64 rng(GetParam().pageSize * 7 + GetParam().index);
  TableModel tm, tmCommitted;
  IndexModel im, imCommitted;
  // Grows over all rounds, so replacing a row asks payloadFor for a new version and a stale
  // payload can be noticed.
  uint32_t version = 0;
  for (int round = 0; round < 24; ++round) {
    ASSERT_OK(bt_->beginWrite());
    std::unique_ptr<BtCursor> c;
    ASSERT_OK(BtCursor::open(bt_.get(), root_, true, GetParam().index ? &ki_ : nullptr, &c));
    TableModel tmSave;
    IndexModel imSave;
    // Level of the open savepoint, or 0 for none; at most one is open. One left open at the end of
    // the round ends with the transaction.
    int sp = 0;
    int ops = 50 + int(rng() % 400);
    for (int op = 0; op < ops; ++op) {
      int r = int(rng() % 100);
      // Draws 0 to 2 whose savepoint condition fails drop through to the insert branch: 0 while a
      // savepoint is open, 1 and 2 while none is.
      if (r == 0 && sp == 0) {
        ASSERT_OK(bt_->openSavepoint(&sp));
        tmSave = tm;
        imSave = im;
      } else if (r == 1 && sp) {
        ASSERT_OK(bt_->rollbackToSavepoint(sp));
        tm = tmSave;
        im = imSave;
        // Rolling back undoes the changes but keeps the savepoint, so it must be released before
        // sp returns to 0.
        ASSERT_OK(bt_->releaseSavepoint(sp));
        sp = 0;
      } else if (r == 2 && sp) {
        // Release keeps the changes, so the models stay as they are.
        ASSERT_OK(bt_->releaseSavepoint(sp));
        sp = 0;
      } else if (r < 65) {
        // Insert or replace; a third of the time in ascending order at the end.
        bool append = rng() % 3 == 0;
        if (!GetParam().index) {
          // An append goes 1 to 3 past the last rowid, leaving gaps; other keys come from 0 to
          // 2999 and often replace an existing row.
          int64_t key = append ? (tm.empty() ? 1 : tm.rbegin()->first + 1 + int64_t(rng() % 3))
                               : int64_t(rng() % 3000);
          std::string pl = payloadFor(key, ++version, randomSize(rng));
          ASSERT_OK(c->insert(key, reinterpret_cast<const uint8_t*>(pl.data()), uint32_t(pl.size()),
                              append));
          ASSERT_EQ(c->rowid(), key);
          tm[key] = pl;
        } else {
          IndexKey k(int64_t(rng() % 60), std::string(randomSize(rng) / 2, char('a' + rng() % 26)),
                     int64_t(rng() % 100000));
          // Raising the first column by one puts the key after all others whatever its text. In an
          // empty tree a random key is at the end anyway, so the append hint holds there too.
          if (append && !im.empty()) {
            k = IndexKey(std::get<0>(im.rbegin()->first) + 1, "z", 1);
          }
          std::string rec = encodeKey(k);
          ASSERT_OK(c->insertKey(reinterpret_cast<const uint8_t*>(rec.data()), uint32_t(rec.size()),
                                 append));
          im[k] = rec;
        }
      } else {
        // Delete an existing entry (found by seek), then step on and check the neighbour.
        if (!GetParam().index) {
          if (tm.empty()) continue;
          auto it = tm.lower_bound(int64_t(rng() % 3000));
          // A draw past the last row wraps to the first, so a non-empty model always yields a row
          // to delete.
          if (it == tm.end()) it = tm.begin();
          int res;
          ASSERT_OK(c->seekRowid(it->first, &res));
          ASSERT_EQ(res, 0);
          ASSERT_OK(c->deleteCurrent());
          auto nx = tm.erase(it);
          bool eof;
          // After a delete the cursor must step as if it still stood in the gap. Deleting 5 from
          // 3, 5, 9 makes nx 9: next must reach 9 and prev must reach 3, while nx at begin means
          // nothing lies before.
          if (rng() % 2) {
            ASSERT_OK(c->next(&eof));
            ASSERT_EQ(eof, nx == tm.end());
            if (!eof) {
              ASSERT_EQ(c->rowid(), nx->first);
            }
          } else {
            ASSERT_OK(c->prev(&eof));
            ASSERT_EQ(eof, nx == tm.begin());
            if (!eof) {
              ASSERT_EQ(c->rowid(), std::prev(nx)->first);
            }
          }
        } else {
          if (im.empty()) continue;
          auto it = im.begin();
          std::advance(it, rng() % im.size());
          Value key[3];
          key[0].setInt(std::get<0>(it->first));
          key[1].setText(std::get<1>(it->first).data(), int(std::get<1>(it->first).size()));
          key[2].setInt(std::get<2>(it->first));
          int res;
          ASSERT_OK(c->seekKey(key, 3, false, &res));
          ASSERT_EQ(res, 0);
          ASSERT_OK(c->deleteCurrent());
          auto nx = im.erase(it);
          bool eof;
          ASSERT_OK(c->next(&eof));
          ASSERT_EQ(eof, nx == im.end());
          if (!eof) {
            const uint8_t* d;
            uint32_t n;
            ASSERT_OK(c->payload(&d, &n));
            ASSERT_EQ(std::string(reinterpret_cast<const char*>(d), n), nx->second);
          }
        }
      }
    }
    // The cursor is closed before the transaction it writes in ends.
    c.reset();
    if (rng() % 10 < 7) {
      ASSERT_OK(bt_->commit());
      tmCommitted = tm;
      imCommitted = im;
    } else {
      ASSERT_OK(bt_->rollback());
      tm = tmCommitted;
      im = imCommitted;
    }
    // Happens after rounds 4, 9, 14 and 19, so the check that follows reads through a new
    // connection, after commits and rollbacks alike.
    if (round % 5 == 4) reopen();
    ASSERT_OK(bt_->beginRead());
    if (GetParam().index)
      verifyIndex(im, rng);
    else
      verifyTable(tm, rng);
    ASSERT_OK(bt_->commit());
    auto errs = integrity(bt_.get(), {root_});
    ASSERT_TRUE(errs.empty()) << "round " << round << "\n" << joinErrors(errs);
  }
}

// Deleting everything shrinks the tree back to an empty root and returns every page to
// the free list; the next load reuses those pages instead of growing the file.
class FreeListReuseTest : public BtreeModelTest {};

TEST_P(FreeListReuseTest, DeleteAllThenReuseFreePages) {
  ASSERT_OK(bt_->beginWrite());
  std::unique_ptr<BtCursor> c;
  ASSERT_OK(BtCursor::open(bt_.get(), root_, true, nullptr, &c));
  // Sixty of the rows carry 5000 bytes, more than a page at either size, so overflow pages have to
  // be freed and reused too.
  for (int64_t k = 1; k <= 3000; ++k) {
    std::string pl = payloadFor(k, 1, k % 50 == 0 ? 5000 : 30);
    ASSERT_OK(c->insert(k, reinterpret_cast<const uint8_t*>(pl.data()), uint32_t(pl.size()), true));
  }
  ASSERT_OK(bt_->commit());
  uint32_t pagesFull;
  ASSERT_OK(bt_->pageCount(&pagesFull));
  ASSERT_OK(bt_->beginWrite());
  ASSERT_OK(BtCursor::open(bt_.get(), root_, true, nullptr, &c));
  bool eof;
  ASSERT_OK(c->first(&eof));
  int64_t deleted = 0;
  // Needs no new seek: next after a delete moves to the entry that followed the deleted one.
  while (!eof) {
    ASSERT_OK(c->deleteCurrent());
    ++deleted;
    ASSERT_OK(c->next(&eof));
  }
  ASSERT_EQ(deleted, 3000);
  ASSERT_OK(bt_->commit());
  uint32_t freeCount;
  ASSERT_OK(bt_->freelistCount(&freeCount));
  EXPECT_EQ(freeCount, pagesFull - 2);  // all but page 1 and the root
  ASSERT_OK(bt_->beginWrite());
  ASSERT_OK(BtCursor::open(bt_.get(), root_, true, nullptr, &c));
  for (int64_t k = 1; k <= 3000; ++k) {
    // Same keys, order and sizes as the first load, with only the version changed; the equal page
    // count below depends on that.
    std::string pl = payloadFor(k, 2, k % 50 == 0 ? 5000 : 30);
    ASSERT_OK(c->insert(k, reinterpret_cast<const uint8_t*>(pl.data()), uint32_t(pl.size()), true));
  }
  ASSERT_OK(bt_->commit());
  uint32_t pagesAgain;
  ASSERT_OK(bt_->pageCount(&pagesAgain));
  EXPECT_EQ(pagesAgain, pagesFull);
}

INSTANTIATE_TEST_SUITE_P(Kinds, BtreeModelTest,
                         ::testing::Values(Params{512, false}, Params{4096, false},
                                           Params{512, true}, Params{4096, true}),
                         paramName);
// Table trees only, since the test opens its cursors without a KeyInfo and inserts by rowid.
INSTANTIATE_TEST_SUITE_P(Tables, FreeListReuseTest,
                         ::testing::Values(Params{512, false}, Params{4096, false}), paramName);

}  // namespace
}  // namespace ostrel::testing
