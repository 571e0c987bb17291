// Fault injection: every read, write, sync, truncate and lock of a workload is failed in
// turn (once, and from then on), and power is cut before every write and sync of a
// commit-heavy workload. After each, the database reopened through "unix" passes the
// integrity check and holds exactly the committed state (or, after a power cut, that state
// or the one transaction that was committing).
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>

#include "fault_vfs.h"
#include "storage_test_util.h"

namespace ostrel::testing {
namespace {

using Model = std::map<int64_t, std::string>;

void copyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
}

// Transactions of inserts, replacements and deletes, some with overflow payloads, on a
// small cache so that dirty pages spill before commit. Stops at the first failure (after
// trying to roll back). *committed follows every commit that returned OK; *inFlight is the
// state the failing transaction would have made.
Status workload(Btree* bt, uint32_t root, int nTxn, Model* committed, Model* inFlight) {
  std::mt19937_64 rng(42);
  Model m = *committed;
  for (int t = 0; t < nTxn; ++t) {
    Status st = bt->beginWrite();
    if (st.isOk()) {
      std::unique_ptr<BtCursor> c;
      st = BtCursor::open(bt, root, true, nullptr, &c);
      for (int k = 0; k < 40 && st.isOk(); ++k) {
        int64_t key = int64_t(rng() % 400);
        if (rng() % 4 == 0) {
          int res;
          st = c->seekRowid(key, &res);
          if (st.isOk() && res == 0) {
            st = c->deleteCurrent();
            if (st.isOk()) m.erase(key);
          }
        } else {
          std::string pl = payloadFor(key, uint32_t(t * 100 + k), rng() % 10 == 0 ? 3000 : 100);
          st = c->insert(key, reinterpret_cast<const uint8_t*>(pl.data()), uint32_t(pl.size()),
                         false);
          if (st.isOk()) m[key] = pl;
        }
      }
    }
    *inFlight = m;
    if (st.isOk()) st = bt->commit();
    if (!st.isOk()) {
      bt->rollback();
      return st;
    }
    *committed = m;
  }
  return Status::ok();
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FaultVfs::install();
    FaultVfs::reset();
    pristine_ = dir_.file("pristine.db");
    path_ = dir_.file("f.db");
    auto bt = openBtree(pristine_);
    ASSERT_OK(bt->setPageSize(1024));
    ASSERT_OK(bt->beginWrite());
    ASSERT_OK(bt->createTree(false, &root_));
    ASSERT_OK(bt->commit());
    // Start from a non-empty database so rollbacks have something to restore.
    Model ignored;
    ASSERT_OK(workload(bt.get(), root_, 3, &base_, &ignored));
  }
  void TearDown() override {
    FaultVfs::trackPowerLoss(false);
    FaultVfs::reset();
  }

  void fresh() {
    copyFile(pristine_, path_);
    ::unlink((path_ + "-journal").c_str());
  }

  // Reopens through "unix" and checks integrity and content against the allowed states.
  void verify(const std::vector<const Model*>& allowed, const std::string& what) {
    auto bt = openBtree(path_);
    auto errs = integrity(bt.get(), {root_});
    ASSERT_TRUE(errs.empty()) << what << "\n" << joinErrors(errs);
    std::vector<std::pair<int64_t, std::string>> rows;
    ASSERT_OK(bt->beginRead());
    ASSERT_OK(scanTable(bt.get(), root_, false, &rows));
    ASSERT_OK(bt->commit());
    Model got(rows.begin(), rows.end());
    bool ok = false;
    for (const Model* m : allowed) ok = ok || got == *m;
    ASSERT_TRUE(ok) << what << ": content is not a committed state (" << got.size() << " rows)";
  }

  TempDir dir_{true};
  std::string pristine_, path_;
  uint32_t root_ = 0;
  Model base_;
};

TEST_F(FaultTest, EveryNthOperationFailsCleanly) {
  const FaultKind kinds[] = {FaultKind::kRead, FaultKind::kWrite, FaultKind::kSync,
                             FaultKind::kTruncate, FaultKind::kLock};
  const char* names[] = {"read", "write", "sync", "truncate", "lock"};
  for (int ki = 0; ki < 5; ++ki) {
    // How many operations of this kind the workload does when nothing fails.
    fresh();
    FaultVfs::reset();
    int64_t total;
    {
      auto bt = openBtree(path_, "fault");
      bt->setCacheSize(16);
      // Truncating journals make the truncate calls that the workload is tested with.
      if (kinds[ki] == FaultKind::kTruncate) ASSERT_OK(bt->setJournalMode(JournalMode::kTruncate));
      Model committed = base_, inFlight;
      ASSERT_OK(workload(bt.get(), root_, 6, &committed, &inFlight));
      total = FaultVfs::count(kinds[ki]);
    }
    ASSERT_GT(total, 0) << names[ki];
    for (int persistent = 0; persistent < 2; ++persistent) {
      for (int64_t n = 1; n <= total; ++n) {
        fresh();
        FaultVfs::reset();
        Model committed = base_, inFlight;
        {
          auto bt = openBtree(path_, "fault");
          bt->setCacheSize(16);
          if (kinds[ki] == FaultKind::kTruncate)
            ASSERT_OK(bt->setJournalMode(JournalMode::kTruncate));
          FaultVfs::failAt(kinds[ki], n, persistent == 1);
          Status st = workload(bt.get(), root_, 6, &committed, &inFlight);
          if (!st.isOk()) {
            int p = st.primary();
            EXPECT_TRUE(p == OSTREL_RC_IOERR || p == OSTREL_RC_FULL || p == OSTREL_RC_CANTOPEN ||
                        p == OSTREL_RC_CORRUPT)
                << names[ki] << " " << n << ": " << st.message();
          }
        }
        FaultVfs::reset();
        verify({&committed}, std::string(names[ki]) + " fault at " + std::to_string(n) +
                                 (persistent ? " (persistent)" : ""));
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

TEST_F(FaultTest, DiskFullLeavesCommittedState) {
  for (int64_t n = 1; n <= 60; n += 3) {
    fresh();
    FaultVfs::reset();
    Model committed = base_, inFlight;
    {
      auto bt = openBtree(path_, "fault");
      bt->setCacheSize(16);
      FaultVfs::failAt(FaultKind::kWrite, n, true, true);
      Status st = workload(bt.get(), root_, 6, &committed, &inFlight);
      ASSERT_FALSE(st.isOk());
      EXPECT_EQ(st.primary(), OSTREL_RC_FULL) << st.message();
    }
    FaultVfs::reset();
    verify({&committed}, "disk full at write " + std::to_string(n));
    if (HasFatalFailure()) return;
  }
}

// Power is cut before the nth write or sync; unsynced writes are lost, kept or torn.
TEST_F(FaultTest, PowerLossKeepsLastCommit) {
  for (int kind = 0; kind < 2; ++kind) {
    FaultKind k = kind ? FaultKind::kSync : FaultKind::kWrite;
    fresh();
    FaultVfs::reset();
    int64_t total;
    {
      auto bt = openBtree(path_, "fault");
      bt->setCacheSize(16);
      Model c = base_, f;
      ASSERT_OK(workload(bt.get(), root_, 6, &c, &f));
      total = FaultVfs::count(k);
    }
    for (int64_t n = 1; n <= total; ++n) {
      for (uint64_t seed = 0; seed < 2; ++seed) {
        fresh();
        FaultVfs::reset();
        FaultVfs::trackPowerLoss(true);
        Model committed = base_, inFlight = base_;
        {
          auto bt = openBtree(path_, "fault");
          bt->setCacheSize(16);
          FaultVfs::crashAt(k, n, seed * 1000 + uint64_t(n));
          workload(bt.get(), root_, 6, &committed, &inFlight);
        }
        FaultVfs::trackPowerLoss(false);
        FaultVfs::reset();
        verify({&committed, &inFlight}, std::string("power loss before ") +
                                            (kind ? "sync " : "write ") + std::to_string(n) +
                                            " seed " + std::to_string(seed));
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST_F(FaultTest, LayerNamesItselfAsAStack) {
  fresh();
  auto bt = openBtree(path_, "fault");
  EXPECT_STREQ(bt->vfsName(), "fault/unix");
}

}  // namespace
}  // namespace ostrel::testing
