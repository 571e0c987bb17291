// Two connections (two Btrees) on one file, in one process and in two: a reader blocks a
// committing writer with BUSY, a busy handler that sleeps waits it out, and nothing is lost.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "storage_test_util.h"

namespace ostrel::testing {
namespace {

// Returning 1 asks for another try and 0 gives up. At a millisecond or more per call, the limit on
// n ends a stuck wait after roughly two seconds instead of hanging the test.
int sleepingBusy(void* arg, int n) {
  auto* calls = static_cast<std::atomic<int>*>(arg);
  ++*calls;
  if (n > 2000) return 0;
  ostrel3_sleep(1);
  return 1;
}

// The caller must have a write transaction open. The cursor is closed on return, before the caller
// commits, and errors come back as a Status so that forked children can turn them into exit codes.
Status insertRow(Btree* bt, uint32_t root, int64_t k) {
  std::unique_ptr<BtCursor> c;
  OSTREL_TRY(BtCursor::open(bt, root, true, nullptr, &c));
  std::string pl = payloadFor(k, 1, 50);
  return c->insert(k, reinterpret_cast<const uint8_t*>(pl.data()), uint32_t(pl.size()), false);
}

// The closing commit also ends a read transaction the connection already had, which
// ReaderBlocksCommitUntilItEnds relies on.
int64_t rowCount(Btree* bt, uint32_t root) {
  std::vector<std::pair<int64_t, std::string>> rows;
  EXPECT_OK(bt->beginRead());
  EXPECT_OK(scanTable(bt, root, false, &rows));
  EXPECT_OK(bt->commit());
  return int64_t(rows.size());
}

class LockTest : public ::testing::Test {
 protected:
  // The table and row 1 are committed before b_ opens, so both connections know root_ and the
  // expected counts start from 1.
  void SetUp() override {
    path_ = dir_.file("lock.db");
    a_ = openBtree(path_);
    ASSERT_OK(a_->beginWrite());
    ASSERT_OK(a_->createTree(false, &root_));
    ASSERT_OK(insertRow(a_.get(), root_, 1));
    ASSERT_OK(a_->commit());
    b_ = openBtree(path_);
  }
  void TearDown() override {
    a_.reset();
    auto errs = integrity(b_.get(), {root_});
    EXPECT_TRUE(errs.empty()) << joinErrors(errs);
  }
  // Members are destroyed in reverse order, so the connections close before dir_ goes.
  TempDir dir_;
  std::string path_;
  std::unique_ptr<Btree> a_, b_;
  uint32_t root_ = 0;
};

TEST_F(LockTest, ReaderBlocksCommitUntilItEnds) {
  ASSERT_OK(a_->beginRead());
  ASSERT_OK(b_->beginWrite());
  ASSERT_OK(insertRow(b_.get(), root_, 2));
  Status st = b_->commit();
  ASSERT_EQ(st.code(), OSTREL_RC_BUSY) << st.message();
  // The writer still holds its transaction: a second writer cannot start, the reader reads
  // the old state.
  EXPECT_EQ(rowCount(a_.get(), root_), 1);  // ends a's read transaction
  // The row from before the BUSY result is still in the open transaction, so repeating the commit
  // is enough.
  ASSERT_OK(b_->commit());
  EXPECT_EQ(rowCount(a_.get(), root_), 2);
}

TEST_F(LockTest, SecondWriterGetsBusyWhileFirstHoldsReserved) {
  ASSERT_OK(a_->beginWrite());
  Status st = b_->beginWrite();
  EXPECT_EQ(st.code(), OSTREL_RC_BUSY);
  // Readers go on while a writer prepares its changes.
  EXPECT_OK(b_->beginRead());
  EXPECT_OK(b_->commit());
  ASSERT_OK(insertRow(a_.get(), root_, 2));
  ASSERT_OK(a_->commit());
  // This transaction starts after a's commit and builds on row 2, which is why the final count is
  // 3.
  ASSERT_OK(b_->beginWrite());
  ASSERT_OK(insertRow(b_.get(), root_, 3));
  ASSERT_OK(b_->commit());
  EXPECT_EQ(rowCount(a_.get(), root_), 3);
}

TEST_F(LockTest, BusyHandlerWaitsOutAReaderThread) {
  std::atomic<int> calls{0};
  b_->setBusyHandler(sleepingBusy, &calls);
  ASSERT_OK(a_->beginRead());
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    a_->commit();  // ends the read transaction
  });
  ASSERT_OK(b_->beginWrite());
  ASSERT_OK(insertRow(b_.get(), root_, 2));
  Status st = b_->commit();
  // Joined before the status is asserted: a failing ASSERT returns from the test, and destroying a
  // joinable std::thread terminates the process.
  reader.join();
  ASSERT_OK(st);
  EXPECT_GT(calls.load(), 0);
  EXPECT_EQ(rowCount(a_.get(), root_), 2);
}

TEST_F(LockTest, ClosingAnotherConnectionKeepsThisOnesLock) {
  ASSERT_OK(a_->beginRead());
  {
    // POSIX record locks belong to the process, and closing any descriptor of a file drops all of
    // them, so closing c could take a's shared lock with it.
    auto c = openBtree(path_);
    ASSERT_OK(c->beginRead());
    ASSERT_OK(c->commit());
  }  // c's descriptor is closed here
  // A writer in another process must still see a's shared lock.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child opens its own connection and leaves through _exit, which skips the fixture's
  // teardown and destructors. Codes 2 to 4 tell which step failed, 1 means the commit did not
  // report BUSY, and 0 is the expected result.
  if (pid == 0) {
    std::unique_ptr<Btree> w;
    if (!Btree::open(nullptr, path_.c_str(), OSTREL_OPEN_READWRITE, &w).isOk()) _exit(2);
    if (!w->beginWrite().isOk()) _exit(3);
    if (!insertRow(w.get(), root_, 9).isOk()) _exit(4);
    Status st = w->commit();
    _exit(st.code() == OSTREL_RC_BUSY ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other process could commit under a reader";
  ASSERT_OK(a_->commit());
}

TEST_F(LockTest, ReaderInAnotherProcessBlocksUntilItLeaves) {
  // The child writes to `ready` once it holds its read transaction, and the parent writes to `go`
  // to let it leave.
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::unique_ptr<Btree> r;
    if (!Btree::open(nullptr, path_.c_str(), OSTREL_OPEN_READWRITE, &r).isOk()) _exit(2);
    if (!r->beginRead().isOk()) _exit(3);
    char ch = 1;
    if (write(ready[1], &ch, 1) != 1) _exit(4);
    if (read(go[0], &ch, 1) != 1) _exit(5);
    // Holds the lock a little longer after the signal, so that the parent's second commit meets it
    // and calls the handler.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    r->commit();
    _exit(0);
  }
  char ch;
  ASSERT_EQ(read(ready[0], &ch, 1), 1);
  ASSERT_OK(b_->beginWrite());
  ASSERT_OK(insertRow(b_.get(), root_, 2));
  Status st = b_->commit();
  EXPECT_EQ(st.code(), OSTREL_RC_BUSY);
  std::atomic<int> calls{0};
  // Installed only after the BUSY check: the child is still waiting for `go`, so a handler during
  // the first commit would have retried up to its limit.
  b_->setBusyHandler(sleepingBusy, &calls);
  ASSERT_EQ(write(go[1], &ch, 1), 1);
  ASSERT_OK(b_->commit());
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_GT(calls.load(), 0);
  EXPECT_EQ(rowCount(a_.get(), root_), 2);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
}

}  // namespace
}  // namespace ostrel::testing
