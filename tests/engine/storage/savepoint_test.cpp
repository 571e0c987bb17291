// Statement savepoints over B-tree writes: rolling back to a savepoint gives back exactly the
// rows from before it, whether the pages changed were saved whole or only in the byte ranges
// an in-page insert touches, and also when the statement stopped at a failed write or a full
// disk in the middle of a page split. Afterwards the transaction goes on and commits.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>

#include "fault_vfs.h"
#include "storage/pager.h"
#include "storage_test_util.h"

namespace ostrel::testing {
namespace {

using Model = std::map<int64_t, std::string>;

Status put(BtCursor* c, Model* m, int64_t key, const std::string& v) {
  OSTREL_TRY(c->insert(key, reinterpret_cast<const uint8_t*>(v.data()), uint32_t(v.size()), false));
  (*m)[key] = v;
  return Status::ok();
}

Status contentOf(Btree* bt, uint32_t root, Model* out) {
  std::vector<std::pair<int64_t, std::string>> rows;
  OSTREL_TRY(scanTable(bt, root, false, &rows));
  out->clear();
  out->insert(rows.begin(), rows.end());
  return Status::ok();
}

std::string describe(const Model& got, const Model& want) {
  for (auto& [k, v] : want) {
    auto it = got.find(k);
    if (it == got.end()) return "row " + std::to_string(k) + " missing";
    if (it->second != v) return "row " + std::to_string(k) + " differs";
  }
  for (auto& [k, v] : got) {
    if (!want.count(k)) return "row " + std::to_string(k) + " should not be there";
  }
  return "same";
}

// Nested savepoints with random statements of small rows (changed in place), large and
// replaced rows (whole pages saved), deletes, appends and splits, some rolled back (some
// of those again later), some released, on a cache small enough that changed pages are
// written out and read back between a change and its undo.
class SavepointModelTest : public ::testing::TestWithParam<int> {};

TEST_P(SavepointModelTest, RollbackToAnyLevelMatchesModel) {
  TempDir dir(true);
  auto bt = openBtree(dir.file("m.db"));
  ASSERT_OK(bt->setPageSize(GetParam()));
  bt->setCacheSize(12);
  uint32_t root = 0;
  ASSERT_OK(bt->beginWrite());
  ASSERT_OK(bt->createTree(false, &root));
  std::mt19937_64 rng(7);
  Model m;
  {
    std::unique_ptr<BtCursor> c;
    ASSERT_OK(BtCursor::open(bt.get(), root, true, nullptr, &c));
    for (int64_t k = 0; k < 600; k += 2) ASSERT_OK(put(c.get(), &m, k, payloadFor(k, 0, 30)));
  }
  ASSERT_OK(bt->commit());

  for (int round = 0; round < 40; ++round) {
    ASSERT_OK(bt->beginWrite());
    std::vector<Model> at;  // the model when each open savepoint began
    std::vector<int> levels;
    for (int st = 0; st < 12; ++st) {
      // Open one or two levels, write, then roll back or release the innermost.
      int open = 1 + int(rng() % 2);
      for (int i = 0; i < open; ++i) {
        int lvl = 0;
        ASSERT_OK(bt->openSavepoint(&lvl));
        levels.push_back(lvl);
        at.push_back(m);
      }
      std::unique_ptr<BtCursor> c;
      ASSERT_OK(BtCursor::open(bt.get(), root, true, nullptr, &c));
      int nOps = 1 + int(rng() % 60);
      for (int k = 0; k < nOps; ++k) {
        int what = int(rng() % 10);
        int64_t key =
            what == 9 ? int64_t(m.empty() ? 0 : m.rbegin()->first + 1) : int64_t(rng() % 900);
        if (what == 0) {
          int res;
          ASSERT_OK(c->seekRowid(key, &res));
          if (res == 0) {
            ASSERT_OK(c->deleteCurrent());
            m.erase(key);
          }
        } else {
          size_t size = what == 1 ? 400 + rng() % 2000 : 10 + rng() % 50;
          ASSERT_OK(put(c.get(), &m, key, payloadFor(key, uint32_t(round * 100 + st), size)));
        }
      }
      c.reset();
      while (!levels.empty() && rng() % 3 != 0) {
        if (rng() % 2) {
          ASSERT_OK(bt->rollbackToSavepoint(levels.back()));
          m = at.back();
          Model got;
          ASSERT_OK(contentOf(bt.get(), root, &got));
          ASSERT_EQ(got, m) << "round " << round << " statement " << st << ": " << describe(got, m);
          // Still open: the next statements write inside it, and it may be rolled back
          // once more.
          if (rng() % 2) break;
        }
        ASSERT_OK(bt->releaseSavepoint(levels.back()));
        levels.pop_back();
        at.pop_back();
      }
    }
    if (!levels.empty() && rng() % 2) {
      // Back to the outermost level, then commit what came before it.
      ASSERT_OK(bt->rollbackToSavepoint(levels.front()));
      m = at.front();
    }
    auto errs = integrity(bt.get(), {root});
    ASSERT_TRUE(errs.empty()) << joinErrors(errs);
    ASSERT_OK(bt->commit());
    Model got;
    ASSERT_OK(bt->beginRead());
    ASSERT_OK(contentOf(bt.get(), root, &got));
    ASSERT_OK(bt->commit());
    ASSERT_EQ(got, m) << "after commit of round " << round << ": " << describe(got, m);
  }
}

INSTANTIATE_TEST_SUITE_P(PageSizes, SavepointModelTest, ::testing::Values(512, 4096));

// A page changed in place and then saved whole in the same savepoint (its first insert fits
// the gap, a later one splits it), and the same page changed in place twice: the undo of
// both kinds, newest first, gives the page its bytes from before the savepoint, gap
// included, so the file after commit is what it would be had the statement never run.
TEST(SavepointBytes, InPlaceThenWholeGivesBackEveryByte) {
  TempDir dir(true);
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    std::string path = dir.file("b" + std::to_string(variant) + ".db");
    auto bt = openBtree(path);
    ASSERT_OK(bt->setPageSize(1024));
    uint32_t root = 0;
    ASSERT_OK(bt->beginWrite());
    ASSERT_OK(bt->createTree(false, &root));
    Model m;
    {
      std::unique_ptr<BtCursor> c;
      ASSERT_OK(BtCursor::open(bt.get(), root, true, nullptr, &c));
      for (int64_t k = 0; k < 40; k += 4) ASSERT_OK(put(c.get(), &m, k, payloadFor(k, 0, 40)));
    }
    ASSERT_OK(bt->commit());
    std::vector<uint8_t> before;
    {
      Pager* pg = bt->pager();
      ASSERT_OK(bt->beginWrite());
      for (uint32_t p = 1; p <= pg->dbSize(); ++p) {
        Page* page;
        ASSERT_OK(pg->get(p, &page));
        before.insert(before.end(), page->data(), page->data() + pg->usableSize());
        pg->unref(page);
      }
      int lvl = 0;
      ASSERT_OK(bt->openSavepoint(&lvl));
      std::unique_ptr<BtCursor> c;
      ASSERT_OK(BtCursor::open(bt.get(), root, true, nullptr, &c));
      Model scratch = m;
      ASSERT_OK(put(c.get(), &scratch, 1, payloadFor(1, 1, 20)));                    // in place
      if (variant >= 1) ASSERT_OK(put(c.get(), &scratch, 2, payloadFor(2, 1, 20)));  // again
      if (variant == 2) {
        // Fill the leaf until it splits: the page is saved whole after its in-place records.
        for (int64_t k = 3; k < 40; k += 4)
          ASSERT_OK(put(c.get(), &scratch, k, payloadFor(k, 1, 60)));
      }
      c.reset();
      ASSERT_OK(bt->rollbackToSavepoint(lvl));
      ASSERT_OK(bt->releaseSavepoint(lvl));
      std::vector<uint8_t> after;
      ASSERT_EQ(pg->dbSize(), before.size() / size_t(pg->usableSize()));
      for (uint32_t p = 1; p <= pg->dbSize(); ++p) {
        Page* page;
        ASSERT_OK(pg->get(p, &page));
        after.insert(after.end(), page->data(), page->data() + pg->usableSize());
        pg->unref(page);
      }
      EXPECT_TRUE(after == before) << "page bytes differ after the rollback";
      ASSERT_OK(bt->commit());
    }
    Model got;
    ASSERT_OK(bt->beginRead());
    ASSERT_OK(contentOf(bt.get(), root, &got));
    ASSERT_OK(bt->commit());
    EXPECT_EQ(got, m);
  }
}

void copyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
}

// Inside one write transaction: an earlier statement that succeeds, then a statement whose
// writes fail at the nth file write (the journal or a page spilled to make room while a
// split takes new pages). Rolled back to its savepoint, the transaction holds exactly the
// earlier statement's rows, passes the integrity check, takes another statement and
// commits; reopened, the file holds that.
struct FaultCase {
  const char* name;
  bool persistent;
  bool diskFull;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

class StatementFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(StatementFaultTest, FailedStatementUndoesOnlyItself) {
  const FaultCase fc = GetParam();
  FaultVfs::install();
  FaultVfs::reset();
  TempDir dir(true);
  std::string pristine = dir.file("pristine.db"), path = dir.file("f.db");
  uint32_t root = 0;
  Model base;
  {
    auto bt = openBtree(pristine);
    ASSERT_OK(bt->setPageSize(1024));
    ASSERT_OK(bt->beginWrite());
    ASSERT_OK(bt->createTree(false, &root));
    std::unique_ptr<BtCursor> c;
    ASSERT_OK(BtCursor::open(bt.get(), root, true, nullptr, &c));
    for (int64_t k = 0; k < 2000; k += 4) ASSERT_OK(put(c.get(), &base, k, payloadFor(k, 0, 40)));
    c.reset();
    ASSERT_OK(bt->commit());
  }
  bool sawFailure = false;
  for (int64_t n = 1;; ++n) {
    copyFile(pristine, path);
    ::unlink((path + "-journal").c_str());
    FaultVfs::reset();
    Model m = base;
    {
      auto bt = openBtree(path, "fault");
      bt->setCacheSize(10);
      ASSERT_OK(bt->beginWrite());
      // The earlier statement: rows between the existing ones, changed in place mostly.
      int lvl = 0;
      ASSERT_OK(bt->openSavepoint(&lvl));
      {
        std::unique_ptr<BtCursor> c;
        ASSERT_OK(BtCursor::open(bt.get(), root, true, nullptr, &c));
        for (int64_t k = 1; k < 2000; k += 40) ASSERT_OK(put(c.get(), &m, k, payloadFor(k, 1, 30)));
      }
      ASSERT_OK(bt->releaseSavepoint(lvl));
      const Model earlier = m;

      // The failing statement: rows between the existing ones and past the end, enough
      // to split leaves and the interior pages above them.
      ASSERT_OK(bt->openSavepoint(&lvl));
      FaultVfs::failAt(FaultKind::kWrite, n, fc.persistent, fc.diskFull);
      Status st;
      {
        std::unique_ptr<BtCursor> c;
        st = BtCursor::open(bt.get(), root, true, nullptr, &c);
        Model scratch = m;
        for (int64_t k = 2; k < 4000 && st.isOk(); k += k < 2000 ? 8 : 1) {
          st = put(c.get(), &scratch, k, payloadFor(k, 2, k % 3 ? 30 : 90));
        }
      }
      bool failed = !st.isOk();
      FaultVfs::reset();  // the disk works again (space was freed)
      if (!failed) {
        ASSERT_TRUE(sawFailure) << "no write failed the statement";
        break;
      }
      sawFailure = true;
      int p = st.primary();
      ASSERT_TRUE(p == (fc.diskFull ? OSTREL_RC_FULL : OSTREL_RC_IOERR))
          << "write " << n << ": " << st.message();
      ASSERT_OK(bt->rollbackToSavepoint(lvl));
      ASSERT_OK(bt->releaseSavepoint(lvl));
      Model got;
      ASSERT_OK(contentOf(bt.get(), root, &got));
      ASSERT_EQ(got, earlier) << "write " << n << ": " << describe(got, earlier);
      auto errs = integrity(bt.get(), {root});
      ASSERT_TRUE(errs.empty()) << "write " << n << "\n" << joinErrors(errs);

      // The transaction goes on.
      ASSERT_OK(bt->openSavepoint(&lvl));
      {
        std::unique_ptr<BtCursor> c;
        ASSERT_OK(BtCursor::open(bt.get(), root, true, nullptr, &c));
        for (int64_t k = 3; k < 2000; k += 100)
          ASSERT_OK(put(c.get(), &m, k, payloadFor(k, 3, 50)));
      }
      ASSERT_OK(bt->releaseSavepoint(lvl));
      Status cst = bt->commit();
      ASSERT_TRUE(cst.isOk()) << "write " << n << ": " << cst.message();
    }
    auto bt = openBtree(path);
    auto errs = integrity(bt.get(), {root});
    ASSERT_TRUE(errs.empty()) << "write " << n << "\n" << joinErrors(errs);
    Model got;
    ASSERT_OK(bt->beginRead());
    ASSERT_OK(contentOf(bt.get(), root, &got));
    ASSERT_OK(bt->commit());
    ASSERT_EQ(got, m) << "write " << n << " after reopening: " << describe(got, m);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, StatementFaultTest,
                         ::testing::Values(FaultCase{"WriteFailsOnce", false, false},
                                           FaultCase{"WritesFailFromThenOn", true, false},
                                           FaultCase{"DiskFull", true, true}),
                         [](const ::testing::TestParamInfo<FaultCase>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
}  // namespace ostrel::testing
