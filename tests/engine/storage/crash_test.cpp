// Crash safety through real processes: a child commits numbered transactions in a loop and
// is killed with SIGKILL at random moments. After each kill the file opens, passes the
// integrity check and holds exactly the transactions whose commit returned (or one more).
//
// Transaction k inserts row k (every 7th with an overflow payload) and deletes row k-40, so
// free pages are made and reused all the time; the rows present after transaction K are
// exactly max(1, K-39)..K. The child reports each returned commit through a pipe.
//
// OSTREL_CRASH_KILLS sets the number of kills (default 100; the slow run uses thousands).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "storage_test_util.h"

namespace ostrel::testing {
namespace {

constexpr int kWindow = 40;

std::string rowPayload(int64_t k) {
  return payloadFor(k, 7, k % 7 == 0 ? 2500 : 60);
}

[[noreturn]] void childLoop(const std::string& path, uint32_t root, int64_t start, int fd) {
  std::unique_ptr<Btree> bt;
  if (!Btree::open(nullptr, path.c_str(), OSTREL_OPEN_READWRITE | OSTREL_OPEN_CREATE, &bt).isOk())
    _exit(2);
  bt->setCacheSize(20);
  for (int64_t k = start;; ++k) {
    if (!bt->beginWrite().isOk()) _exit(3);
    {
      std::unique_ptr<BtCursor> c;
      if (!BtCursor::open(bt.get(), root, true, nullptr, &c).isOk()) _exit(4);
      std::string pl = rowPayload(k);
      if (!c->insert(k, reinterpret_cast<const uint8_t*>(pl.data()), uint32_t(pl.size()), true)
               .isOk())
        _exit(5);
      int res;
      if (k - kWindow >= 1) {
        if (!c->seekRowid(k - kWindow, &res).isOk()) _exit(6);
        if (res == 0 && !c->deleteCurrent().isOk()) _exit(7);
      }
    }
    if (!bt->commit().isOk()) _exit(8);
    if (write(fd, &k, sizeof k) != sizeof k) _exit(9);
  }
}

// The rows must be exactly the window ending at K, for K = last or last + 1.
void checkState(Btree* bt, uint32_t root, int64_t last, int64_t* K) {
  auto errs = integrity(bt, {root});
  ASSERT_TRUE(errs.empty()) << "after commit " << last << "\n" << joinErrors(errs);
  std::vector<std::pair<int64_t, std::string>> rows;
  ASSERT_OK(bt->beginRead());
  ASSERT_OK(scanTable(bt, root, false, &rows));
  ASSERT_OK(bt->commit());
  int64_t top = rows.empty() ? 0 : rows.back().first;
  ASSERT_TRUE(top == last || top == last + 1)
      << "last returned commit " << last << ", file has " << top;
  int64_t lo = std::max<int64_t>(1, top - kWindow + 1);
  ASSERT_EQ(int64_t(rows.size()), top == 0 ? 0 : top - lo + 1);
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].first, lo + int64_t(i));
    ASSERT_EQ(rows[i].second, rowPayload(rows[i].first));
  }
  *K = top;
}

TEST(CrashTest, KilledWriterLeavesExactlyTheCommittedTransactions) {
  int kills = 100;
  if (const char* e = std::getenv("OSTREL_CRASH_KILLS")) kills = std::max(1, std::atoi(e));
  TempDir dir;
  std::string path = dir.file("crash.db");
  uint32_t root;
  {
    auto bt = openBtree(path);
    ASSERT_OK(bt->beginWrite());
    ASSERT_OK(bt->createTree(false, &root));
    ASSERT_OK(bt->commit());
  }
  std::mt19937_64 rng(1234);
  int64_t K = 0;
  for (int round = 0; round < kills; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      childLoop(path, root, K + 1, fds[1]);
    }
    close(fds[1]);
    // Wait for its first commit, so every round gets work done however slow the disk syncs,
    // then let it run on a little and kill it wherever it is.
    int64_t last = K, v;
    if (read(fds[0], &v, sizeof v) == sizeof v) last = v;
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 25000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    while (read(fds[0], &v, sizeof v) == sizeof v) last = v;
    close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with status " << WEXITSTATUS(status);
    auto bt = openBtree(path);
    checkState(bt.get(), root, last, &K);
    if (HasFatalFailure()) return;
  }
  EXPECT_GE(K, int64_t(kills));  // every child committed at least once before its kill
}

}  // namespace
}  // namespace ostrel::testing
