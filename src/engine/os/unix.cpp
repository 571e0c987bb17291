// The "unix" file-system layer: POSIX files, pread/pwrite, fsync/fdatasync, ftruncate, and
// the five lock levels as POSIX byte-range locks coordinated through a per-process lock
// table (see os.h for the scheme).
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "os/os.h"

namespace ostrel {
namespace {

// One per (device, inode) open in this process. Guarded by lockTableMutex().
struct Inode {
  dev_t dev = 0;
  ino_t ino = 0;
  int nRef = 0;                   // open UnixFiles on this inode
  int nShared = 0;                // connections of this process holding SHARED or more
  int nLock = 0;                  // connections of this process holding any lock
  int eLock = OSTREL_LOCK_NONE;   // the highest level any connection of the process holds
  std::vector<int> pendingClose;  // descriptors closed while locks were held
};

std::mutex& lockTableMutex() {
  static std::mutex m;
  return m;
}

// The table of the process that built it. A child made by fork() holds none of its
// parent's POSIX locks, so it starts from an empty table (the parent's entries, copied
// into the child's memory, describe locks the child does not have). The fork handlers
// hold the mutex across fork(), so the child never inherits it locked, and swap in the
// child's table there: no process-id check on the lock path. Caller holds the mutex.
using InodeMap = std::map<std::pair<dev_t, ino_t>, Inode*>;
InodeMap*& inodeTablePtr() {
  static InodeMap* t = new InodeMap();
  return t;
}
void forkPrepare() {
  lockTableMutex().lock();
}
void forkParent() {
  lockTableMutex().unlock();
}
// A forked child's copy of its parent's table: kept reachable (not reported as a leak),
// never walked or freed.
InodeMap* volatile parentTableInChild = nullptr;
void forkChild() {
  parentTableInChild = inodeTablePtr();  // the parent's entries are left alone
  inodeTablePtr() = new InodeMap();
  lockTableMutex().unlock();
}
InodeMap& inodeTable() {
  static const bool registered = [] {
    pthread_atfork(forkPrepare, forkParent, forkChild);
    return true;
  }();
  (void)registered;
  return *inodeTablePtr();
}

struct UnixFile {
  ostrel3_file base;
  int fd;
  Inode* inode;   // null for files that are never locked (journals, temp files)
  int lockLevel;  // this connection's level
  ostrel3_vfs* vfs;
  // Read-only map of the file's start (kFcntlMmapSize, kFcntlMmapRefresh). Reads wholly
  // below mapValid are copied from the map; mapValid never exceeds the file size last seen
  // (by a refresh or our own truncation), so no byte past the end of the file is touched.
  const uint8_t* map;
  int64_t mapLen;    // bytes mapped (may run past the end of the file)
  int64_t mapValid;  // bytes of the map known to lie inside the file
  int64_t mapLimit;  // most bytes to map (0: no map)
};

int closeFd(int fd) {
  while (::close(fd) != 0) {
    if (errno != EINTR) return -1;
    // On Linux close() with EINTR has released the descriptor; do not retry.
    return 0;
  }
  return 0;
}

// Sets or clears a lock on [start, start+len). Returns OK, BUSY (held by another process)
// or the I/O error.
int setLock(int fd, short type, off_t start, off_t len, int ioerr) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  for (;;) {
    if (fcntl(fd, F_SETLK, &fl) == 0) return OSTREL_RC_OK;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return OSTREL_RC_BUSY;
    return ioerr;
  }
}

int uClose(ostrel3_file* f);
int uRead(ostrel3_file* f, void* buf, int amt, ostrel3_int64 off);
int uWrite(ostrel3_file* f, const void* buf, int amt, ostrel3_int64 off);
int uTruncate(ostrel3_file* f, ostrel3_int64 size);
int uSync(ostrel3_file* f, int flags);
int uFileSize(ostrel3_file* f, ostrel3_int64* size);
int uLock(ostrel3_file* f, int level);
int uUnlock(ostrel3_file* f, int level);
int uCheckReserved(ostrel3_file* f, int* res);
int uFileControl(ostrel3_file* f, int op, void* arg);
int uSectorSize(ostrel3_file*) {
  return 512;
}
int uDeviceCharacteristics(ostrel3_file*) {
  return 0;
}

const ostrel3_io_methods kUnixMethods = {
    1,
    uClose,
    uRead,
    uWrite,
    uTruncate,
    uSync,
    uFileSize,
    uLock,
    uUnlock,
    uCheckReserved,
    uFileControl,
    uSectorSize,
    uDeviceCharacteristics,
};

UnixFile* U(ostrel3_file* f) {
  return reinterpret_cast<UnixFile*>(f);
}

void unmapFile(UnixFile* u) {
  if (u->map) ::munmap(const_cast<uint8_t*>(u->map), size_t(u->mapLen));
  u->map = nullptr;
  u->mapLen = 0;
  u->mapValid = 0;
}

// Learns the file's size and maps up to mapLimit bytes of it. A map that has become too
// short is replaced by one about twice as long (within the limit), so that a growing file
// is not remapped at every step; a shrunk file only lowers mapValid.
int refreshMap(UnixFile* u) {
  if (u->mapLimit <= 0) {
    if (u->map) unmapFile(u);
    return OSTREL_RC_OK;
  }
  struct stat st;
  if (::fstat(u->fd, &st) != 0) {
    u->mapValid = 0;
    return OSTREL_RC_IOERR_FSTAT;
  }
  int64_t size = st.st_size;
  int64_t want = size < u->mapLimit ? size : u->mapLimit;
  if (want > u->mapLen) {
    int64_t len = u->mapLen * 2 > want ? u->mapLen * 2 : want;
    const int64_t kMinMap = 1 << 20;
    if (len < kMinMap) len = kMinMap;
    if (len > u->mapLimit) len = u->mapLimit;
    long pg = ::sysconf(_SC_PAGESIZE);
    if (pg > 0) len = (len + pg - 1) / pg * pg;
    unmapFile(u);
    void* m = ::mmap(nullptr, size_t(len), PROT_READ, MAP_SHARED, u->fd, 0);
    if (m == MAP_FAILED) return OSTREL_RC_OK;  // reads go on through pread
    u->map = static_cast<const uint8_t*>(m);
    u->mapLen = len;
  }
  u->mapValid = want < u->mapLen ? want : u->mapLen;
  return OSTREL_RC_OK;
}

int uRead(ostrel3_file* f, void* buf, int amt, ostrel3_int64 off) {
  UnixFile* u = U(f);
  if (amt < 0 || off < 0) return OSTREL_RC_IOERR_READ;
  if (off + amt <= u->mapValid) {
    std::memcpy(buf, u->map + off, size_t(amt));
    return OSTREL_RC_OK;
  }
  char* p = static_cast<char*>(buf);
  int got = 0;
  while (got < amt) {
    ssize_t n = ::pread(u->fd, p + got, size_t(amt - got), off_t(off + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return OSTREL_RC_IOERR_READ;
    }
    if (n == 0) break;
    got += int(n);
  }
  if (got < amt) {
    std::memset(p + got, 0, size_t(amt - got));
    return OSTREL_RC_IOERR_SHORT_READ;
  }
  return OSTREL_RC_OK;
}

int uWrite(ostrel3_file* f, const void* buf, int amt, ostrel3_int64 off) {
  UnixFile* u = U(f);
  if (amt < 0 || off < 0) return OSTREL_RC_IOERR_WRITE;
  const char* p = static_cast<const char*>(buf);
  int put = 0;
  while (put < amt) {
    ssize_t n = ::pwrite(u->fd, p + put, size_t(amt - put), off_t(off + put));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSPC || errno == EDQUOT) return OSTREL_RC_FULL;
      return OSTREL_RC_IOERR_WRITE;
    }
    if (n == 0) return OSTREL_RC_FULL;
    put += int(n);
  }
  return OSTREL_RC_OK;
}

int uTruncate(ostrel3_file* f, ostrel3_int64 size) {
  if (size < 0) return OSTREL_RC_IOERR_TRUNCATE;
  UnixFile* u = U(f);
  // The map must not reach past the new end, even if the truncation fails half way.
  if (u->mapValid > size) u->mapValid = size;
  while (::ftruncate(u->fd, off_t(size)) != 0) {
    if (errno != EINTR) return OSTREL_RC_IOERR_TRUNCATE;
  }
  return OSTREL_RC_OK;
}

int uSync(ostrel3_file* f, int flags) {
  int fd = U(f)->fd;
  int rc = (flags & 0x0f) == OSTREL_SYNC_FULL ? ::fsync(fd) : ::fdatasync(fd);
  return rc == 0 ? OSTREL_RC_OK : OSTREL_RC_IOERR_FSYNC;
}

int uFileSize(ostrel3_file* f, ostrel3_int64* size) {
  struct stat st;
  if (::fstat(U(f)->fd, &st) != 0) return OSTREL_RC_IOERR_FSTAT;
  *size = st.st_size;
  return OSTREL_RC_OK;
}

// Raising the level: SHARED reads the shared range and then checks that nobody holds a
// write lock on the pending byte (so that no new reader slips in while a writer waits),
// RESERVED writes the reserved byte, EXCLUSIVE writes the pending byte and then the shared
// range. The process-wide Inode decides what the other connections of this process hold.
int uLock(ostrel3_file* f, int level) {
  UnixFile* u = U(f);
  if (u->lockLevel >= level) return OSTREL_RC_OK;
  if (!u->inode) {
    u->lockLevel = level;
    return OSTREL_RC_OK;
  }
  if (level < OSTREL_LOCK_SHARED || level > OSTREL_LOCK_EXCLUSIVE) return OSTREL_RC_MISUSE;
  // RESERVED and above are only taken from SHARED or more.
  if (u->lockLevel == OSTREL_LOCK_NONE && level > OSTREL_LOCK_SHARED) return OSTREL_RC_MISUSE;
  std::lock_guard<std::mutex> g(lockTableMutex());
  Inode* in = u->inode;
  const off_t pend = off_t(pendingByte());
  const off_t resv = pend + 1;
  const off_t shStart = pend + 2;

  if (u->lockLevel != in->eLock &&
      (in->eLock >= OSTREL_LOCK_PENDING || level > OSTREL_LOCK_SHARED)) {
    return OSTREL_RC_BUSY;
  }
  if (level == OSTREL_LOCK_SHARED &&
      (in->eLock == OSTREL_LOCK_SHARED || in->eLock == OSTREL_LOCK_RESERVED)) {
    u->lockLevel = OSTREL_LOCK_SHARED;
    in->nShared++;
    in->nLock++;
    return OSTREL_RC_OK;
  }
  int rc = OSTREL_RC_OK;
  if (level == OSTREL_LOCK_SHARED) {
    // Read the shared range (refused while a writer holds it exclusively), then make sure
    // no writer waits for readers to leave: one that does holds a write lock on the
    // pending byte, and new readers stay out. Two calls on the common path.
    rc = setLock(u->fd, F_RDLCK, shStart, kSharedRangeSize, OSTREL_RC_IOERR_RDLOCK);
    if (rc) return rc;
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = pend;
    fl.l_len = 1;
    int grc;
    while ((grc = fcntl(u->fd, F_GETLK, &fl)) != 0 && errno == EINTR) {
    }
    if (grc != 0 || fl.l_type != F_UNLCK) {
      setLock(u->fd, F_UNLCK, shStart, kSharedRangeSize, OSTREL_RC_IOERR_UNLOCK);
      return grc != 0 ? OSTREL_RC_IOERR_LOCK : OSTREL_RC_BUSY;
    }
    u->lockLevel = OSTREL_LOCK_SHARED;
    in->eLock = OSTREL_LOCK_SHARED;
    in->nLock++;
    in->nShared = 1;
    return OSTREL_RC_OK;
  }
  if (level >= OSTREL_LOCK_PENDING && u->lockLevel < OSTREL_LOCK_PENDING) {
    rc = setLock(u->fd, F_WRLCK, pend, 1, OSTREL_RC_IOERR_LOCK);
    if (rc) return rc;
  }
  if (level >= OSTREL_LOCK_PENDING && in->nShared > 1) {
    // Other connections of this process still read: we hold the pending byte now.
    u->lockLevel = OSTREL_LOCK_PENDING;
    in->eLock = OSTREL_LOCK_PENDING;
    return OSTREL_RC_BUSY;
  }
  if (level == OSTREL_LOCK_RESERVED) {
    rc = setLock(u->fd, F_WRLCK, resv, 1, OSTREL_RC_IOERR_LOCK);
  } else if (level == OSTREL_LOCK_EXCLUSIVE) {
    rc = setLock(u->fd, F_WRLCK, shStart, kSharedRangeSize, OSTREL_RC_IOERR_LOCK);
  }
  if (rc == OSTREL_RC_OK) {
    u->lockLevel = level;
    in->eLock = level;
  } else if (level == OSTREL_LOCK_EXCLUSIVE) {
    u->lockLevel = OSTREL_LOCK_PENDING;
    in->eLock = OSTREL_LOCK_PENDING;
  }
  return rc;
}

void closePendingLocked(Inode* in) {
  for (int fd : in->pendingClose) closeFd(fd);
  in->pendingClose.clear();
}

int uUnlock(ostrel3_file* f, int level) {
  UnixFile* u = U(f);
  if (u->lockLevel <= level) return OSTREL_RC_OK;
  if (!u->inode) {
    u->lockLevel = level;
    return OSTREL_RC_OK;
  }
  std::lock_guard<std::mutex> g(lockTableMutex());
  Inode* in = u->inode;
  const off_t pend = off_t(pendingByte());
  const off_t shStart = pend + 2;
  int rc = OSTREL_RC_OK;
  if (u->lockLevel > OSTREL_LOCK_SHARED) {
    if (level == OSTREL_LOCK_SHARED && u->lockLevel == OSTREL_LOCK_EXCLUSIVE) {
      // Downgrade the write lock on the shared range to a read lock.
      rc = setLock(u->fd, F_RDLCK, shStart, kSharedRangeSize, OSTREL_RC_IOERR_RDLOCK);
    }
    int rc2 = setLock(u->fd, F_UNLCK, pend, 2, OSTREL_RC_IOERR_UNLOCK);
    if (!rc) rc = rc2;
    in->eLock = OSTREL_LOCK_SHARED;
  }
  if (level == OSTREL_LOCK_NONE) {
    in->nShared--;
    if (in->nShared <= 0) {
      in->nShared = 0;
      int rc2 = setLock(u->fd, F_UNLCK, pend, 2 + kSharedRangeSize, OSTREL_RC_IOERR_UNLOCK);
      if (!rc) rc = rc2;
      in->eLock = OSTREL_LOCK_NONE;
    }
    in->nLock--;
    if (in->nLock <= 0) {
      in->nLock = 0;
      closePendingLocked(in);
    }
  }
  u->lockLevel = level;
  return rc;
}

int uCheckReserved(ostrel3_file* f, int* res) {
  UnixFile* u = U(f);
  *res = 0;
  if (!u->inode) return OSTREL_RC_OK;
  std::lock_guard<std::mutex> g(lockTableMutex());
  if (u->inode->eLock > OSTREL_LOCK_SHARED) {
    *res = 1;
    return OSTREL_RC_OK;
  }
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = off_t(pendingByte()) + 1;
  fl.l_len = 1;
  if (fcntl(u->fd, F_GETLK, &fl) != 0) return OSTREL_RC_IOERR_LOCK;
  *res = fl.l_type != F_UNLCK;
  return OSTREL_RC_OK;
}

char* dupText(const char* s) {
  size_t n = std::strlen(s);
  char* z = static_cast<char*>(ostrel3_malloc(int(n + 1)));
  if (z) std::memcpy(z, s, n + 1);
  return z;
}

int uFileControl(ostrel3_file* f, int op, void* arg) {
  UnixFile* u = U(f);
  if (op == OSTREL_FCNTL_VFSNAME) {
    char* z = dupText(u->vfs && u->vfs->zName ? u->vfs->zName : "unix");
    if (!z) return OSTREL_RC_NOMEM;
    *static_cast<char**>(arg) = z;
    return OSTREL_RC_OK;
  }
  if (op == kFcntlLockState) {
    *static_cast<int*>(arg) = u->lockLevel;
    return OSTREL_RC_OK;
  }
  if (op == kFcntlMmapSize) {
    int64_t limit = *static_cast<int64_t*>(arg);
    if (limit < 0) limit = 0;
    if (limit > kMaxMmapSize) limit = kMaxMmapSize;
    u->mapLimit = limit;
    if (u->mapLen > limit) unmapFile(u);
    return OSTREL_RC_OK;
  }
  if (op == kFcntlMmapRefresh) return refreshMap(u);
  return OSTREL_RC_NOTFOUND;
}

void releaseInode(Inode* in) {
  // Caller holds lockTableMutex().
  if (--in->nRef > 0) return;
  closePendingLocked(in);
  auto& t = inodeTable();
  auto it = t.find({in->dev, in->ino});
  if (it != t.end() && it->second == in) t.erase(it);
  delete in;
}

int uClose(ostrel3_file* f) {
  UnixFile* u = U(f);
  if (!f->pMethods) return OSTREL_RC_OK;
  unmapFile(u);
  uUnlock(f, OSTREL_LOCK_NONE);
  int rc = OSTREL_RC_OK;
  {
    std::lock_guard<std::mutex> g(lockTableMutex());
    if (u->inode) {
      if (u->inode->nLock > 0) {
        // Another connection of this process holds a lock on the file: closing would drop
        // its POSIX locks, so the descriptor waits until the last lock is released.
        u->inode->pendingClose.push_back(u->fd);
      } else if (closeFd(u->fd) != 0) {
        rc = OSTREL_RC_IOERR_CLOSE;
      }
      releaseInode(u->inode);
    } else if (closeFd(u->fd) != 0) {
      rc = OSTREL_RC_IOERR_CLOSE;
    }
  }
  f->pMethods = nullptr;
  return rc;
}

const char* tempDir() {
  const char* d = std::getenv("TMPDIR");
  if (d && *d) return d;
  return "/tmp";
}

// A file opened while standard input, output or error is closed would take that number,
// and whatever the program later prints to the stream would be written into the database.
// Every free number below 3 is first taken by /dev/null (and kept), so files get 3 or above.
void occupyStandardNumbers() {
  for (int i = 0; i < 3; ++i) {
    int fd = ::open("/dev/null", O_RDWR);
    if (fd < 0) return;
    if (fd > 2) {
      closeFd(fd);
      return;
    }
  }
}

int uOpen(ostrel3_vfs* vfs, const char* zName, ostrel3_file* f, int flags, int* pOutFlags) {
  f->pMethods = nullptr;
  occupyStandardNumbers();
  int oflags = O_CLOEXEC;
  bool rw = (flags & OSTREL_OPEN_READWRITE) != 0;
  oflags |= rw ? O_RDWR : O_RDONLY;
  if (flags & OSTREL_OPEN_CREATE) oflags |= O_CREAT;
  if (flags & OSTREL_OPEN_EXCLUSIVE) oflags |= O_EXCL;
  int fd = -1;
  bool isTemp = zName == nullptr;
  if (isTemp) {
    std::string tmpl = std::string(tempDir()) + "/ostrel3_tmp_XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) return OSTREL_RC_CANTOPEN;
    ::unlink(buf.data());
    flags |= OSTREL_OPEN_READWRITE;
  } else {
    for (;;) {
      fd = ::open(zName, oflags, 0644);
      if (fd >= 0 || errno != EINTR) break;
    }
    if (fd < 0 && rw && (errno == EACCES || errno == EROFS || errno == EISDIR)) {
      int e = errno;
      if (e == EISDIR) return OSTREL_RC_CANTOPEN_ISDIR;
      fd = ::open(zName, (oflags & ~(O_RDWR | O_CREAT)) | O_RDONLY, 0644);
      if (fd >= 0) flags = (flags & ~OSTREL_OPEN_READWRITE) | OSTREL_OPEN_READONLY;
    }
    if (fd < 0) return errno == EISDIR ? OSTREL_RC_CANTOPEN_ISDIR : OSTREL_RC_CANTOPEN;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      closeFd(fd);
      return OSTREL_RC_CANTOPEN;
    }
    if (S_ISDIR(st.st_mode)) {
      closeFd(fd);
      return OSTREL_RC_CANTOPEN_ISDIR;
    }
    if (flags & OSTREL_OPEN_DELETEONCLOSE) ::unlink(zName);
  }
  Inode* in = nullptr;
  // Database files take part in locking; journals and temp files do not.
  bool lockable =
      !isTemp &&
      !(flags & (OSTREL_OPEN_MAIN_JOURNAL | OSTREL_OPEN_TEMP_JOURNAL | OSTREL_OPEN_DELETEONCLOSE));
  if (lockable) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      closeFd(fd);
      return OSTREL_RC_CANTOPEN;
    }
    std::lock_guard<std::mutex> g(lockTableMutex());
    auto& t = inodeTable();
    auto it = t.find({st.st_dev, st.st_ino});
    if (it == t.end()) {
      in = new (std::nothrow) Inode();
      if (!in) {
        closeFd(fd);
        return OSTREL_RC_NOMEM;
      }
      in->dev = st.st_dev;
      in->ino = st.st_ino;
      t[{st.st_dev, st.st_ino}] = in;
    } else {
      in = it->second;
    }
    in->nRef++;
  }
  UnixFile* u = U(f);
  u->fd = fd;
  u->inode = in;
  u->lockLevel = OSTREL_LOCK_NONE;
  u->vfs = vfs;
  u->map = nullptr;
  u->mapLen = 0;
  u->mapValid = 0;
  u->mapLimit = 0;
  f->pMethods = &kUnixMethods;
  if (pOutFlags) *pOutFlags = flags;
  return OSTREL_RC_OK;
}

int uDelete(ostrel3_vfs*, const char* zName, int syncDir) {
  if (::unlink(zName) != 0) {
    if (errno == ENOENT) return OSTREL_RC_OK;
    return OSTREL_RC_IOERR_DELETE;
  }
  if (syncDir) {
    std::string dir(zName);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    int dfd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      closeFd(dfd);
    }
  }
  return OSTREL_RC_OK;
}

int uAccess(ostrel3_vfs*, const char* zName, int flags, int* res) {
  int mode = F_OK;
  if (flags == OSTREL_ACCESS_READWRITE) mode = R_OK | W_OK;
  if (flags == OSTREL_ACCESS_READ) mode = R_OK;
  *res = ::access(zName, mode) == 0;
  return OSTREL_RC_OK;
}

int uFullPathname(ostrel3_vfs*, const char* zName, int nOut, char* zOut) {
  std::string full;
  if (zName[0] == '/') {
    full = zName;
  } else {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return OSTREL_RC_CANTOPEN_FULLPATH;
    full = std::string(cwd) + "/" + zName;
  }
  if (int(full.size()) + 1 > nOut) return OSTREL_RC_CANTOPEN_FULLPATH;
  std::memcpy(zOut, full.c_str(), full.size() + 1);
  return OSTREL_RC_OK;
}

void* uDlOpen(ostrel3_vfs*, const char* zFilename) {
  return ::dlopen(zFilename, RTLD_NOW | RTLD_GLOBAL);
}

void uDlError(ostrel3_vfs*, int nByte, char* zErrMsg) {
  const char* e = ::dlerror();
  if (nByte <= 0) return;
  if (!e) e = "unknown error";
  std::strncpy(zErrMsg, e, size_t(nByte - 1));
  zErrMsg[nByte - 1] = 0;
}

void (*uDlSym(ostrel3_vfs*, void* h, const char* zSymbol))(void) {
  void* p = ::dlsym(h, zSymbol);
  void (*fn)(void) = nullptr;
  static_assert(sizeof(p) == sizeof(fn));
  std::memcpy(&fn, &p, sizeof fn);
  return fn;
}

void uDlClose(ostrel3_vfs*, void* h) {
  ::dlclose(h);
}

int uRandomness(ostrel3_vfs*, int nByte, char* zOut) {
  if (nByte <= 0) return 0;
  std::memset(zOut, 0, size_t(nByte));
  int got = 0;
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    while (got < nByte) {
      ssize_t n = ::read(fd, zOut + got, size_t(nByte - got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += int(n);
    }
    closeFd(fd);
  }
  if (got < nByte) {
    // No randomness device: fall back to the clock and the process id.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t x =
        uint64_t(ts.tv_sec) * 1000000007ull ^ uint64_t(ts.tv_nsec) ^ (uint64_t(getpid()) << 32);
    for (int i = got; i < nByte; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      zOut[i] = char(x);
    }
  }
  return nByte;
}

int uSleep(ostrel3_vfs*, int us) {
  if (us <= 0) return 0;
  struct timespec ts;
  ts.tv_sec = us / 1000000;
  ts.tv_nsec = long(us % 1000000) * 1000;
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
  return us;
}

// Milliseconds between the Julian-day epoch and the Unix epoch.
constexpr int64_t kUnixEpochJulianMs = 210866760000000LL;

int uCurrentTimeInt64(ostrel3_vfs*, ostrel3_int64* out) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  *out = kUnixEpochJulianMs + int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  return OSTREL_RC_OK;
}

int uCurrentTime(ostrel3_vfs* v, double* out) {
  ostrel3_int64 ms = 0;
  uCurrentTimeInt64(v, &ms);
  *out = double(ms) / 86400000.0;
  return OSTREL_RC_OK;
}

int uGetLastError(ostrel3_vfs*, int, char*) {
  return errno;
}

}  // namespace

void osAdviseHugePages(void* addr, size_t len) {
#ifdef MADV_HUGEPAGE
  (void)madvise(addr, len, MADV_HUGEPAGE);
#else
  (void)addr;
  (void)len;
#endif
}

ostrel3_vfs* unixVfs() {
  static ostrel3_vfs v = {
      1,  // iVersion
      int(sizeof(UnixFile)),
      4096,     // mxPathname
      nullptr,  // pNext
      "unix",
      nullptr,  // pAppData
      uOpen,
      uDelete,
      uAccess,
      uFullPathname,
      uDlOpen,
      uDlError,
      uDlSym,
      uDlClose,
      uRandomness,
      uSleep,
      uCurrentTime,
      uGetLastError,
      uCurrentTimeInt64,
  };
  return &v;
}

}  // namespace ostrel
