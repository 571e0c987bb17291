// The file-system layers: registry, "unix" files and locks (within one process and across
// processes), clocks, sleep, randomness, dynamic loading, and the "memory" layer.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "os/os.h"

namespace ostrel {
namespace {

// These tests call each file-system layer directly through its function table, with no database
// connection in between. A File supplies the memory a layer needs for one open file, forwards lock
// calls to the layer's methods and closes the file when it goes out of scope. Conflicts between
// processes are checked by forked children that open the path themselves and report by exit status
// or through a pipe. The registry and the pending byte are shared by the whole process, so a test
// that changes either puts it back before it ends.
struct File {
  ostrel3_vfs* vfs;
  std::vector<char> mem;
  ostrel3_file* f() { return reinterpret_cast<ostrel3_file*>(mem.data()); }
  // The layer says how many bytes its file object takes. They start zeroed so that pMethods is
  // null until an open sets it, which the destructor relies on. The vector is not resized later,
  // so the pointer from f() stays the same.
  explicit File(ostrel3_vfs* v) : vfs(v), mem(size_t(v->szOsFile), 0) {}
  int open(const char* name,
           int flags = OSTREL_OPEN_READWRITE | OSTREL_OPEN_CREATE | OSTREL_OPEN_MAIN_DB) {
    return vfs->xOpen(vfs, name, f(), flags, nullptr);
  }
  ~File() {
    // A null pMethods means there is nothing to close, as when open was never called.
    if (f()->pMethods) f()->pMethods->xClose(f());
  }
  const ostrel3_io_methods* m() { return f()->pMethods; }
  // Needs an earlier successful open, since m() is null before that.
  int lock(int l) { return m()->xLock(f(), l); }
  int unlock(int l) { return m()->xUnlock(f(), l); }
};

std::string tempPath(const char* name) {
  const char* t = std::getenv("TMPDIR");
  // The process id keeps test runs going on at the same time apart, and an empty TMPDIR counts as
  // unset. With process id 42 and no TMPDIR, "rw" gives /tmp/ostrel_os_42_rw.
  return std::string(t && *t ? t : "/tmp") + "/ostrel_os_" + std::to_string(getpid()) + "_" + name;
}

TEST(VfsRegistry, DefaultIsUnixAndRegistrationMovesTheDefault) {
  ostrel3_vfs* u = ostrel3_vfs_find(nullptr);
  ASSERT_NE(u, nullptr);
  EXPECT_STREQ(u->zName, "unix");
  EXPECT_EQ(ostrel3_vfs_find("unix"), u);
  ASSERT_NE(ostrel3_vfs_find("memory"), nullptr);
  EXPECT_EQ(ostrel3_vfs_find("nonesuch"), nullptr);
  // The copy borrows the functions of "unix" under another name. Its pNext is cleared because it
  // was copied from an entry that is already registered.
  ostrel3_vfs mine = *u;
  mine.zName = "mine";
  mine.pNext = nullptr;
  ASSERT_EQ(ostrel3_vfs_register(&mine, 0), OSTREL_RC_OK);
  EXPECT_EQ(ostrel3_vfs_find("mine"), &mine);
  EXPECT_EQ(ostrel3_vfs_find(nullptr), u);
  // Registering the same object again is allowed; the flag 1 now makes it the default.
  ASSERT_EQ(ostrel3_vfs_register(&mine, 1), OSTREL_RC_OK);
  EXPECT_EQ(ostrel3_vfs_find(nullptr), &mine);
  // The registry hands out the address of this local variable, so it must be taken out before the
  // test returns.
  ASSERT_EQ(ostrel3_vfs_unregister(&mine), OSTREL_RC_OK);
  EXPECT_EQ(ostrel3_vfs_find("mine"), nullptr);
  EXPECT_EQ(ostrel3_vfs_find(nullptr), u);
}

TEST(UnixVfs, ClocksAgreeWithEachOtherAndTheSystem) {
  ostrel3_vfs* u = ostrel3_vfs_find("unix");
  ASSERT_GE(u->iVersion, 1);
  ASSERT_NE(u->xCurrentTimeInt64, nullptr);
  ostrel3_int64 ms = 0;
  double jd = 0;
  ASSERT_EQ(u->xCurrentTimeInt64(u, &ms), OSTREL_RC_OK);
  ASSERT_EQ(u->xCurrentTime(u, &jd), OSTREL_RC_OK);
  // One value is in days and the other in milliseconds, at 86400000 to the day. The second of
  // tolerance covers the two separate clock readings.
  EXPECT_NEAR(jd * 86400000.0, double(ms), 1000.0);
  // The Unix epoch is Julian day 2440587.5.
  double unixSeconds = (double(ms) - 210866760000000.0) / 1000.0;
  // 2440587.5 days times 86400000 gives the 210866760000000 subtracted above, which leaves time
  // since 1970.
  EXPECT_NEAR(unixSeconds, double(std::time(nullptr)), 5.0);
  // The tolerance is in days here: 0.001 is about 86 seconds.
  EXPECT_NEAR(jd, 2440587.5 + double(std::time(nullptr)) / 86400.0, 0.001);
}

TEST(UnixVfs, SleepRandomnessAndDynamicLoading) {
  ostrel3_vfs* u = ostrel3_vfs_find("unix");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ostrel3_sleep(20), 20);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));
  char a[16], b[16];
  EXPECT_EQ(u->xRandomness(u, 16, a), 16);
  EXPECT_EQ(u->xRandomness(u, 16, b), 16);
  EXPECT_NE(std::memcmp(a, b, 16), 0);
  void* h = u->xDlOpen(u, "libm.so.6");
  ASSERT_NE(h, nullptr);
  EXPECT_NE(u->xDlSym(u, h, "cos"), nullptr);
  u->xDlClose(u, h);
  EXPECT_EQ(u->xDlOpen(u, "/nonexistent/libnothing.so"), nullptr);
  char err[200] = {0};
  // Asked right after the failed xDlOpen, whose message it should give. The buffer starts zeroed,
  // so a first byte other than zero shows that something was written.
  u->xDlError(u, sizeof err, err);
  EXPECT_NE(err[0], 0);
}

TEST(UnixVfs, ReadWriteTruncateAndShortReads) {
  std::string p = tempPath("rw");
  ::unlink(p.c_str());
  ostrel3_vfs* u = ostrel3_vfs_find("unix");
  File f(u);
  ASSERT_EQ(f.open(p.c_str()), OSTREL_RC_OK);
  // Writing 11 bytes at offset 100 of an empty file makes it 111 bytes long.
  ASSERT_EQ(f.m()->xWrite(f.f(), "hello world", 11, 100), OSTREL_RC_OK);
  ostrel3_int64 size = 0;
  ASSERT_EQ(f.m()->xFileSize(f.f(), &size), OSTREL_RC_OK);
  EXPECT_EQ(size, 111);
  char buf[20];
  ASSERT_EQ(f.m()->xRead(f.f(), buf, 5, 106), OSTREL_RC_OK);
  EXPECT_EQ(std::string(buf, 5), "world");
  // The filler shows who wrote the zeros: only 111 - 106 = 5 bytes are left to read, and xRead
  // must zero the other 5 itself.
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(f.m()->xRead(f.f(), buf, 10, 106), OSTREL_RC_IOERR_SHORT_READ);
  // The explicit length is needed because the expected text has NUL bytes inside it.
  EXPECT_EQ(std::string(buf, 10), std::string("world\0\0\0\0\0", 10));
  ASSERT_EQ(f.m()->xTruncate(f.f(), 50), OSTREL_RC_OK);
  ASSERT_EQ(f.m()->xFileSize(f.f(), &size), OSTREL_RC_OK);
  EXPECT_EQ(size, 50);
  EXPECT_EQ(f.m()->xSync(f.f(), OSTREL_SYNC_FULL), OSTREL_RC_OK);
  char* name = nullptr;
  ASSERT_EQ(f.m()->xFileControl(f.f(), OSTREL_FCNTL_VFSNAME, &name), OSTREL_RC_OK);
  EXPECT_STREQ(name, "unix");
  // The name comes back in memory that the caller has to free.
  ostrel3_free(name);
  EXPECT_EQ(f.m()->xFileControl(f.f(), 4242, nullptr), OSTREL_RC_NOTFOUND);
  int exists = 0;
  u->xAccess(u, p.c_str(), OSTREL_ACCESS_EXISTS, &exists);
  EXPECT_EQ(exists, 1);
  // The file is deleted while f still has it open; f is closed only at the end of the test.
  EXPECT_EQ(u->xDelete(u, p.c_str(), 1), OSTREL_RC_OK);
  u->xAccess(u, p.c_str(), OSTREL_ACCESS_EXISTS, &exists);
  EXPECT_EQ(exists, 0);
  EXPECT_EQ(u->xDelete(u, p.c_str(), 0), OSTREL_RC_OK);  // already gone
  File d(u);
  EXPECT_EQ(d.open("/"), OSTREL_RC_CANTOPEN_ISDIR);
  File missing(u);
  EXPECT_EQ(missing.open("/nonexistent-dir/x.db"), OSTREL_RC_CANTOPEN);
}

// With standard input and error closed, a database file still gets a number above 2: what
// the program writes to standard error afterwards goes to /dev/null, not into the file.
TEST(UnixVfs, FilesNeverTakeTheNumbersOfClosedStandardStreams) {
  std::string p = tempPath("stdfd");
  ::unlink(p.c_str());
  // The streams are closed in a child so that the test runner keeps its own.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(0);
    ::close(2);
    ostrel3_vfs* u = ostrel3_vfs_find("unix");
    int bad = 0;
    {
      File f(u);
      if (f.open(p.c_str()) != OSTREL_RC_OK) _exit(10);
      if (f.m()->xWrite(f.f(), "page", 4, 0) != OSTREL_RC_OK) _exit(11);
      // Both writes must succeed, so the freed numbers 0 and 2 have to be open and writable by
      // now. Had the database file taken one of them, "stray" would land in it and the parent
      // would not read back just "page".
      if (::write(2, "stray", 5) != 5) bad = 12;
      if (::write(0, "stray", 5) != 5) bad = 13;
    }
    char link[64] = {0};
    // readlink adds no terminating NUL, so one byte of the zeroed buffer is held back for it.
    if (readlink("/proc/self/fd/2", link, sizeof link - 1) < 0 || strcmp(link, "/dev/null") != 0) {
      bad = 14;
    }
    // _exit ends the child without running the rest of the test program. The codes 10 to 14 tell
    // the parent which step failed.
    _exit(bad);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  FILE* in = fopen(p.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  char buf[32] = {0};
  size_t n = fread(buf, 1, sizeof buf, in);
  fclose(in);
  EXPECT_EQ(std::string(buf, n), "page");
  ::unlink(p.c_str());
}

// The lock levels between two connections of one process, as the table gives them:
// what the second may take while the first holds a level.
TEST(UnixVfs, LockLevelsWithinOneProcess) {
  std::string p = tempPath("locks");
  ::unlink(p.c_str());
  ostrel3_vfs* u = ostrel3_vfs_find("unix");
  File a(u), b(u);
  ASSERT_EQ(a.open(p.c_str()), OSTREL_RC_OK);
  ASSERT_EQ(b.open(p.c_str()), OSTREL_RC_OK);
  ASSERT_EQ(a.lock(OSTREL_LOCK_SHARED), OSTREL_RC_OK);
  ASSERT_EQ(b.lock(OSTREL_LOCK_SHARED), OSTREL_RC_OK);
  // RESERVED is taken on top of SHARED and can stand beside b's SHARED, but not beside a second
  // RESERVED.
  ASSERT_EQ(a.lock(OSTREL_LOCK_RESERVED), OSTREL_RC_OK);
  EXPECT_EQ(b.lock(OSTREL_LOCK_RESERVED), OSTREL_RC_BUSY);
  int res = 0;
  b.m()->xCheckReservedLock(b.f(), &res);
  EXPECT_EQ(res, 1);
  // a wants EXCLUSIVE while b reads: BUSY, and a is left holding PENDING.
  EXPECT_EQ(a.lock(OSTREL_LOCK_EXCLUSIVE), OSTREL_RC_BUSY);
  int lv = -1;
  // Reads the level held without changing it; the -1 would remain if the request were not
  // answered.
  a.m()->xFileControl(a.f(), kFcntlLockState, &lv);
  EXPECT_EQ(lv, OSTREL_LOCK_PENDING);
  // b leaves; no new reader may come while a is PENDING.
  ASSERT_EQ(b.unlock(OSTREL_LOCK_NONE), OSTREL_RC_OK);
  EXPECT_EQ(b.lock(OSTREL_LOCK_SHARED), OSTREL_RC_BUSY);
  ASSERT_EQ(a.lock(OSTREL_LOCK_EXCLUSIVE), OSTREL_RC_OK);
  EXPECT_EQ(b.lock(OSTREL_LOCK_SHARED), OSTREL_RC_BUSY);
  // Going down to SHARED gives up everything above it at once: b can read again and no reserved
  // lock is reported.
  ASSERT_EQ(a.unlock(OSTREL_LOCK_SHARED), OSTREL_RC_OK);
  EXPECT_EQ(b.lock(OSTREL_LOCK_SHARED), OSTREL_RC_OK);
  a.m()->xCheckReservedLock(a.f(), &res);
  EXPECT_EQ(res, 0);
  ASSERT_EQ(a.unlock(OSTREL_LOCK_NONE), OSTREL_RC_OK);
  ASSERT_EQ(b.unlock(OSTREL_LOCK_NONE), OSTREL_RC_OK);
  ::unlink(p.c_str());
}

// Asks a child process whether it can take the level on the file (0 yes, 1 BUSY).
int childTryLock(const std::string& p, int level) {
  pid_t pid = fork();
  if (pid == 0) {
    ostrel3_vfs* u = ostrel3_vfs_find("unix");
    File f(u);
    if (f.open(p.c_str())) _exit(2);
    int rc = f.lock(OSTREL_LOCK_SHARED);
    // Higher levels are asked for from SHARED, as a connection would. A result of 1 can therefore
    // come from either step.
    if (rc == OSTREL_RC_OK && level > OSTREL_LOCK_SHARED) rc = f.lock(level);
    // No destructor runs on _exit; the system drops the child's locks as the process ends. 2 means
    // the open failed and 3 an error other than BUSY.
    _exit(rc == OSTREL_RC_OK ? 0 : rc == OSTREL_RC_BUSY ? 1 : 3);
  }
  int status = 0;
  // Waiting here means that the child's locks are gone before the caller goes on.
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 4;
}

TEST(UnixVfs, LocksAcrossProcessesSurviveClosingAnotherDescriptor) {
  std::string p = tempPath("xlocks");
  ::unlink(p.c_str());
  ostrel3_vfs* u = ostrel3_vfs_find("unix");
  File a(u);
  ASSERT_EQ(a.open(p.c_str()), OSTREL_RC_OK);
  ASSERT_EQ(a.lock(OSTREL_LOCK_SHARED), OSTREL_RC_OK);
  EXPECT_EQ(childTryLock(p, OSTREL_LOCK_SHARED), 0);
  EXPECT_EQ(childTryLock(p, OSTREL_LOCK_EXCLUSIVE), 1);
  {
    // Another connection opens and closes the same file: a's lock must stay.
    File b(u);
    // POSIX drops all of a process's fcntl locks on a file when any descriptor for it is closed,
    // so b's close at the end of this block is what puts a's lock at risk.
    ASSERT_EQ(b.open(p.c_str()), OSTREL_RC_OK);
    ASSERT_EQ(b.lock(OSTREL_LOCK_SHARED), OSTREL_RC_OK);
    ASSERT_EQ(b.unlock(OSTREL_LOCK_NONE), OSTREL_RC_OK);
  }
  // Still 1 only if a's SHARED outlived b's close.
  EXPECT_EQ(childTryLock(p, OSTREL_LOCK_EXCLUSIVE), 1);
  ASSERT_EQ(a.lock(OSTREL_LOCK_RESERVED), OSTREL_RC_OK);
  EXPECT_EQ(childTryLock(p, OSTREL_LOCK_RESERVED), 1);
  EXPECT_EQ(childTryLock(p, OSTREL_LOCK_SHARED), 0);
  ASSERT_EQ(a.unlock(OSTREL_LOCK_NONE), OSTREL_RC_OK);
  EXPECT_EQ(childTryLock(p, OSTREL_LOCK_EXCLUSIVE), 0);
  ::unlink(p.c_str());
}

// A child that takes SHARED, reports the result on `report`, then holds whatever it got
// until a byte arrives on `go`.
pid_t childHoldShared(const std::string& p, int report, int go) {
  pid_t pid = fork();
  if (pid == 0) {
    File f(ostrel3_vfs_find("unix"));
    // Reports 'e' if the open failed, 'y' if the lock was granted and 'n' if it was refused.
    char r = f.open(p.c_str()) ? 'e' : (f.lock(OSTREL_LOCK_SHARED) == OSTREL_RC_OK ? 'y' : 'n');
    if (write(report, &r, 1) != 1) _exit(2);
    char c;
    // Blocking here keeps the process, and with it any lock it holds, alive until the caller
    // writes. The caller must then reap it.
    if (read(go, &c, 1) != 1) _exit(2);
    _exit(0);
  }
  return pid;
}

TEST(UnixVfs, WaitingWriterKeepsNewReadersOfOtherProcessesOut) {
  std::string p = tempPath("pendreaders");
  ::unlink(p.c_str());
  File a(ostrel3_vfs_find("unix"));
  ASSERT_EQ(a.open(p.c_str()), OSTREL_RC_OK);
  ASSERT_EQ(a.lock(OSTREL_LOCK_SHARED), OSTREL_RC_OK);
  ASSERT_EQ(a.lock(OSTREL_LOCK_RESERVED), OSTREL_RC_OK);
  int rep[2], go[2];
  ASSERT_EQ(pipe(rep), 0);
  ASSERT_EQ(pipe(go), 0);
  char r = 0;
  // A reader in another process makes the writer wait, holding PENDING.
  pid_t reader = childHoldShared(p, rep[1], go[0]);
  // This read blocks until the child has tried its lock, so the order of steps needs no sleeping.
  ASSERT_EQ(read(rep[0], &r, 1), 1);
  EXPECT_EQ(r, 'y');
  EXPECT_EQ(a.lock(OSTREL_LOCK_EXCLUSIVE), OSTREL_RC_BUSY);
  ASSERT_EQ(write(go[1], "x", 1), 1);
  // The first child must be gone before the next starts: its SHARED lock has to end, and both read
  // the same pipe, where one byte releases one child.
  waitpid(reader, nullptr, 0);
  // A new reader is refused while the writer waits, and keeps no lock behind: the writer
  // gets EXCLUSIVE while that process still lives.
  pid_t late = childHoldShared(p, rep[1], go[0]);
  ASSERT_EQ(read(rep[0], &r, 1), 1);
  EXPECT_EQ(r, 'n');
  EXPECT_EQ(a.lock(OSTREL_LOCK_EXCLUSIVE), OSTREL_RC_OK);
  ASSERT_EQ(write(go[1], "x", 1), 1);
  waitpid(late, nullptr, 0);
  EXPECT_EQ(childTryLock(p, OSTREL_LOCK_SHARED), 1);
  ASSERT_EQ(a.unlock(OSTREL_LOCK_SHARED), OSTREL_RC_OK);
  EXPECT_EQ(childTryLock(p, OSTREL_LOCK_SHARED), 0);
  // RESERVED is free as well, so a kept nothing above SHARED.
  EXPECT_EQ(childTryLock(p, OSTREL_LOCK_RESERVED), 0);
  ASSERT_EQ(a.unlock(OSTREL_LOCK_NONE), OSTREL_RC_OK);
  for (int fd : {rep[0], rep[1], go[0], go[1]}) close(fd);
  ::unlink(p.c_str());
}

TEST(UnixVfs, PendingByteMoves) {
  // The setting is process-wide and returns the previous value, kept for the restore below. Forked
  // children inherit it, so parent and child lock around the same offset.
  uint32_t old = setPendingByte(0x10000);
  EXPECT_EQ(old, kDefaultPendingByte);
  EXPECT_EQ(pendingByte(), 0x10000u);
  std::string p = tempPath("pending");
  ::unlink(p.c_str());
  {
    // The inner block closes a before the byte moves back, so no file is open across the change.
    File a(ostrel3_vfs_find("unix"));
    ASSERT_EQ(a.open(p.c_str()), OSTREL_RC_OK);
    ASSERT_EQ(a.lock(OSTREL_LOCK_SHARED), OSTREL_RC_OK);
    ASSERT_EQ(a.lock(OSTREL_LOCK_RESERVED), OSTREL_RC_OK);
    EXPECT_EQ(childTryLock(p, OSTREL_LOCK_RESERVED), 1);
    ASSERT_EQ(a.unlock(OSTREL_LOCK_NONE), OSTREL_RC_OK);
  }
  EXPECT_EQ(setPendingByte(old), 0x10000u);
  ::unlink(p.c_str());
}

TEST(MemoryVfs, PrivateFilesInTheHeap) {
  ostrel3_vfs* m = ostrel3_vfs_find("memory");
  File a(m), b(m);
  ASSERT_EQ(a.open(":memory:"), OSTREL_RC_OK);
  ASSERT_EQ(b.open(":memory:"), OSTREL_RC_OK);
  ASSERT_EQ(a.m()->xWrite(a.f(), "abc", 3, 10000), OSTREL_RC_OK);
  ostrel3_int64 size = 0;
  a.m()->xFileSize(a.f(), &size);
  EXPECT_EQ(size, 10003);
  b.m()->xFileSize(b.f(), &size);
  EXPECT_EQ(size, 0);  // each open has its own bytes
  char buf[8];
  EXPECT_EQ(a.m()->xRead(a.f(), buf, 3, 10000), OSTREL_RC_OK);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(a.m()->xRead(a.f(), buf, 8, 10000), OSTREL_RC_IOERR_SHORT_READ);
  // Both get EXCLUSIVE, and straight from no lock: private files have no one to conflict with.
  EXPECT_EQ(a.lock(OSTREL_LOCK_EXCLUSIVE), OSTREL_RC_OK);
  EXPECT_EQ(b.lock(OSTREL_LOCK_EXCLUSIVE), OSTREL_RC_OK);
  ASSERT_EQ(a.m()->xTruncate(a.f(), 2), OSTREL_RC_OK);
  a.m()->xFileSize(a.f(), &size);
  EXPECT_EQ(size, 2);
  char* name = nullptr;
  ASSERT_EQ(a.m()->xFileControl(a.f(), OSTREL_FCNTL_VFSNAME, &name), OSTREL_RC_OK);
  EXPECT_STREQ(name, "memory");
  ostrel3_free(name);
  ostrel3_int64 ms = 0;
  EXPECT_EQ(m->xCurrentTimeInt64(m, &ms), OSTREL_RC_OK);
  // The bound is the Unix epoch in Julian milliseconds, so the clock must read later than 1970.
  EXPECT_GT(ms, 210866760000000LL);
}

}  // namespace
}  // namespace ostrel
